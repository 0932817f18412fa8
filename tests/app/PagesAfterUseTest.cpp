#include "WiredOnce.h"

#include "app/AppDelegate.h"
#include "base/AtomicFile.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "cleanup/CleanupRecoveryProtocolState.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "history/HistoryLocalCipher.h"
#include "history/HistoryStore.h"
#include "learning/DictionaryStore.h"
#include "platform/Defaults.h"
#include "round/DictationDraftStore.h"
#include "round/RoundController.h"
#include "round/RoundParts.h"
#include "ui/MainView.h"
#include "ui/dictionary/DictionaryPage.h"
#include "ui/history/HistoryPage.h"
#include "ui/kit/OffscreenRender.h"
#include "ui/kit/PageControls.h"
#include "ui/onboarding/Onboarding.h"
#include "ui/settings/PanelState.h"
#include "ui/window/MainWindow.h"

#include "support/BufferAudioInput.h"
#include "support/EventLoopWait.h"
#include "support/InMemoryKeychain.h"
#include "support/QuietRound.h"
#include "support/ScriptedDesktop.h"
#include "support/StandInBackend.h"
#include "support/StandInRecognizer.h"
#include "support/TempHome.h"
#include "support/TestPermissions.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QLineEdit>
#include <QTest>
#include <QUndoStack>
#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Keeps the order of the words, so comparing the result also checks where an undone deletion puts
// a word back.
QStringList texts(const QList<DictionaryStore::Word>& words) {
    QStringList out;
    for (const DictionaryStore::Word& word : words) {
        out << word.text;
    }
    return out;
}

} // namespace

// A dictation against the stand-in recognizer and backend lands in the history store, and the history page
// that is open meanwhile shows it on top, above the entry that was there.
TEST(PagesAfterUse, ARealRoundPutsItsEntryOnTopOfTheHistoryPage) {
    TempHome home;
    InMemoryKeychain keychain;
    TestPermissions permissions;
    permissions.microphone = true;
    permissions.accessibility = true;
    wireSubsystemsOnce();
    StandInBackend backend;
    backend.serveAsBackend();
    StandInRecognizer recognizer;
    using Token = StandInRecognizer::Token;
    // An interim word is followed by the final text at 600. The recording below goes on for 900 ms
    // after the connection, which leaves time for the final text before the second shortcut.
    recognizer.setScript(StandInRecognizer::Script()
                             .at(200, {Token::interim(u"note"_s, 0, 150)})
                             .at(600, {Token::final(u"note for the standup"_s, 0, 500)}));
    // One hour ahead in UTC, so that the key is still valid during the round.
    const QString expiry = QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODate);
    backend.on("POST", "v1/soniox-key",
               StandInBackend::Reply::json(QJsonObject{{u"api_key"_s, u"key"_s}, {u"expires_at"_s, expiry}}));
    backend.on("GET", "health", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/usage", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/cleanup",
               StandInBackend::Reply::json(QJsonObject{{u"text"_s, u"Note for the stand-up."_s}}));
    CleanupRecoveryProtocolState::shared().update(QByteArray(R"({"cleanup_short_local": false})"), 200);
    AppState& settings = AppState::shared();
    settings.setSaveHistory(true);
    settings.setHistoryDays(0);
    settings.setLanguage(AppLanguage::en);
    AuthKeychain::set(u"session"_s, u"session-pages"_s);

    const QString wav = QDir::homePath() + u"/take.wav"_s;
    ASSERT_TRUE(AtomicFile::write(wav, toneWav(1500)));
    const auto microphone = BufferAudioSource::fromWav(wav);
    ASSERT_TRUE(microphone);
    const auto microphoneInstalled = microphone->install();
    ScriptedDesktop desktop;
    // The same process id, 4242, is activated below, which puts the editor with its empty field in
    // front as the place the dictation is aimed at.
    const auto editor = desktop.addApplication(4242, u"Editor"_s, u"org.example.Editor"_s);
    desktop.addField(desktop.addWindow(editor, u"Notes"_s), QString(), TextRange{0, 0});
    desktop.activate(4242);
    {
        // Everything that uses the history lives in this inner scope, so it is gone before the
        // cached keys are dropped at the end.
        HistoryStore history(
            Paths::appSupport(),
            [](const QString& owner, bool create) { return HistoryLocalCipher(owner, create); }, false,
            settings);
        HistoryStore::NewEntry older;
        older.id = QUuid::createUuid();
        // 3,600,000 ms is one hour, so this entry is clearly older than the one the round will add
        // and belongs below it.
        older.date = QDateTime::currentMSecsSinceEpoch() - 3'600'000;
        older.raw = u"earlier words"_s;
        older.clean = u"Earlier words."_s;
        history.addEntry(std::move(older));

        DesktopHistoryPage page(settings, &history);
        OffscreenRender::settle(page, {980, 660});
        page.show();
        // The page must have loaded the old entry before the round begins; the later step from 1
        // to 2 then shows an update of an open page and not a first load.
        ASSERT_TRUE(waitUntil([&] { return page.model().order.size() == 1; }, 30'000));

        DictationDraftStore drafts(settings);
        RoundParts parts;
        parts.makeCapture = &microphoneCapture;
        parts.surface = std::make_shared<QuietRoundSurface>();
        parts.drafts = roundDrafts(drafts, history);
        parts.openSpool = roundSpools(history);
        // The controller takes over the parts, while the drafts and the history are declared
        // earlier and so are destroyed after it.
        RoundController controller(std::move(parts), history, desktop);
        controller.keys.clear();
        controller.speechURLForTesting = recognizer.url();

        // The same action starts the recording and, sent again, ends it. The recogniser's
        // connection is awaited in between, so that the 900 ms count from a round that is really
        // under way.
        controller.handleShortcut(ShortcutAction::dictate);
        ASSERT_TRUE(waitUntil([&] { return recognizer.connections().size() == 1; }));
        QTest::qWait(900);
        controller.handleShortcut(ShortcutAction::dictate);
        ASSERT_TRUE(waitUntil([&] { return !controller.busy(); }, 30'000));

        // Waited for separately, since the controller no longer being busy does not say that the
        // page has already taken in the new entry.
        ASSERT_TRUE(waitUntil([&] { return page.model().order.size() == 2; }, 30'000));
        const HistoryEntry top = *page.model().find(page.model().order.first());
        // The recogniser said "note for the standup"; the capital, the hyphen and the full stop
        // come from the backend's cleanup reply, so this text proves that the round went through
        // it.
        EXPECT_EQ(top.clean, u"Note for the stand-up."_s);
        // The model's order and its sections must agree on which entry comes first.
        EXPECT_EQ(page.model().at(page.model().sections.first().first).id, top.id);

        // Draining the queue and processing events alternate because finished work on one side can
        // lead to more on the other. The limit of 200 rounds keeps a history that stays busy from
        // hanging the test.
        for (int round = 0; round < 200 && history.isBusy(); ++round) {
            history.io().drain();
            QCoreApplication::processEvents();
        }
    }
    // The cache outlives the history objects, and its keys belong to this test's in-memory
    // keychain, so they must not reach later tests.
    HistoryLocalCipher::forgetCachedKeys();
}

// The Edit menu's Undo (Ctrl+Z) undoes a word deletion on the dictionary page while no text field has the
// focus, and undoes typing in the search field while it does.
TEST(PagesAfterUse, CtrlZFromTheEditMenuUndoesAWordDeletion) {
    TempHome home;
    InMemoryKeychain keychain;
    wireSubsystemsOnce();
    // The account binding opens this home's account and projects its (empty) words over the dictionary:
    // settled first, so that it cannot replace the words below midway, whichever tests ran before.
    settleOnTheLocalAccount();
    Defaults::standard().set(u"language"_s, u"en"_s);
    AuthKeychain::replace(u"session"_s, u"token-1"_s);
    Defaults::standard().set(u"email"_s, u"user@example.com"_s);
    Onboarding::shared().setStep(Onboarding::Step::done);
    // The undo routing is under test here, not the account: edits are taken without being recorded.
    DictionaryStore::setReadyForChanges([] { return true; });
    // Returning true reports each edit as recorded, so the deletion goes ahead without an account
    // behind it.
    DictionaryStore::setChangeRecorder([](const auto&, const auto&) { return true; });

    // Chosen before the window is built, because the cast below expects the dictionary page to be
    // the one on view.
    AppState::shared().setTab(AppState::Tab::dictionary);
    SettingsPanelState::shared().close(); // an earlier test may have left it open: it takes the keys then
    AppDelegate delegate;
    delegate.installStatusItem();
    delegate.showMainWindow();
    MainWindow* window = delegate.mainWindow();
    ASSERT_TRUE(window);
    // Keyboard shortcuts go to the active window, so the keys below would have no effect before
    // this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 60'000));
    auto* view = qobject_cast<MainView*>(window->centralWidget());
    ASSERT_TRUE(view);
    auto* page = qobject_cast<DesktopDictionaryPage*>(view->page());
    ASSERT_TRUE(page);

    DictionaryStore& store = DictionaryStore::shared();
    const QList<DictionaryStore::Word> words = {
        {QUuid::createUuid(), u"Velmorix"_s, false, 3.0},
        {QUuid::createUuid(), u"Kestrel"_s, false, 2.0},
    };
    QDir().mkpath(Paths::appSupport() + u"/dict-view"_s);
    // The file has to exist before switchOwner, which loads the words from it; the comparison
    // after that confirms that the deletion starts from exactly these two.
    ASSERT_TRUE(
        AtomicFile::write(DictionaryStore::viewFile(u"local"_s), DictionaryStore::encodeWords(words)));
    store.switchOwner(u"local"_s);
    ASSERT_EQ(store.words(), words);

    page->deleteWord(words.first());
    ASSERT_EQ(texts(store.words()), QStringList{u"Kestrel"_s});
    // Takes the focus away from any text field, which would otherwise use Ctrl+Z for its own text.
    window->setFocus();
    QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier);
    QCoreApplication::processEvents();
    // Velmorix must return to the first place, not merely be in the list again.
    EXPECT_EQ(texts(store.words()), (QStringList{u"Velmorix"_s, u"Kestrel"_s}));
    // Shift turns the same keys into Redo, so the deletion is applied again and Kestrel alone is
    // left for the steps below.
    QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QCoreApplication::processEvents();
    EXPECT_EQ(texts(store.words()), QStringList{u"Kestrel"_s});

    // Ctrl+A picks the shown words before the menu's Select All can take it.
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(page->picked(), QSet<QUuid>{store.words().first().id});

    // In the search field Ctrl+Z is the field's own.
    page->header()->openSearch();
    QLineEdit* field = page->header()->searchField();
    field->setFocus();
    QTest::keyClicks(field, u"ke"_s);
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
    QCoreApplication::processEvents();
    // Had the key reached the window's undo, Velmorix would be back in the list. It is not, and
    // the redone deletion is still there to be undone.
    EXPECT_EQ(texts(store.words()), QStringList{u"Kestrel"_s});
    EXPECT_TRUE(window->undoStack()->canUndo());

    window->hide();
    // The hooks, the words and the tab are shared by the whole process, so they are put back for
    // the tests that follow.
    DictionaryStore::setReadyForChanges({});
    DictionaryStore::setChangeRecorder({});
    store.beginLoading(); // leaves no words to the tests after this one
    AppState::shared().setTab(AppState::Tab::home);
}

#include "WiredOnce.h"

#include "base/AtomicFile.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "cleanup/CleanupRecoveryProtocolState.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "history/HistoryLocalCipher.h"
#include "history/HistoryStore.h"
#include "learning/DictionaryStore.h"
#include "learning/DomainProfileStore.h"
#include "personal/PersonalSealedFile.h"
#include "platform/Defaults.h"
#include "round/DictationDraftStore.h"
#include "round/RoundController.h"
#include "round/RoundParts.h"
#include "sync/AccountPersonalization.h"

#include "support/BufferAudioInput.h"
#include "support/EventLoopWait.h"
#include "support/InMemoryKeychain.h"
#include "support/QuietRound.h"
#include "support/ScriptedDesktop.h"
#include "support/StandInBackend.h"
#include "support/StandInRecognizer.h"
#include "support/TempHome.h"
#include "support/TestPermissions.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QTest>
#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// A missing or non-array value gives an empty list, because toArray() falls back to an empty
// array. An element that is not a string becomes an empty string and keeps its place, so positions
// and counts still match the JSON.
QStringList strings(const QJsonValue& value) {
    QStringList list;
    for (const QJsonValue& element : value.toArray()) {
        list.append(element.toString());
    }
    return list;
}

} // namespace

// The dictionary's words reach the recognizer and the clean-up request of a round, with the learned profile;
// readers on other threads (a history retry, clean-up) see the same store's words.
TEST(DictionaryTerms, ARoundCarriesTheDictionaryAndTheProfile) {
    TempHome home;
    InMemoryKeychain keychain;
    TestPermissions permissions;
    permissions.microphone = true;
    permissions.accessibility = true;
    wireSubsystemsOnce();
    // The account binding the wiring makes opens the account present at its first turn of the event loop and
    // projects that account's words over the dictionary. Settled here, on this home and before the words
    // below, it changes nothing during the round, whichever tests ran before or none.
    settleOnTheLocalAccount();
    StandInBackend backend;
    backend.serveAsBackend();
    StandInRecognizer recognizer;
    using Token = StandInRecognizer::Token;
    recognizer.setScript(StandInRecognizer::Script()
                             .at(200, {Token::interim(u"ship"_s, 0, 150)})
                             .at(600, {Token::final(u"ship the velmorix build"_s, 0, 500)}));
    // One hour ahead in UTC, so the speech key handed out below stays valid for the length of the
    // round.
    const QString expiry = QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODate);
    backend.on("POST", "v1/soniox-key",
               StandInBackend::Reply::json(QJsonObject{{u"api_key"_s, u"key"_s}, {u"expires_at"_s, expiry}}));
    backend.on("GET", "health", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/usage", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/cleanup",
               StandInBackend::Reply::json(QJsonObject{{u"text"_s, u"Ship the Velmorix build."_s}}));
    // The check further down needs a v1/cleanup request for a text of four words, so the protocol
    // state is given this flag as false, in the form of a response body with status 200.
    CleanupRecoveryProtocolState::shared().update(QByteArray(R"({"cleanup_short_local": false})"), 200);
    AppState& settings = AppState::shared();
    settings.setSaveHistory(true);
    settings.setHistoryDays(0);
    AuthKeychain::set(u"session"_s, u"session-terms"_s);

    // The user's words, as the owner's cached view shows them; a learned profile for the same owner.
    const QList<DictionaryStore::Word> words = {
        {QUuid::createUuid(), u"Velmorix"_s, false, 1.0},
        {QUuid::createUuid(), u"found-it"_s, true, 2.0},
        {QUuid::createUuid(), u"Kestrel"_s, false, 3.0},
    };
    // The home is fresh, so the folder has to exist before the view file is written into it.
    QDir().mkpath(Paths::appSupport() + u"/dict-view"_s);
    ASSERT_TRUE(
        AtomicFile::write(DictionaryStore::viewFile(u"local"_s), DictionaryStore::encodeWords(words)));
    // The file must be written before the switch, since the words compared on the next line are
    // those this owner's view file holds.
    DictionaryStore::shared().switchOwner(u"local"_s);
    ASSERT_EQ(DictionaryStore::shared().words(), words);
    // One domain and one term, so the request body can be checked for exactly these: "CI" as the
    // profile's terms and a domain list of size 1.
    ProfileState learned;
    learned.profile = ProfileResult{1, {{u"软件开发"_s, 70}}, {u"CI"_s}, 60, u"2026-01-01T00:00:00Z"_s};
    // Sealed under the same owner the dictionary was switched to, and before reload(), which is
    // what brings it into the shared store.
    PersonalSealedFile::save(learned, DomainProfileStore::fileName, u"local"_s);
    DomainProfileStore::shared().setEnabled(true);
    DomainProfileStore::shared().reload();
    DomainProfileStore::shared().io().drain(); // the reload runs on the store's queue

    const QString wav = QDir::homePath() + u"/take.wav"_s;
    ASSERT_TRUE(AtomicFile::write(wav, toneWav(1500)));
    const auto microphone = BufferAudioSource::fromWav(wav);
    ASSERT_TRUE(microphone);
    const auto microphoneInstalled = microphone->install();
    ScriptedDesktop desktop;
    const auto editor = desktop.addApplication(4242, u"Editor"_s, u"org.example.Editor"_s);
    // An empty field with the caret at its start, in the application that is made active next: the
    // place the round's text is meant for.
    desktop.addField(desktop.addWindow(editor, u"Notes"_s), QString(), TextRange{0, 0});
    desktop.activate(4242);
    {
        // The controller is declared last in this block and so is destroyed first, while the
        // history, the drafts and the settings it works with are still alive.
        HistoryStore history(
            Paths::appSupport(),
            [](const QString& owner, bool create) { return HistoryLocalCipher(owner, create); }, false,
            settings);
        DictationDraftStore drafts(settings);
        RoundParts parts;
        parts.makeCapture = &microphoneCapture;
        parts.surface = std::make_shared<QuietRoundSurface>();
        parts.drafts = roundDrafts(drafts, history);
        parts.openSpool = roundSpools(history);
        RoundController controller(std::move(parts), history, desktop);
        controller.keys.clear();
        controller.speechURLForTesting = recognizer.url();

        controller.handleShortcut(ShortcutAction::dictate);
        ASSERT_TRUE(waitUntil([&] { return recognizer.connections().size() == 1; }));
        // Longer than the script's last entry at 600 and shorter than the 1500 of the recorded
        // take, so the final text has its time before the second press stops the round.
        QTest::qWait(900);
        controller.handleShortcut(ShortcutAction::dictate);
        ASSERT_TRUE(waitUntil([&] { return !controller.busy(); }, 30'000));

        // The terms are read from the configuration the recognizer received on its connection, not
        // from the store, so this covers the whole way through the controller.
        const QStringList speech =
            strings(recognizer.connections()[0].config.value(u"context"_s).toObject().value(u"terms"_s));
        EXPECT_EQ(speech, DictionaryStore::shared().speechContextTerms());
        // Slots 0 to 7 hold fixed terms, and the user's words follow at 8 and 9 in dictionary
        // order. "found-it", marked automatic, lies between the two in the list but is passed over
        // here.
        EXPECT_EQ(speech.mid(8, 2), (QStringList{u"Velmorix"_s, u"Kestrel"_s}));
        EXPECT_EQ(speech.size(), 140);

        const QList<StandInBackend::Request> cleanups = backend.requests(u"v1/cleanup"_s);
        ASSERT_FALSE(cleanups.isEmpty());
        // The latest request is the one inspected, since the round may have sent more than one.
        const QJsonObject body = cleanups.last().json();
        // Clean-up gets the two manually added words without the fixed terms the recognizer is
        // given.
        EXPECT_EQ(strings(body.value(u"terms"_s)), (QStringList{u"Velmorix"_s, u"Kestrel"_s}));
        EXPECT_EQ(strings(body.value(u"profile"_s).toObject().value(u"terms"_s)), QStringList{u"CI"_s});
        EXPECT_EQ(body.value(u"profile"_s).toObject().value(u"domains"_s).toArray().size(), 1);

        // Work may pass between the history's queue and this thread's event loop, so both are
        // served in turn until the store is idle. The bound of 200 turns keeps a store that stays
        // busy from hanging the test.
        for (int round = 0; round < 200 && history.isBusy(); ++round) {
            history.io().drain();
            QCoreApplication::processEvents();
        }
    }

    // A history retry's recognizer context takes the retry terms: fixed terms, then the user's words.
    const QStringList retry = DictionaryStore::sharedRetryContextTerms();
    EXPECT_EQ(retry, DictionaryStore::shared().retryContextTerms());
    // 8 fixed terms and 2 manual words make 10, so here the user's words close the list, while the
    // speech list of 140 goes on after them.
    EXPECT_EQ(retry.size(), 10);
    EXPECT_EQ(retry.mid(8), (QStringList{u"Velmorix"_s, u"Kestrel"_s}));
    EXPECT_EQ(DictionaryStore::sharedManualTerms(), (QStringList{u"Velmorix"_s, u"Kestrel"_s}));

    DictionaryStore::shared().beginLoading(); // leaves no words to the tests after this one
    HistoryLocalCipher::forgetCachedKeys();
}

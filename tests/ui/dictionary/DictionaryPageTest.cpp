/*
 * Checks the dictionary page from its filter functions up to the whole page in a shown main
 * window, where keys, focus and undo take their real way. Each fixture test starts with a fresh
 * store in a temporary home; show() fills it with synced records and waits until the store's queue
 * and the event loop have come to rest, and openPage() puts a page over it. The tests then act
 * through clicks, keys or the page's own calls and compare the page with the words in the store.
 * Picks are held as word ids, so they outlast a filter or search that hides their cards, and much
 * of what is checked here is how hidden picks are treated.
 */
#include "ui/dictionary/DictionaryPage.h"

#include "backend/AccountServices.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "core/AppearanceService.h"
#include "history/HistoryStore.h"
#include "personal/PersonalRecord.h"
#include "platform/Defaults.h"
#include "support/EventLoopWait.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"
#include "ui/dictionary/UndoStackSteps.h"
#include "ui/dictionary/WordCard.h"
#include "ui/kit/OffscreenRender.h"
#include "ui/kit/PageControls.h"
#include "ui/settings/PanelState.h"
#include "ui/window/MainWindow.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTest>
#include <QUndoStack>

using namespace Qt::Literals::StringLiterals;
using Word = DictionaryStore::Word;
using DictionaryPage::Filter;

namespace {

// Compares words by text and order alone, since their ids are random and differ from run to run.
QStringList texts(const QList<Word>& words) {
    QStringList out;
    for (const Word& word : words) {
        out << word.text;
    }
    return out;
}

// Each word gets a random id of its own, so a test has to take the id from the object it made.
Word word(const QString& text, bool automatic = false) {
    return Word{QUuid::createUuid(), text, automatic, 100.0};
}

// A word in the form in which sync delivers it. The time serves twice: as the value of "added",
// from which the order of the words comes, and as the stamp that each field carries.
PersonalRecord wordRecord(const QString& text, qint64 addedMs, bool automatic) {
    PersonalRecord made;
    made.category = PersonalCategory::Words;
    const auto field = [&](const QString& name, const PersonalValue& value) {
        made.fields.insert(name, PersonalField{value, addedMs, u"op"_s});
    };
    field(u"type"_s, PersonalValue::string(u"word"_s));
    field(u"text"_s, PersonalValue::string(text));
    field(u"added"_s, PersonalValue::number(addedMs));
    field(u"auto"_s, PersonalValue::boolean(automatic));
    return made;
}

// The window and the store are declared after the state and the panel they work with, so they are
// destroyed before them. The home and the keychain come first and are there for the whole life of
// the others.
class DictionaryPageTest : public ::testing::Test {
protected:
    // The two hooks are static and are set before the store is made, because the store already
    // asks for a verification while it is being built. The first hook says that the store may take
    // changes, without which the tests could not edit words.
    DictionaryPageTest() {
        state.setLanguage(AppLanguage::en);
        DictionaryStore::setReadyForChanges([] { return true; });
        Backend::AccountServices::setVerifyBinding([this] { ++verifications; });
        store = std::make_unique<DictionaryStore>();
        settle();
    }
    // The window goes first, since its page refers to the store, and the store goes before the
    // hooks are cleared. The hooks have to be cleared because they are static and one of them has
    // captured this fixture.
    ~DictionaryPageTest() override {
        window.reset();
        store.reset();
        DictionaryStore::setReadyForChanges({});
        Backend::AccountServices::setVerifyBinding({});
        // The main window opened the shared history store, which opens on its own queue with this test's
        // keychain.
        HistoryStore::shared().io().drain();
    }

    // Work done on the store's queue can post events, and handling these can put new work on the
    // queue. Several rounds of draining and handling let such a chain come to its end.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            store->io().drain();
            QCoreApplication::processEvents();
        }
    }

    // The store's words, newest first; a text starting with "*" is found automatically.
    void show(const QStringList& list, bool loaded = true) {
        QList<PersonalRecord> records;
        // The times fall by one second per word, so the order of the list is the order newest
        // first: three words get 4000, 3000 and 2000.
        qint64 added = 1'000 * (list.size() + 1);
        for (const QString& text : list) {
            const bool automatic = text.startsWith(u'*');
            records.append(wordRecord(automatic ? text.mid(1) : text, added, automatic));
            added -= 1'000;
        }
        store->applySynced(records, loaded, u"local"_s);
        settle();
    }

    // The page in a shown main window, with the keyboard focus on the window.
    DesktopDictionaryPage& openPage() {
        window = std::make_unique<MainWindow>();
        // The window owns the page, so the returned reference is good only until the window is
        // reset.
        auto* page = new DesktopDictionaryPage(*store, panel, window.get());
        window->setCentralWidget(page);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), 60'000));
        window->activateWindow();
        window->setFocus();
        QCoreApplication::processEvents();
        return *page;
    }

    // Looks in the store and not in the grid, so words hidden by a filter are found too. An
    // unknown text is reported as a failure and gives a null id, and the test goes on. With equal
    // texts the first one wins.
    QUuid idOf(const QString& text) const {
        for (const Word& w : store->words()) {
            if (w.text == text) {
                return w.id;
            }
        }
        ADD_FAILURE() << "no word " << text.toStdString();
        return {};
    }

    // A set, because the order in which words were picked does not matter.
    QSet<QUuid> idsOf(const QStringList& list) const {
        QSet<QUuid> ids;
        for (const QString& text : list) {
            ids.insert(idOf(text));
        }
        return ids;
    }

    // The key goes to the given widget first, so the target decides whether a field, a button or
    // the page gets the first chance at it.
    static void press(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(target, key, modifiers);
        QCoreApplication::processEvents();
    }

    TempHome home;
    InMemoryKeychain keychain;
    AppState state{Defaults::standard()};
    SettingsPanelState panel{state};
    std::unique_ptr<DictionaryStore> store;
    std::unique_ptr<MainWindow> window;
    // How often the binding was asked to be verified, counted by the hook from the constructor.
    int verifications = 0;
};

} // namespace

// Works on plain lists with the page's free functions and needs neither a store nor a window.
TEST(DictionaryPageModelTest, FiltersAndSearchKeepTheStoreOrder) {
    const QList<Word> words = {word(u"Kubernetes"_s, true), word(u"pull request"_s), word(u"Velmora"_s),
                               word(u"a.b*c"_s, true), word(u"Straße"_s)};
    struct Case {
        const char* name;
        Filter filter;
        QString search;
        QStringList shown;
    };
    // The space finds "pull request", which shows that the search text is not trimmed, and ".b*"
    // is looked up as it stands. "STRASSE" finds "Straße" only under full case folding, which
    // turns ß into ss; lower-casing both sides would leave "strasse" and "straße" different.
    const Case cases[] = {
        {"all", Filter::all, u""_s, texts(words)},
        {"auto-added only", Filter::automatic, u""_s, {u"Kubernetes"_s, u"a.b*c"_s}},
        {"the user's own only", Filter::manual, u""_s, {u"pull request"_s, u"Velmora"_s, u"Straße"_s}},
        {"capitals find small letters", Filter::all, u"VELM"_s, {u"Velmora"_s}},
        {"one space, untrimmed", Filter::all, u" "_s, {u"pull request"_s}},
        {"regular-expression characters are text", Filter::all, u".b*"_s, {u"a.b*c"_s}},
        {"filter and search together", Filter::manual, u"LL"_s, {u"pull request"_s}},
        {"full case folding", Filter::all, u"STRASSE"_s, {u"Straße"_s}},
        {"nothing matches", Filter::automatic, u"velmora"_s, {}},
        {"a long search", Filter::all, QString(10'000, u'x'), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(texts(DictionaryPage::visibleWords(words, c.filter, c.search)), c.shown);
    }

    EXPECT_EQ(DictionaryPage::filterFromRawValue(u"auto"_s), Filter::automatic);
    EXPECT_EQ(DictionaryPage::filterFromRawValue(u"manual"_s), Filter::manual);
    // Raw values have to match exactly. Another case, a leading space or a longer word gives no
    // filter at all, rather than falling back to a default.
    for (const QString& raw : {u"Auto"_s, u" all"_s, u""_s, u"automatic"_s}) {
        EXPECT_EQ(DictionaryPage::filterFromRawValue(raw), std::nullopt) << raw.toStdString();
    }

    // Picks of words that are gone drop out; hidden picks of listed words stay.
    const QUuid gone = QUuid::createUuid();
    const QSet<QUuid> picked = {words[0].id, words[2].id, gone};
    EXPECT_EQ(DictionaryPage::prunePicks(picked, words), (QSet<QUuid>{words[0].id, words[2].id}));
    // Picked are "Kubernetes", "Velmora" and a word that is gone; shown are "Velmora" and "a.b*c".
    // Only "Velmora" is in both.
    EXPECT_EQ(DictionaryPage::pickedVisible(picked, {words[2], words[3]}), QSet<QUuid>{words[2].id});
}

// One store serves all the cases in turn, and each case brings it into the wanted state before a
// new page is built over it. Words that are there win over loading and over an error: the grid
// stays.
TEST_F(DictionaryPageTest, TheContentShowsOneStateAtATime) {
    struct Case {
        const char* name;
        QStringList words;
        bool loading;
        QString error;
        QString search;
        const char* shown; // "spinner", "grid" or the message
    };
    const Case cases[] = {
        {"loading without words", {}, true, {}, {}, "spinner"},
        {"loading with words", {u"one"_s}, true, {}, {}, "grid"},
        {"failed without words", {}, false, u"Couldn't load"_s, {}, "Couldn't load"},
        {"failed with words", {u"one"_s}, false, u"Couldn't load"_s, {}, "grid"},
        {"no words", {}, false, {}, {}, "No words yet"},
        {"no match", {u"one"_s}, false, {}, u"zzz"_s, "No matching words"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store->beginLoading();
        // Skipped only in the first case, which needs a store that is loading and has been given
        // no words.
        if (!c.words.isEmpty() || !c.loading) {
            show(c.words, !c.loading); // a projection not loaded yet keeps the store loading
        }
        // Confirms that the store is in the state the case is about before the page is judged by
        // it.
        ASSERT_EQ(store->isLoading(), c.loading);
        // The failure comes after the words, so the fourth case covers an error on top of words
        // already shown.
        if (!c.error.isEmpty()) {
            store->failLoading(c.error);
        }
        DesktopDictionaryPage page(*store, panel);
        page.setSearch(c.search);
        page.resize(900, 600);
        page.show();
        QCoreApplication::processEvents();
        const QString shown = QString::fromUtf8(c.shown);
        if (shown == u"spinner"_s) {
            EXPECT_TRUE(page.spinner()->isVisible());
            EXPECT_EQ(page.spinner()->objectName(), u"dictionary.loading"_s);
            // The indicator every page shows while it loads, turning while on screen.
            const auto* spinner = qobject_cast<const Spinner*>(page.spinner());
            ASSERT_TRUE(spinner);
            EXPECT_TRUE(spinner->isTurning());
        } else if (shown == u"grid"_s) {
            EXPECT_TRUE(page.grid()->isVisible());
            EXPECT_EQ(page.grid()->cards().size(), c.words.size());
        } else {
            EXPECT_TRUE(page.message()->isVisible());
            EXPECT_EQ(page.message()->text(), shown);
        }
        // Adds up the three possible contents: exactly one of them may be visible, which also
        // catches a leftover that the checks above did not look at.
        EXPECT_EQ(int(page.spinner()->isVisible()) + int(page.grid()->isVisible()) +
                      int(page.message()->isVisible()),
                  1);
    }
}

// Follows one set of picks through the places where Esc and Ctrl+A can end up: the page, the
// settings panel, the new-word sheet and the search field. The page may take a key only when none
// of the others has a claim to it.
TEST_F(DictionaryPageTest, KeysPickAndDropWordsOnlyWhenNothingElseWantsThem) {
    show({u"alpha"_s, u"*beta"_s, u"gamma"_s, u"*delta"_s});
    DesktopDictionaryPage& page = openPage();
    ASSERT_TRUE(page.keyMonitorInstalled());
    QWidget* target = window.get();

    // Ctrl+A picks the shown words and drops hidden picks; the menu's Select All does not take it first.
    page.togglePick(idOf(u"alpha"_s));
    // The filter hides "alpha", which was picked just before, so Ctrl+A has a hidden pick to drop.
    page.setFilter(Filter::automatic);
    press(target, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(page.picked(), idsOf({u"beta"_s, u"delta"_s}));
    EXPECT_TRUE(page.selectionBarShown());

    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    const Case ignored[] = {
        {"Ctrl+Shift+A", Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier},
        {"Alt+A", Qt::Key_A, Qt::AltModifier},
        {"A", Qt::Key_A, Qt::NoModifier},
    };
    page.setFilter(Filter::all);
    page.togglePick(idOf(u"alpha"_s));
    // "gamma" is the one word not picked, so a key wrongly taken for Ctrl+A would show as a fourth
    // pick.
    for (const Case& c : ignored) {
        SCOPED_TRACE(c.name);
        press(target, c.key, c.modifiers);
        EXPECT_EQ(page.picked(), idsOf({u"alpha"_s, u"beta"_s, u"delta"_s}));
    }

    // Esc drops the picks whatever modifiers are held.
    const Case clearing[] = {
        {"Esc", Qt::Key_Escape, Qt::NoModifier},
        {"Shift+Esc", Qt::Key_Escape, Qt::ShiftModifier},
        {"Ctrl+Esc", Qt::Key_Escape, Qt::ControlModifier},
        {"Alt+Shift+Esc", Qt::Key_Escape, Qt::AltModifier | Qt::ShiftModifier},
    };
    for (const Case& c : clearing) {
        SCOPED_TRACE(c.name);
        // Makes sure that there is something to drop in each round. The first round starts with
        // four picks, the later ones with this one alone.
        page.togglePick(idOf(u"gamma"_s));
        press(target, c.key, c.modifiers);
        EXPECT_TRUE(page.picked().isEmpty());
    }
    // The loop above left no picks. These three have to survive the panel, the sheet and the
    // search field below.
    for (const QString& word : {u"alpha"_s, u"beta"_s, u"delta"_s}) {
        page.togglePick(idOf(word));
    }

    // With the settings panel open, or the new-word sheet shown, no key reaches the page.
    panel.setRoute(SettingsPage::Section::general);
    // handleKey() returns whether the page took the key; false lets it go on to whoever else wants
    // it.
    EXPECT_FALSE(page.handleKey(QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier)));
    EXPECT_FALSE(page.handleKey(QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier)));
    panel.setRoute(std::nullopt);
    page.openSheet();
    ASSERT_TRUE(page.sheet());
    EXPECT_FALSE(page.handleKey(QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier)));
    page.sheet()->reject();
    QCoreApplication::processEvents();
    EXPECT_FALSE(page.isAdding());

    // In the search field Esc and Ctrl+A act on the field.
    page.header()->openSearch();
    QLineEdit* field = page.header()->searchField();
    field->setFocus();
    QTest::keyClicks(field, u"a"_s);
    QCoreApplication::processEvents();
    ASSERT_EQ(page.search(), u"a"_s);
    press(field, Qt::Key_A, Qt::ControlModifier);
    // The field's own text is selected, and the picks stay as they were although Ctrl+A was
    // pressed.
    EXPECT_EQ(field->selectedText(), u"a"_s);
    EXPECT_EQ(page.picked(), idsOf({u"alpha"_s, u"beta"_s, u"delta"_s}));
    press(field, Qt::Key_Escape);
    EXPECT_EQ(page.picked(), idsOf({u"alpha"_s, u"beta"_s, u"delta"_s}));
    // The first Esc in the field empties the search and leaves the picks alone.
    EXPECT_EQ(page.search(), QString());

    // Esc with picks drops them all, hidden ones too; without picks it goes on to the window.
    page.setSearch(u"gamma"_s);
    window->setFocus(); // the search field took it when it opened
    press(target, Qt::Key_Escape);
    EXPECT_TRUE(page.picked().isEmpty());
    // Nothing is picked any more, so the page has no use for Esc and leaves it to others.
    EXPECT_FALSE(page.handleKey(QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier)));

    // Ctrl+A with nothing shown is still taken, and picks nothing.
    page.setSearch(u"zzz"_s);
    window->setFocus();
    EXPECT_TRUE(page.handleKey(QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier)));
    EXPECT_TRUE(page.picked().isEmpty());

    // The monitor exists exactly while the page is on screen.
    page.hide();
    EXPECT_FALSE(page.keyMonitorInstalled());
    page.show();
    EXPECT_TRUE(page.keyMonitorInstalled());
}

// Deletes one of three picks under a search, then the remaining two after a question, and walks
// the undo stack back to the start. Only shown picks count and are deleted, so that nothing
// disappears that the user could not see.
TEST_F(DictionaryPageTest, DeletingTakesOnlyTheShownPicksAndUndoBringsThemBack) {
    show({u"one"_s, u"two"_s, u"three"_s, u"four"_s});
    DesktopDictionaryPage& page = openPage();
    QUndoStack* undo = window->undoStack();

    // Three picks, a search that shows one of them: the bar counts one and deletes it at once.
    for (const QString& text : {u"one"_s, u"two"_s, u"three"_s}) {
        WordCard* card = page.grid()->cardFor(idOf(text));
        ASSERT_TRUE(card);
        QTest::mouseClick(card, Qt::LeftButton);
    }
    EXPECT_EQ(page.picked().size(), 3);
    EXPECT_TRUE(page.grid()->cardFor(idOf(u"two"_s))->isSelected());
    page.setSearch(u"tw"_s);
    EXPECT_EQ(page.selectionBar()->count(), 1);
    // A single shown pick is deleted without a question; the two hidden ones do not count towards
    // it.
    QTest::mouseClick(page.selectionBar()->deleteButton(), Qt::LeftButton);
    EXPECT_FALSE(page.confirmation());
    EXPECT_EQ(texts(store->words()), (QStringList{u"one"_s, u"three"_s, u"four"_s}));
    EXPECT_EQ(page.picked(), idsOf({u"one"_s, u"three"_s})); // the hidden picks stay
    // The search "tw" is still on and shows no picked word, so the bar goes although two hidden
    // picks remain.
    EXPECT_FALSE(page.selectionBarShown());
    EXPECT_EQ(undo->undoText(), u"Delete Word"_s);

    // Two shown picks: asked first, with the count of shown picks; Cancel keeps everything.
    page.setSearch({});
    // Without the search, "one" and "three" are in view again and the bar returns for them.
    ASSERT_TRUE(page.selectionBarShown());
    EXPECT_EQ(page.selectionBar()->count(), 2);
    page.deletePicked();
    ASSERT_TRUE(page.confirmation());
    EXPECT_EQ(page.confirmation()->text(), u"Delete 2 words?"_s);
    page.confirmation()->findChild<QPushButton*>(u"confirm-cancel"_s)->click();
    QCoreApplication::processEvents();
    // Cancel leaves the picks as well as the words, so the deletion can be asked for again at
    // once.
    EXPECT_EQ(store->words().size(), 3);
    EXPECT_EQ(page.picked().size(), 2);

    page.deletePicked();
    ASSERT_TRUE(page.confirmation());
    page.confirmation()->findChild<QPushButton*>(u"confirm-delete"_s)->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(texts(store->words()), QStringList{u"four"_s});
    EXPECT_TRUE(page.picked().isEmpty());
    EXPECT_EQ(undo->undoText(), u"Delete Words"_s);

    // Undo restores both words with their ids under "Delete Words"; redo removes them again.
    const QSet<QUuid> before = page.picked();
    // The stack holds two steps now, first the deletion of "two" and then that of "one" and
    // "three". This takes back the later one, and the words return to their old places.
    undo->undo();
    EXPECT_EQ(texts(store->words()), (QStringList{u"one"_s, u"three"_s, u"four"_s}));
    EXPECT_EQ(undo->redoText(), u"Delete Words"_s);
    undo->redo();
    EXPECT_EQ(texts(store->words()), QStringList{u"four"_s});
    // Two steps back: the first brings "one" and "three" again, the second brings "two", and the
    // stack is at its beginning.
    undo->undo();
    undo->undo();
    EXPECT_EQ(texts(store->words()), (QStringList{u"one"_s, u"two"_s, u"three"_s, u"four"_s}));
    EXPECT_FALSE(undo->canUndo());
}

// An undo whose change is refused must not turn into a redo, since that redo would delete a word
// that never came back.
TEST_F(DictionaryPageTest, AFailedUndoStepLeavesNothingToRedo) {
    show({u"one"_s, u"two"_s});
    QUndoStack stack;
    // The adapter puts the step on a stack of the test's own, so no window is needed.
    store->deleteWords({idOf(u"one"_s)}, UndoStackSteps::of(&stack));
    ASSERT_EQ(stack.count(), 1);
    // A recorder that returns false refuses the change, so the undo below cannot restore the word.
    DictionaryStore::setChangeRecorder([](const QList<Word>&, const QList<Word>&) { return false; });
    stack.undo();
    // The recorder is static and would go on refusing changes in later tests if it stayed.
    DictionaryStore::setChangeRecorder({});
    EXPECT_EQ(texts(store->words()), QStringList{u"two"_s});
    // The failed step is taken off the stack altogether, so it can be neither undone again nor
    // redone.
    EXPECT_EQ(stack.count(), 0);
    EXPECT_FALSE(stack.canRedo());
}

// What Delete in a card's menu does depends on the card: a word that is not picked goes alone, and
// a picked one stands for the shown picks together.
TEST_F(DictionaryPageTest, TheCardMenuDeletesOneWordOrAsksForThePicks) {
    show({u"one"_s, u"two"_s, u"three"_s});
    DesktopDictionaryPage& page = openPage();
    // Makes a new menu for each use and triggers the entry directly, without opening the menu on
    // screen. Index 0 is Edit and 1 is Delete.
    const auto menuItem = [&](const QString& text, int index) {
        std::unique_ptr<QMenu> menu(page.grid()->cardFor(idOf(text))->makeMenu());
        EXPECT_EQ(menu->actions().size(), 2);
        EXPECT_EQ(menu->actions().at(0)->text(), u"Edit"_s);
        EXPECT_EQ(menu->actions().at(1)->text(), u"Delete"_s);
        menu->actions().at(index)->trigger();
        QCoreApplication::processEvents();
    };

    page.togglePick(idOf(u"one"_s));
    page.togglePick(idOf(u"two"_s));
    menuItem(u"three"_s, 1); // not picked: it goes alone, at once
    EXPECT_FALSE(page.confirmation());
    EXPECT_EQ(texts(store->words()), (QStringList{u"one"_s, u"two"_s}));
    EXPECT_EQ(page.picked().size(), 2);

    menuItem(u"two"_s, 1); // picked, with another shown pick: asks for both
    ASSERT_TRUE(page.confirmation());
    EXPECT_EQ(page.confirmation()->text(), u"Delete 2 words?"_s);
    page.confirmation()->findChild<QPushButton*>(u"confirm-cancel"_s)->click();
    QCoreApplication::processEvents();

    // A word deleted elsewhere while picked leaves the picks; the bar counts one less.
    store->remove({idOf(u"one"_s)});
    // The page follows the store here: no call on the page came between the removal and this
    // check.
    EXPECT_EQ(page.picked(), idsOf({u"two"_s}));
    EXPECT_EQ(page.selectionBar()->count(), 1);
    store->remove({idOf(u"two"_s)});
    EXPECT_TRUE(page.picked().isEmpty());
    EXPECT_FALSE(page.selectionBarShown());
    // The bar counts as not shown at once, while its widget may stay visible a little longer, so
    // this is waited for.
    EXPECT_TRUE(waitUntil([&] { return !page.selectionBar()->isVisible(); }));
}

// Covers a blank draft, which changes nothing, and a real one, which renames the word and makes it
// the user's own.
TEST_F(DictionaryPageTest, TheCardEditorRenamesTheWord) {
    show({u"first"_s, u"*Kubernetis"_s});
    DesktopDictionaryPage& page = openPage();
    WordCard* card = page.grid()->cardFor(idOf(u"Kubernetis"_s));
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->word().automatic);

    card->startEditing();
    ASSERT_TRUE(card->isEditing());
    EXPECT_EQ(card->editorField()->text(), u"Kubernetis"_s);
    card->editorField()->selectAll();
    QTest::keyClick(card->editorField(), Qt::Key_Backspace);
    // The button refuses a blank draft, while Return is still taken and closes the editor without
    // saving.
    EXPECT_FALSE(card->saveButton()->isEnabled());
    QTest::keyClick(card->editorField(), Qt::Key_Return); // a blank draft only closes
    EXPECT_FALSE(card->isEditing());
    EXPECT_EQ(texts(store->words()), (QStringList{u"first"_s, u"Kubernetis"_s}));

    card->startEditing();
    card->editorField()->selectAll();
    QTest::keyClicks(card->editorField(), u"Kubernetes"_s);
    EXPECT_TRUE(card->saveButton()->isEnabled());
    QTest::mouseClick(card->saveButton(), Qt::LeftButton);
    EXPECT_FALSE(card->isEditing());
    // The renamed word was second and is first now, so a rename changes its place as well as its
    // text.
    ASSERT_EQ(texts(store->words()), (QStringList{u"Kubernetes"_s, u"first"_s}));
    EXPECT_FALSE(store->words().first().automatic); // the user's own now, first in the grid
    EXPECT_EQ(page.grid()->words().first().text, u"Kubernetes"_s);
}

// The cases build on one another: each expected list contains what the cases before it have added.
TEST_F(DictionaryPageTest, TheSheetAddsItsLines) {
    show({u"Existing"_s});
    DesktopDictionaryPage& page = openPage();
    struct Case {
        const char* name;
        QString typed;
        bool canAdd;
        QStringList after;
    };
    // Lines are added from the top down and each new word goes to the front, so "alpha" and "beta"
    // end up as "beta", "alpha". In the last case "existing" is a duplicate in another case and
    // the line of 61 characters is too long; both are left out without stopping "gamma".
    const Case cases[] = {
        {"only blanks", u"  \n\n \t"_s, false, {u"Existing"_s}},
        {"two words around an empty line", u"alpha\n\nbeta"_s, true, {u"beta"_s, u"alpha"_s, u"Existing"_s}},
        {"a duplicate ignoring case and a long line",
         u"existing\n"_s + QString(61, u'x') + u"\ngamma"_s,
         true,
         {u"gamma"_s, u"beta"_s, u"alpha"_s, u"Existing"_s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTest::mouseClick(page.addButton(), Qt::LeftButton);
        MacNewWordSheet* sheet = page.sheet();
        ASSERT_TRUE(sheet);
        EXPECT_TRUE(sheet->editor()->toPlainText().isEmpty()); // a new sheet starts empty
        EXPECT_EQ(sheet->editor()->placeholderText(), u"One word per line"_s);
        sheet->editor()->setPlainText(c.typed);
        // Depends on whether there is text other than white space, and not on whether each line
        // can be added: the last case may add although two of its three lines are left out.
        EXPECT_EQ(sheet->addButton()->isEnabled(), c.canAdd);
        // Return is a new line, never a button.
        QTest::keyClick(sheet->editor(), Qt::Key_Return);
        EXPECT_TRUE(sheet->isVisible());
        (c.canAdd ? sheet->addButton() : sheet->cancelButton())->click();
        QCoreApplication::processEvents();
        EXPECT_FALSE(page.isAdding());
        EXPECT_EQ(texts(store->words()), c.after);
    }
}

// Opens the sheet by keyboard several times and closes it in each of the ways on offer: Esc,
// Ctrl+Return, and Return or Enter on a focused button. After each one the focus has to be back on
// the button that opened the sheet.
TEST_F(DictionaryPageTest, TheNewWordSheetLiesOverTheWindowAndKeepsTheKeyboard) {
    show({u"one"_s});
    DesktopDictionaryPage& page = openPage();
    // The focus checks need an active window, since Qt reports no focus widget while no window of
    // the application is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 60'000));
    int windowShortcuts = 0;
    // Stands for the shortcuts of the main window; its count shows whether a key got past the
    // sheet.
    QShortcut undo(QKeySequence(Qt::CTRL | Qt::Key_Z), window.get());
    QObject::connect(&undo, &QShortcut::activated, [&] { ++windowShortcuts; });

    // Opened from the keyboard, and typed into at once.
    const auto openFromKeyboard = [&]() -> MacNewWordSheet* {
        // The button has to have the focus before the sheet opens, because this is the widget the
        // focus should return to.
        page.addButton()->setFocus(Qt::TabFocusReason);
        press(page.addButton(), Qt::Key_Space);
        MacNewWordSheet* sheet = page.sheet();
        // The fatal assertions of the test framework return nothing and so cannot be used in a
        // lambda that returns a value. The failure is added by hand, and callers check for null.
        if (!sheet) {
            ADD_FAILURE() << "no sheet";
            return nullptr;
        }
        OffscreenRender::settle();
        EXPECT_EQ(QApplication::focusWidget(), sheet->editor());
        return sheet;
    };
    // Waits, because the focus may come back only after the sheet has closed and further events
    // have been handled.
    const auto focusReturned = [&] {
        return QTest::qWaitFor([&] { return QApplication::focusWidget() == page.addButton(); }, 30'000);
    };

    MacNewWordSheet* sheet = openFromKeyboard();
    ASSERT_TRUE(sheet);
    // A part of the main window, not a window of its own; it covers the window and centres its card.
    EXPECT_FALSE(sheet->isWindow());
    EXPECT_EQ(sheet->window(), window.get());
    EXPECT_EQ(sheet->geometry(), window->rect());
    EXPECT_TRUE(sheet->rect().contains(sheet->cardRect()));
    EXPECT_EQ(sheet->cardRect().width(), 380);
    // One pixel of play, since the middle of an even width cannot be met exactly.
    EXPECT_LE(std::abs(sheet->cardRect().center().x() - window->rect().center().x()), 1);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(sheet);
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->role(), QAccessible::Dialog);
    EXPECT_EQ(accessible->text(QAccessible::Name), u"New word"_s);

    // Tab and Shift+Tab go round the sheet's own controls.
    for (int i = 0; i < 9; ++i) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_TRUE(focused && sheet->isAncestorOf(focused)) << "step " << i;
        // Two steps forward and one back, three times over. Counted on the three stops editor,
        // Cancel and Add, this crosses the end of the ring in both directions.
        press(focused, i % 3 == 2 ? Qt::Key_Backtab : Qt::Key_Tab,
              i % 3 == 2 ? Qt::ShiftModifier : Qt::NoModifier);
    }
    // Neither a click on the page beneath nor a shortcut of the window reaches past it.
    WordCard* card = page.grid()->cardFor(idOf(u"one"_s));
    ASSERT_TRUE(card);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, card->mapTo(window.get(), card->rect().center()));
    EXPECT_TRUE(page.picked().isEmpty());
    EXPECT_EQ(page.sheet(), sheet);
    // The editor could use Ctrl+Z for its own undo. From a button the key is free, so the count
    // staying 0 shows that the sheet holds it back from the window.
    sheet->cancelButton()->setFocus(Qt::TabFocusReason);
    press(sheet->cancelButton(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(windowShortcuts, 0);

    // Esc cancels, and the focus goes back to the button that opened the sheet.
    sheet->editor()->setFocus();
    QTest::keyClicks(sheet->editor(), u"zeta"_s);
    press(sheet->editor(), Qt::Key_Escape);
    EXPECT_FALSE(page.isAdding());
    // The typed "zeta" is dropped with the sheet.
    EXPECT_EQ(texts(store->words()), (QStringList{u"one"_s}));
    EXPECT_TRUE(focusReturned());

    // Return is a new line; Ctrl+Return adds.
    sheet = openFromKeyboard();
    ASSERT_TRUE(sheet);
    QTest::keyClicks(sheet->editor(), u"alpha"_s);
    press(sheet->editor(), Qt::Key_Return);
    QTest::keyClicks(sheet->editor(), u"beta"_s);
    EXPECT_EQ(page.sheet(), sheet);
    press(sheet->editor(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_FALSE(page.isAdding());
    // Both lines arrived as separate words, so the plain Return between them was a line break.
    EXPECT_EQ(texts(store->words()), (QStringList{u"beta"_s, u"alpha"_s, u"one"_s}));
    EXPECT_TRUE(focusReturned());

    // Return on a focused button presses it: Add, then (after reopening) Cancel.
    sheet = openFromKeyboard();
    ASSERT_TRUE(sheet);
    QTest::keyClicks(sheet->editor(), u"gamma"_s);
    // Tab leaves the editor instead of typing a tab character. Cancel is the first stop and Add
    // the second.
    press(sheet->editor(), Qt::Key_Tab);
    press(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), sheet->addButton());
    press(sheet->addButton(), Qt::Key_Return);
    EXPECT_FALSE(page.isAdding());
    EXPECT_EQ(store->words().first().text, u"gamma"_s);
    EXPECT_TRUE(focusReturned());
    sheet = openFromKeyboard();
    ASSERT_TRUE(sheet);
    QTest::keyClicks(sheet->editor(), u"delta"_s);
    press(sheet->editor(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), sheet->cancelButton());
    // The Enter of the number pad, where the case above used Return; both have to press the
    // focused button.
    press(sheet->cancelButton(), Qt::Key_Enter);
    EXPECT_FALSE(page.isAdding());
    // "gamma" is still first, so "delta" was not added.
    EXPECT_EQ(store->words().first().text, u"gamma"_s);
    EXPECT_TRUE(focusReturned());
}

// The count rises by one when the page appears and stays as it is when the page is hidden; showing
// it again counts as a new appearance.
TEST_F(DictionaryPageTest, TheBindingIsVerifiedOncePerAppearance) {
    verifications = 0; // the store asked once when it was made
    DesktopDictionaryPage& page = openPage();
    QCoreApplication::processEvents();
    EXPECT_EQ(verifications, 1);
    page.hide();
    QCoreApplication::processEvents();
    EXPECT_EQ(verifications, 1);
    page.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(verifications, 2);
}

// The switch replaces the pill widgets, so the filter has to be carried over to the new ones and
// these have to be connected to the page again.
TEST_F(DictionaryPageTest, AnAppearanceSwitchKeepsTheFilterAndRepaintsThePills) {
    show({u"alpha"_s, u"*beta"_s});
    DesktopDictionaryPage& page = openPage();
    page.setFilter(Filter::automatic);
    // Kept only to compare addresses. After the switch the old pills are not to be used, so the
    // code below asks the page for the current ones each time.
    PillFilter* before = page.filterPills();
    // Two choices in a row, so that at least one of them is a real change whatever the appearance
    // was before.
    AppearanceService::shared().setChoice(AppearanceService::Choice::dark);
    AppearanceService::shared().setChoice(AppearanceService::Choice::light);
    QCoreApplication::processEvents();
    ASSERT_NE(page.filterPills(), before);
    EXPECT_EQ(page.filterPills()->selection().toString(), u"auto"_s);
    page.filterPills()->pill(2)->click(); // the new pills drive the page
    EXPECT_EQ(page.filter(), Filter::manual);
    // "alpha" alone is left: the manual filter hides "beta", which was found automatically.
    EXPECT_EQ(page.grid()->words().size(), 1);
    // The service is shared by the whole process, so the choice is put back for the tests that
    // follow.
    AppearanceService::shared().setChoice(AppearanceService::Choice::system);
}

// The grid knows the full list of words but makes cards only for the part in view, so the number
// of cards stays small while the words run into thousands.
TEST_F(DictionaryPageTest, ALargeDictionaryMakesOnlyTheCardsInView) {
    QStringList many;
    for (int i = 0; i < 10'000; ++i) {
        // Odd numbers are marked as found automatically, which splits the list into two halves of
        // 5,000.
        many << (i % 2 ? u"*word %1"_s : u"word %1"_s).arg(i);
    }
    show(many);
    DesktopDictionaryPage& page = openPage();
    WordGrid* grid = page.grid();
    ASSERT_EQ(grid->words().size(), 10'000);
    EXPECT_LE(grid->cards().size(), 60);
    // The newest word is at the top, so its card exists before any scrolling.
    EXPECT_TRUE(grid->cardFor(idOf(u"word 0"_s)));

    // Scrolled to the end, the last row is there and the first is gone; a filter starts from the top again.
    grid->verticalScrollBar()->setValue(grid->verticalScrollBar()->maximum());
    EXPECT_TRUE(grid->cardFor(idOf(u"word 9999"_s)));
    EXPECT_FALSE(grid->cardFor(idOf(u"word 0"_s)));
    // Scrolling has to let go of old cards as it makes new ones, or the number would grow past
    // this bound.
    EXPECT_LE(grid->cards().size(), 60);
    page.setFilter(Filter::manual);
    EXPECT_EQ(grid->words().size(), 5'000);
    // 9998 is even and so passes the manual filter set above, and no other word contains this
    // text.
    page.setSearch(u"word 9998"_s);
    ASSERT_EQ(grid->cards().size(), 1);
    EXPECT_EQ(grid->cards().first()->word().text, u"word 9998"_s);
    // The grid stood at its lower end before. A card at the very top shows that the scroll
    // position was reset along with the content.
    EXPECT_EQ(grid->cards().first()->geometry().top(), 0);
}

// The confirmation is a window of its own, so the focus has to stay within that window while it is
// open and go back to the card afterwards.
TEST_F(DictionaryPageTest, TheConfirmationKeepsTheFocusAndGivesItBack) {
    show({u"one"_s, u"two"_s});
    DesktopDictionaryPage& page = openPage();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 60'000));
    // Goes two steps forward and one back, twelve steps in all, and checks before each key that
    // the focus is still in the given window. A failed assertion leaves only this lambda.
    const auto tabRound = [](QWidget* surface) {
        for (int i = 0; i < 12; ++i) {
            QWidget* focused = QApplication::focusWidget();
            ASSERT_TRUE(focused);
            ASSERT_EQ(focused->window(), surface)
                << "step " << i << ": " << focused->objectName().toStdString();
            QTest::keyClick(focused, i % 3 == 2 ? Qt::Key_Backtab : Qt::Key_Tab,
                            i % 3 == 2 ? Qt::ShiftModifier : Qt::NoModifier);
        }
    };

    // The confirmation of a deletion likewise, back to the card it was asked from.
    page.togglePick(idOf(u"one"_s));
    page.togglePick(idOf(u"two"_s));
    WordCard* card = page.grid()->cardFor(idOf(u"two"_s));
    // The card has to hold the focus before the question opens, since it is the place the focus
    // should return to.
    card->setFocus(Qt::TabFocusReason);
    std::unique_ptr<QMenu> menu(card->makeMenu());
    // The card is one of two shown picks, so Delete asks for both instead of removing one at once.
    menu->actions().at(1)->trigger();
    QCoreApplication::processEvents();
    QMessageBox* box = page.confirmation();
    ASSERT_TRUE(box);
    // Until the box is active, the focus widget may still be one of the main window, and the round
    // of tabs would start in the wrong place.
    ASSERT_TRUE(QTest::qWaitForWindowActive(box, 60'000));
    tabRound(box);
    press(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(page.confirmation());
    // Esc counts as Cancel here: both words are still there.
    EXPECT_EQ(texts(store->words()), (QStringList{u"one"_s, u"two"_s}));
    // The same card is expected, which works because nothing was deleted and the grid kept it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == card; }, 30'000));
}

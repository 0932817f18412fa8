/*
 * Drives the settings pages for speech, voice commands and general options through simulated keys
 * and clicks, then checks the result in three places: the widgets, the in-memory `state` and the
 * stored Defaults. Most tests set up `state`, open a page with section(), act on its widgets and
 * read all sides back. Pages and list entries can be replaced while a test runs, so tests send the
 * pending DeferredDelete events before counting widgets and look a page up again after a language
 * or appearance change. A few plain tests check the text and conflict rules without a panel.
 */
#include "ui/settings/SettingsFixture.h"

#include "core/AppearanceService.h"
#include "support/LoggedRecords.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/OffscreenRender.h"
#include "ui/kit/Palette.h"
#include "ui/settings/PageView.h"
#include "ui/settings/SettingsSections.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSignalSpy>

#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using Section = SettingsPage::Section;

namespace {

// Key codes as the recorders receive them. The hostile JSON further down writes 63 and 56 as bare
// numbers, so it has to follow if these change.
constexpr quint16 fn = 63;
constexpr quint16 leftShift = 56;
constexpr quint16 leftCommand = 55;
constexpr quint16 leftOption = 58;

// Adds two helpers to the fixture, which supplies `state`, `panel`, `keys`, `locale`, `home` and
// the other shared objects used below.
class SettingsSectionsTest : public SettingsFixture {
public:
    // Moves a closed picker to `value` with the arrow keys, as a user does; each step is a pick.
    static void pick(QComboBox* box, const QString& value) {
        // Looks up the item's data, not its visible label, so callers pass the stored value, such
        // as "Japanese" for the item shown as 日本語. A missing value gives -1 and the assertion
        // leaves only this helper; the calling test goes on.
        const int target = box->findData(value);
        ASSERT_GE(target, 0) << value.toStdString();
        box->setFocus();
        // Every item passed on the way is picked and handled too, not only the target. Each key
        // press has to move the index, or the loop never ends.
        while (box->currentIndex() < target) {
            QTest::keyClick(box, Qt::Key_Down);
        }
        while (box->currentIndex() > target) {
            QTest::keyClick(box, Qt::Key_Up);
        }
    }
    // Routes the panel to the page, then searches the view for its section widget. The result is
    // null when no such widget is found. The pointer belongs to the page, so fetch it again after
    // anything that may rebuild the panel.
    template <typename T>
    T* section(Section which) {
        panel.setRoute(which);
        return panelView()->findChild<T*>();
    }
};

} // namespace

// Only the first entry counts, both in the system's list and in the stored one. With sv-SE before
// fr-FR the picker shows English, not Français. With "xx" stored before "fr" on a Japanese system
// it shows 日本語: the unknown code falls back to the system and "fr" is not tried.
TEST_F(SettingsSectionsTest, TheSpokenLanguageFollowsTheSystemUntilTheUserPicks) {
    struct Case {
        QStringList preferred;
        // No value means the key is absent, while an empty list is stored as such. Both must lead
        // to the system's language, so the table has a case for each.
        std::optional<QStringList> stored;
        QString shown;
    };
    const Case cases[] = {
        {{u"fr-CA"_s}, std::nullopt, u"Français"_s},
        {{u"sv-SE"_s, u"fr-FR"_s}, std::nullopt, u"English"_s},
        {{}, std::nullopt, u"English"_s},
        {{u"ja-JP"_s}, QStringList{u"xx"_s, u"fr"_s}, u"日本語"_s},
        {{u"ja-JP"_s}, QStringList{u"auto"_s}, u"Auto"_s},
        {{u"ja-JP"_s}, QStringList{u"de"_s, u"fr"_s}, u"Deutsch"_s},
        {{u"ja-JP"_s}, QStringList{}, u"日本語"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        locale.setPreferredLanguages(c.preferred);
        if (c.stored) {
            state.setSpeakLanguages(*c.stored);
        } else {
            // The previous case may have stored a list, so the key is removed to make it truly
            // absent.
            Defaults::standard().remove(u"speakLanguages"_s);
        }
        // Taken after the setup and before the page is opened, so any write made by merely showing
        // the picker would be seen as a difference.
        const auto before = Defaults::standard().textListValue(u"speakLanguages"_s);
        TalkSection* shown = section<TalkSection>(Section::talk);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->spokenLanguage()->currentText(), c.shown);
        EXPECT_EQ(Defaults::standard().textListValue(u"speakLanguages"_s), before); // showing stores nothing
        // Closed so that the next case opens the page under its own locale and stored list.
        panel.close();
    }
}

// The spoken language is kept as a list but a pick replaces it with one code: "auto", then "ko",
// never both.
TEST_F(SettingsSectionsTest, PickingStoresOneCodeAndTargetsStayNative) {
    TalkSection* shown = section<TalkSection>(Section::talk);
    pick(shown->spokenLanguage(), u"auto"_s);
    EXPECT_EQ(Defaults::standard().textListValue(u"speakLanguages"_s), QStringList{u"auto"_s});
    pick(shown->spokenLanguage(), u"ko"_s);
    EXPECT_EQ(state.speakLanguages(), QStringList{u"ko"_s});

    // The item's data is the English name and its label the native one. One pick writes two keys,
    // a single text and a list with one entry, and both must hold "Japanese".
    pick(shown->translateInto(), u"Japanese"_s);
    EXPECT_EQ(shown->translateInto()->currentText(), u"日本語"_s);
    EXPECT_EQ(Defaults::standard().textValue(u"translateTarget"_s), u"Japanese"_s);
    EXPECT_EQ(Defaults::standard().textListValue(u"translateTargetCodes"_s), QStringList{u"Japanese"_s});

    // With a Chinese interface the target names must stay in their own languages. In the spoken
    // language picker only the "Auto" item at index 0 is checked to be translated; English at
    // index 2 keeps its name.
    state.setLanguage(AppLanguage::zh);
    // Fetched again because the language change may have replaced the page that `shown` pointed
    // to.
    shown = section<TalkSection>(Section::talk);
    QStringList labels;
    for (int index = 0; index < shown->translateInto()->count(); ++index) {
        labels.append(shown->translateInto()->itemText(index));
    }
    EXPECT_EQ(labels, (QStringList{u"English"_s, u"中文"_s, u"日本語"_s, u"한국어"_s, u"Español"_s,
                                   u"Français"_s, u"Deutsch"_s}));
    EXPECT_EQ(shown->spokenLanguage()->itemText(0), u"自动"_s);
    EXPECT_EQ(shown->spokenLanguage()->itemText(2), u"English"_s);
}

// In an X11 session the recorders' keys are heard everywhere; in a Wayland session the section says what
// starts a round in every app: the command to bind in the desktop's settings while no shortcuts portal
// answers.
TEST_F(SettingsSectionsTest, OnWaylandTheSpeechSectionSaysWhatWorksInEveryApp) {
    TalkSection* shown = section<TalkSection>(Section::talk);
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->anywhereRow()->isVisible());
    // Hidden, it takes no room: the shortcuts' card ends where the translation row ends.
    const QWidget* translationCell = shown->translateList()->parentWidget()->parentWidget();
    const QWidget* card = translationCell->parentWidget();
    // Makes sure the hidden row really lies in this card; otherwise the height comparison would
    // say nothing about the room it takes.
    ASSERT_TRUE(card && card->isAncestorOf(shown->anywhereRow()));
    // QRect::bottom() is top + height - 1, hence the + 1. A cell at y 100 with height 50 has its
    // bottom at 149, and the card must then be 150 high.
    EXPECT_EQ(translationCell->geometry().bottom() + 1, card->height());
    // The panel is closed before the session kind changes, so the section is opened afresh under
    // Wayland.
    panel.close();

    permissions.block = Permissions::AccessibilityBlock::wayland;
    shown = section<TalkSection>(Section::talk);
    ASSERT_TRUE(shown->anywhereRow()->isVisible());
    // Only the parts a user needs are checked: where to bind the command and its two options. What
    // precedes the options is left open.
    const QString text = shown->anywhereText()->text();
    EXPECT_TRUE(text.contains(u"Custom Shortcuts"_s));
    EXPECT_TRUE(text.contains(u" --toggle-dictation"_s));
    EXPECT_TRUE(text.contains(u" --toggle-translation"_s));
    EXPECT_FALSE(shown->anywhereChange()->isVisible()) << "no portal, no dialog of the desktop's";
}

// A candidate is compared with the other action's list before its own, so a chord found in both is
// reported under the other action's name. Chords are equal whatever the order of their keys: 55
// then 56 matches 56 then 55.
TEST(ShortcutListConflict, TheOtherActionIsSearchedFirst) {
    const Shortcut fnKey{{fn}};
    const Shortcut shiftCommand{{leftShift, leftCommand}};
    struct Case {
        const char* name;
        Shortcut candidate;
        QList<Shortcut> list;
        // Position in `list` of the entry being recorded again, which must not conflict with
        // itself. In {shiftCommand, fnKey}, excluding 1 skips fnKey and leaves it free; excluding
        // 0 skips shiftCommand, so fnKey is still found.
        std::optional<qsizetype> exclude;
        QList<Shortcut> other;
        // No value means the chord may be used.
        std::optional<QString> message;
    };
    const Case cases[] = {
        {"free", fnKey, {shiftCommand}, std::nullopt, {}, std::nullopt},
        {"other list", fnKey, {}, std::nullopt, {fnKey}, u"Already used by Translation"_s},
        {"this list", fnKey, {shiftCommand, fnKey}, std::nullopt, {}, u"Already in this list"_s},
        {"own position skipped", fnKey, {shiftCommand, fnKey}, 1, {}, std::nullopt},
        {"other position not skipped", fnKey, {shiftCommand, fnKey}, 0, {}, u"Already in this list"_s},
        {"both: the other wins", fnKey, {fnKey}, std::nullopt, {fnKey}, u"Already used by Translation"_s},
        {"pressed in another order",
         Shortcut{{leftCommand, leftShift}},
         {shiftCommand},
         std::nullopt,
         {},
         u"Already in this list"_s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShortcutList::conflictMessage(c.candidate, c.list, c.exclude, c.other, u"Translation"_s),
                  c.message)
            << c.name;
    }
}

// The steps form one sequence on one list: each starts from what the one before left, so they
// can't be reordered or run alone. They go from empty up to three entries, where the add button
// disappears, and back to empty.
TEST_F(SettingsSectionsTest, TheShortcutListAddsRecordsAndRemoves) {
    state.setDictateShortcuts({});
    // Reserves leftOption for translation, which the refusal after the steps depends on.
    state.setTranslateShortcuts({Shortcut{{leftOption}}});
    TalkSection* shown = section<TalkSection>(Section::talk);
    ShortcutList* list = shown->dictateList();
    // Presses the whole chord before releasing any key, so the keys are held together. Pass click
    // = false when the box is already recording, as a new draft is, or a box whose chord was just
    // refused.
    auto record = [this](ShortcutRecorderBox* box, QList<quint16> chord, bool click = true) {
        ASSERT_TRUE(box);
        if (click) {
            this->click(box->boxButton());
        }
        ASSERT_TRUE(box->recording());
        for (quint16 key : chord) {
            keys.press(key);
        }
        for (quint16 key : chord) {
            keys.release(key);
        }
        // Widgets deleted with deleteLater() would otherwise stay, as no event loop runs between
        // the steps.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    struct Step {
        const char* name;
        // Run only when its step comes up, so entryBoxes() and draftBox() return the boxes of that
        // moment. Fetching them while the table is built would leave pointers to replaced boxes.
        std::function<void()> act;
        QList<Shortcut> list;
        // An empty list still has one box, the recorder for the first chord, so this is 1 for both
        // no entry and one entry.
        int boxes;
        // False at both ends: with no entry the empty recorder takes the place of adding, and with
        // three entries the list is full.
        bool addShown;
        // Empty means the tooltip is not checked. A single entry is cleared, while one of several
        // is removed, so the wording changes between one entry and two.
        QString tooltip; // of the first entry's clear control
    };
    const Step steps[] = {
        {"empty", [] {}, {}, 1, false, QString()},
        {"first chord",
         [&] { record(list->entryBoxes().first(), {fn}); },
         {Shortcut{{fn}}},
         1,
         true,
         u"Clear shortcut"_s},
        {"second through the draft",
         [&] {
             click(list->addButton());
             record(list->draftBox(), {leftShift}, false);
         },
         {Shortcut{{fn}}, Shortcut{{leftShift}}},
         2,
         true,
         u"Remove shortcut"_s},
        {"third hides add",
         [&] {
             click(list->addButton());
             record(list->draftBox(), {leftCommand, leftShift}, false);
         },
         {Shortcut{{fn}}, Shortcut{{leftShift}}, Shortcut{{leftShift, leftCommand}}},
         3,
         false,
         u"Remove shortcut"_s},
        {"remove the first",
         [&] { click(list->entryBoxes().first()->clearButton()); },
         {Shortcut{{leftShift}}, Shortcut{{leftShift, leftCommand}}},
         2,
         true,
         u"Remove shortcut"_s},
        {"re-record with its own chord",
         [&] { record(list->entryBoxes().first(), {leftShift}); },
         {Shortcut{{leftShift}}, Shortcut{{leftShift, leftCommand}}},
         2,
         true,
         u"Remove shortcut"_s},
        {"remove down to one",
         [&] { click(list->entryBoxes().last()->clearButton()); },
         {Shortcut{{leftShift}}},
         1,
         true,
         u"Clear shortcut"_s},
        {"clear the only one",
         [&] { click(list->entryBoxes().first()->clearButton()); },
         {},
         1,
         false,
         QString()},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(state.dictateShortcuts(), step.list);
        // The widget's own copy must agree with `state` after each step.
        EXPECT_EQ(list->list(), step.list);
        EXPECT_EQ(list->entryBoxes().size(), step.boxes);
        EXPECT_EQ(list->addButton()->isVisibleTo(list), step.addShown);
        // A finished recording must have turned the draft into an entry, leaving none open.
        EXPECT_FALSE(list->addingDraft());
        if (!step.tooltip.isEmpty()) {
            EXPECT_EQ(list->entryBoxes().first()->clearButton()->toolTip(), step.tooltip);
        }
    }
    // A chord the translation list holds is refused in the recorder, naming that action.
    ShortcutRecorderBox* empty = list->entryBoxes().first();
    // The refusal stores nothing and keeps the box recording, so the next chord is recorded
    // without another click.
    record(empty, {leftOption});
    EXPECT_EQ(empty->inlineError(), u"Already used by Translation"_s);
    EXPECT_TRUE(empty->recording());
    EXPECT_TRUE(state.dictateShortcuts().isEmpty());
    record(empty, {fn}, false);
    EXPECT_EQ(state.dictateShortcuts(), QList<Shortcut>{Shortcut{{fn}}});
    // A cancelled draft changes nothing and brings add back.
    click(list->addButton());
    ASSERT_TRUE(list->addingDraft());
    EXPECT_FALSE(list->addButton()->isVisibleTo(list));
    // Esc must end the recording only; the route check below would fail if the panel had taken the
    // key as well.
    escape(view);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(list->addingDraft());
    EXPECT_TRUE(list->addButton()->isVisibleTo(list));
    EXPECT_EQ(state.dictateShortcuts(), QList<Shortcut>{Shortcut{{fn}}});
    EXPECT_EQ(panel.route(), Section::talk); // that Esc belonged to the recorder
}

// The list emptied elsewhere (another device's settings) while a new shortcut was being recorded: cancelling
// that recording leaves the empty list's recorder, not a list with nothing to record with.
TEST_F(SettingsSectionsTest, CancellingTheDraftOfAListEmptiedMeanwhileLeavesARecorder) {
    state.setDictateShortcuts({Shortcut{{fn}}});
    TalkSection* shown = section<TalkSection>(Section::talk);
    ShortcutList* list = shown->dictateList();
    click(list->addButton());
    ASSERT_TRUE(list->addingDraft());
    ASSERT_TRUE(list->draftBox()->recording());
    // Changes the list behind the open draft, as a change from outside the page would.
    state.setDictateShortcuts({});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    escape(view);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(list->addingDraft());
    ASSERT_EQ(list->entryBoxes().size(), 1);
    EXPECT_TRUE(list->entryBoxes().first()->isVisibleTo(list));
    EXPECT_FALSE(list->addButton()->isVisibleTo(list));
    // A visible box is not enough: it must also record and store a chord.
    click(list->entryBoxes().first()->boxButton());
    keys.press(fn);
    keys.release(fn);
    EXPECT_EQ(state.dictateShortcuts(), QList<Shortcut>{Shortcut{{fn}}});
}

// Phrases are split at the comma, 、 and both widths of semicolon, then trimmed; empty parts are
// dropped and duplicates kept. Trimming removes spaces, tabs and the wide space U+3000 but not a
// line break, so "line\n" stays whole. QString::trimmed() would fail that row.
TEST(CommandRowText, PhrasesAreSplitTrimmedAndKept) {
    const std::pair<QString, QStringList> table[] = {
        {u"new chat, clear"_s, {u"new chat"_s, u"clear"_s}},
        {u"新对话、清空；重来"_s, {u"新对话"_s, u"清空"_s, u"重来"_s}},
        {u"a,,b"_s, {u"a"_s, u"b"_s}},
        {u",a,b,"_s, {u"a"_s, u"b"_s}},
        {u" ,、 ;\t；"_s, {}},
        {u"x, x"_s, {u"x"_s, u"x"_s}},
        {u"line\n, next"_s, {u"line\n"_s, u"next"_s}},
        {u"\u3000wide space\u3000"_s, {u"wide space"_s}},
    };
    for (const auto& [text, phrases] : table) {
        EXPECT_EQ(CommandRow::parsePhrases(text), phrases) << text.toStdString();
    }
}

// Missing phrases win over everything else, even when there is text to type. Otherwise text and
// Return give four outcomes. The text is shown untrimmed, so " Best, Ada " leaves two spaces after
// "Type".
TEST(CommandRowText, TheSummaryNamesTheFirstPhraseAndTheAction) {
    struct Case {
        QStringList phrases;
        QString text;
        bool enter;
        QString summary;
    };
    const Case cases[] = {
        {{u"new chat"_s, u"clear"_s}, u"/clear"_s, true, u"Say “new chat” → Type /clear, then Return"_s},
        {{u"new chat"_s}, QString(), false, u"Say “new chat” → Does nothing"_s},
        {{u"send"_s}, QString(), true, u"Say “send” → Press Return"_s},
        {{u"sig"_s}, u" Best, Ada "_s, false, u"Say “sig” → Type  Best, Ada "_s},
        {{}, u"/clear"_s, true, u"Add at least one phrase."_s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CommandRow::summaryText(CommandRule{QUuid::createUuid(), c.phrases, c.text, c.enter}),
                  c.summary);
    }
}

TEST_F(SettingsSectionsTest, StoredPhrasesAreParsedOnlyOnTheUsersEdit) {
    // These phrases would not survive parsing: "a,b" would become two and " spaced " would lose
    // its spaces. Any rewrite on opening the page therefore shows up as a changed rule.
    const CommandRule stored{QUuid::createUuid(), {u"a,b"_s, u" spaced "_s}, u"x"_s, false};
    state.setVoiceCommands({stored});
    CommandsSection* commands = section<CommandsSection>(Section::cmd);
    ASSERT_EQ(commands->rows().size(), 1);
    CommandRow* row = commands->rows().first();
    EXPECT_EQ(row->phraseField()->text(), u"a,b、 spaced "_s);
    EXPECT_EQ(state.voiceCommands(), QList<CommandRule>{stored}); // shown, not rewritten
    row->phraseField()->setFocus();
    // Puts the cursor after the last character without selecting, so the typed text is added and
    // doesn't replace the phrases.
    row->phraseField()->end(false);
    QTest::keyClicks(row->phraseField(), u",c"_s);
    // The first edit parses the whole field, old phrases included: "a,b、 spaced ,c" becomes a, b,
    // spaced and c.
    EXPECT_EQ(state.voiceCommands().first().phrases, (QStringList{u"a"_s, u"b"_s, u"spaced"_s, u"c"_s}));
    EXPECT_EQ(row->phraseField()->text(), u"a,b、 spaced ,c"_s); // the field keeps what was typed
    EXPECT_EQ(row->summary()->text(), u"Say “a” → Type x"_s);
    QTest::keyClicks(row->textField(), u" y"_s);
    // Aims near the left edge at half height, as mouseClick would otherwise use the widget's
    // centre.
    QTest::mouseClick(row->enterBox(), Qt::LeftButton, {}, QPoint(4, row->enterBox()->height() / 2));
    EXPECT_EQ(state.voiceCommands().first().text, u"x y"_s);
    EXPECT_TRUE(state.voiceCommands().first().enter);
    // Editing phrases, text and Return changes the rule in place and keeps its id.
    EXPECT_EQ(state.voiceCommands().first().id, stored.id);
}

TEST_F(SettingsSectionsTest, CommandsAreAddedDeletedAndRestored) {
    Defaults::standard().remove(u"voiceCommands"_s);
    // Built after the key is removed, so it loads the defaults. They are then handed to the
    // fixture's `state`, which the page works on.
    AppState fresh(Defaults::standard());
    ASSERT_EQ(fresh.voiceCommands().size(), 2); // nothing stored: the two defaults
    state.setVoiceCommands(fresh.voiceCommands());
    CommandsSection* commands = section<CommandsSection>(Section::cmd);
    ASSERT_EQ(commands->rows().size(), 2);

    click(commands->addButton());
    click(commands->addButton());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A copy with the ids as they are now: 0 and 1 are the defaults, 2 and 3 the added rules. The
    // checks after deleting and restoring compare with it.
    QList<CommandRule> rules = state.voiceCommands();
    ASSERT_EQ(rules.size(), 4);
    EXPECT_TRUE(rules[2].phrases.isEmpty());
    EXPECT_TRUE(rules[2].text.isEmpty());
    EXPECT_TRUE(rules[2].enter);
    EXPECT_EQ(commands->rows().size(), 4);
    EXPECT_EQ(commands->rows().last()->summary()->text(), u"Add at least one phrase."_s);

    click(commands->rows()[2]->deleteButton()); // the first added goes, the second stays
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(state.voiceCommands().size(), 3);
    // With the rule at 2 gone, the one from 3 moves up. Both added rules have the same content, so
    // only the id tells which was deleted.
    EXPECT_EQ(state.voiceCommands()[2].id, rules[3].id);
    EXPECT_EQ(commands->rows().size(), 3);

    click(commands->restoreButton());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QList<CommandRule> restored = state.voiceCommands();
    const QList<CommandRule> defaults = CommandRule::builtInRules();
    ASSERT_EQ(restored.size(), 2);
    for (int index = 0; index < 2; ++index) {
        EXPECT_EQ(restored[index].phrases, defaults[index].phrases);
        EXPECT_EQ(restored[index].text, defaults[index].text);
        EXPECT_EQ(restored[index].enter, defaults[index].enter);
        // Restoring creates new rules with the built-in content instead of keeping the two that
        // were still there, so their ids differ from the earlier ones.
        EXPECT_NE(restored[index].id, rules[index].id);
    }
    EXPECT_EQ(restored[0].text, u"/clear"_s);
    EXPECT_EQ(commands->rows().size(), 2);

    // Voice commands in terminals: off is stored as false and read back as false.
    ASSERT_TRUE(commands->terminals()->isChecked());
    click(commands->terminals());
    EXPECT_EQ(Defaults::standard().boolValue(u"commands"_s), false);
    // A second AppState reads the setting after a reload, so the answer can't come from what
    // `state` holds in memory.
    Defaults::standard().reload();
    EXPECT_FALSE(AppState(Defaults::standard()).commands());
}

TEST_F(SettingsSectionsTest, HostileStoredCommandsAndPastes) {
    // Ten thousand rules: the section shows a bounded number and keeps them all.
    QList<CommandRule> many;
    // Each rule gets its own phrase, p0 to p9999, and a Return without text.
    for (int index = 0; index < 10'000; ++index) {
        many.append(CommandRule{QUuid::createUuid(), {u"p%1"_s.arg(index)}, {}, true});
    }
    state.setVoiceCommands(many);
    CommandsSection* commands = section<CommandsSection>(Section::cmd);
    // The limit applies to the rows only. Cutting the stored list to match would lose the user's
    // rules just by opening the page.
    EXPECT_EQ(commands->rows().size(), CommandsSection::maxRules);
    EXPECT_EQ(state.voiceCommands().size(), 10'000);
    // A pasted phrase of 100,000 characters is cut at the field's bound.
    CommandRow* row = commands->rows().first();
    row->phraseField()->setFocus();
    row->phraseField()->selectAll();
    // insert() replaces the selected phrase, as a paste does, and goes through the field's length
    // limit.
    row->phraseField()->insert(QString(100'000, u'w'));
    EXPECT_LE(row->phraseField()->text().size(), 2000);

    // Stored values of the wrong shape fall back without a crash.
    Defaults& defaults = Defaults::standard();
    defaults.set(u"voiceCommands"_s, QByteArray("not json"));
    // A plain text where a list is expected, followed by a language that doesn't exist.
    defaults.set(u"speakLanguages"_s, u"fr"_s);
    defaults.set(u"language"_s, u"klingon"_s);
    // Ten entries: one with key 9999, eight times fn's 63, then leftShift's 56.
    defaults.set(u"dictateShortcuts"_s,
                 QByteArray(R"([{"keys":[9999]},{"keys":[63]},{"keys":[63]},{"keys":[63]},
        {"keys":[63]},{"keys":[63]},{"keys":[63]},{"keys":[63]},{"keys":[63]},{"keys":[56]}])"));
    // Must be created after the bad values are stored, so that it loads them.
    AppState odd(defaults);
    // The pages get `odd` in place of the fixture's `state`; the other three objects are shared
    // with the fixture.
    const SettingsContext context{&odd, &pairing, &monitor, &coordinator};
    for (Section each : {Section::talk, Section::cmd, Section::general}) {
        QWidget* page = SettingsPage::makePage(each, context);
        OffscreenRender::settle(*page, {720, 480});
        // No parent was given to the page, so the test deletes it, and does so before making the
        // next.
        delete page;
    }
    EXPECT_LE(odd.dictateShortcuts().size(), 10);
}

// Both the switch and the file are checked after each click, so the switch can't claim a state the
// autostart folder doesn't have.
TEST_F(SettingsSectionsTest, LaunchAtLoginWritesTheAutostartEntryAndShowsTheRealState) {
    const QString entry = home.file(u".config/autostart/velmora.desktop"_s);
    GeneralSection* general = section<GeneralSection>(Section::general);
    ASSERT_FALSE(general->launchAtLogin()->isChecked());
    click(general->launchAtLogin());
    EXPECT_TRUE(QFile::exists(entry));
    EXPECT_TRUE(general->launchAtLogin()->isChecked());
    click(general->launchAtLogin());
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_FALSE(general->launchAtLogin()->isChecked());

    // A folder that cannot be written: the switch stays off and one diagnostic line says why. Permissions
    // do not stop root, so there a file stands where the folder belongs.
    const QString folder = home.file(u".config/autostart"_s);
    QDir().mkpath(folder);
    // Read and execute let the owner list and enter the folder, but without write permission no
    // entry can be created in it.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
    if (geteuid() == 0) {
        QDir(folder).removeRecursively();
        // Opening for writing creates the plain file; the destructor closes it at the end of the
        // block. No path below a plain file can be created, not even by root.
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    // Counted first because the log may hold earlier records; the failed click must add exactly
    // one.
    const qsizetype before = loggedRecords(u"diagnostic"_s).size();
    click(general->launchAtLogin());
    EXPECT_FALSE(general->launchAtLogin()->isChecked());
    EXPECT_FALSE(state.launchAtLogin());
    const QList<QJsonObject> logged = loggedRecords(u"diagnostic"_s);
    ASSERT_EQ(logged.size(), before + 1);
    EXPECT_TRUE(logged.last().value(u"message"_s).toString().startsWith(u"launch at login error: "_s));
    // Gives the write permission back so the folder can be cleaned up later. The remove() then
    // deletes the blocking file of the root case; on a folder it fails and changes nothing.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::remove(folder);
}

TEST_F(SettingsSectionsTest, AppearanceRepaintsAndShowInDockKeepsItsValue) {
    GeneralSection* general = section<GeneralSection>(Section::general);
    // Renders the whole panel at scale 1.0 and reads one pixel, 40 from the left and 20 above the
    // bottom, where plain sidebar background is expected. Moving the rail or placing something
    // there breaks the colour checks.
    auto railPixel = [this] {
        const QImage image = OffscreenRender::render(*panelView(), panelView()->size(), 1.0);
        return image.pixelColor(40, image.height() - 20);
    };
    // Segment 2 is dark and segment 1, clicked below, is light. Going through both proves a
    // repaint whichever appearance was active at the start.
    click(general->appearance()->segment(2));
    EXPECT_EQ(state.appearance(), AppState::Appearance::dark);
    EXPECT_EQ(Defaults::standard().textValue(u"appearance"_s), u"dark"_s);
    EXPECT_TRUE(AppearanceService::shared().isDark());
    EXPECT_EQ(railPixel(), Palette::settingsSidebarBackground.dark());
    // Looked up again because the appearance change may have replaced the page, and the old
    // pointer with it.
    general = panelView()->findChild<GeneralSection*>();
    click(general->appearance()->segment(1));
    EXPECT_FALSE(AppearanceService::shared().isDark());
    EXPECT_EQ(railPixel(), Palette::settingsSidebarBackground.light());

    // The same value changes nothing; a change is stored and survives as a false.
    general = panelView()->findChild<GeneralSection*>();
    ASSERT_TRUE(state.showInDock());
    // Created after the value is known to be true, so setting true again has to leave the count at
    // 0 and the click alone brings it to 1.
    QSignalSpy changed(&state, &AppState::showInDockChanged);
    state.setShowInDock(true);
    EXPECT_EQ(changed.count(), 0);
    click(general->showInDock());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(Defaults::standard().boolValue(u"showInDock"_s), false);
    Defaults::standard().reload();
    EXPECT_FALSE(AppState(Defaults::standard()).showInDock());
}

TEST_F(SettingsSectionsTest, TheInterfaceLanguageSwitchesThePanelAtOnce) {
    GeneralSection* general = section<GeneralSection>(Section::general);
    EXPECT_EQ(general->language()->itemText(0), u"System"_s);
    // pick() still reads the box's index after the last key press, so the old box has to outlive
    // the language change it triggers. Languages passed on the way to "zh" are applied as well.
    pick(general->language(), u"zh"_s);
    EXPECT_EQ(Defaults::standard().textValue(u"language"_s), u"zh"_s);
    // The view is asked for again, not kept from before the pick. The panel must still be open, on
    // the same page, with its title already in Chinese.
    ASSERT_TRUE(panelView());
    EXPECT_EQ(panelView()->title()->text(), u"通用"_s);
    EXPECT_EQ(panel.route(), Section::general);
}

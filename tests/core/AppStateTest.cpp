/*
 * Checks the application's state object against the settings store: what it reads at start, which
 * old or damaged values it converts or ignores, what its setters write and which signals they
 * send. Most tests use a fixture with a temporary home, where load() first stores the given values
 * and then creates the state, because the state reads them in its constructor. Afterwards
 * defaults() shows what reached the store, and its reload() shows what reached the file. One test
 * runs itself again in a child process to prove that values outlive the process. Signal spies are
 * mostly attached after the load, so that writes made at start do not count.
 */
#include "core/AppState.h"

#include "base/AtomicFile.h"
#include "base/SupportDiagnostics.h"
#include "core/AppearanceService.h"
#include "platform/Defaults.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"
#include "support/TestPermissions.h"
#include "support/TestSystemLocale.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QSignalSpy>
#include <QWindow>

using namespace Qt::Literals::StringLiterals;

namespace {

// A temporary home with the settings given stored before the store loads, and the system's permissions and
// languages under the test's control.
class AppStateTest : public ::testing::Test {
protected:
    // One instance serves the whole process. The table tests create another TempHome for each
    // case, which gives the case empty settings to start from.
    Defaults& defaults() { return Defaults::standard(); }
    void store(const QVariantMap& values) {
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            defaults().set(it.key(), it.value());
        }
    }
    // The order matters: values stored after the state is made would not be seen by its
    // constructor. Each call makes a separate state, so a test can load twice to imitate a second
    // start.
    std::unique_ptr<AppState> load(const QVariantMap& stored = {}) {
        store(stored);
        return std::make_unique<AppState>(defaults());
    }
    // Holds only what was explicitly stored, without the registered defaults, so a test can tell a
    // value that was written from one that merely reads as the default.
    QVariantMap stored() { return defaults().storedValues(); }
    // Appearance setters change the application's palette: give the next test the desktop's again.
    void TearDown() override { QGuiApplication::setPalette(QPalette()); }

    TempHome home;
    TestPermissions permissions;
    // With no spoken language set, the language hints come from here, which is why a fresh state
    // hints "en".
    TestSystemLocale locale{{u"en-US"_s}};
};

// Leaves out the ids, which differ from run to run. A rule reads "a|b -> text ⏎"; one without text
// keeps both spaces, as in "submit ->  ⏎".
QStringList phrasesOf(const QList<CommandRule>& rules) {
    QStringList all;
    for (const CommandRule& rule : rules) {
        all.append(rule.phrases.join(u'|') + u" -> "_s + rule.text + (rule.enter ? u" ⏎"_s : QString()));
    }
    return all;
}

} // namespace

// The first half reads each setting through the state, the second looks at what the load left in
// the store. Both are needed, since a default that was written by mistake would still read
// correctly.
TEST_F(AppStateTest, AFreshInstallationReadsTheDefaultsAndWritesOnlyTheTarget) {
    const auto state = load();
    EXPECT_TRUE(state->commands());
    EXPECT_FALSE(state->keepRecordings());
    EXPECT_TRUE(state->showInDock());
    EXPECT_EQ(state->appearance(), AppState::Appearance::system);
    EXPECT_EQ(state->historyDays(), 0);
    EXPECT_EQ(state->language(), AppLanguage::system);
    EXPECT_TRUE(state->saveHistory());
    EXPECT_FALSE(state->syncHistory());
    EXPECT_FALSE(state->aiHistory());
    EXPECT_EQ(
        phrasesOf(state->voiceCommands()),
        (QStringList{
            u"开启新对话|开新对话|新对话|新建对话|开始新对话|clear|new chat|new conversation -> /clear ⏎"_s,
            u"回车|发送|确认|enter|send|submit ->  ⏎"_s}));
    EXPECT_EQ(state->translateShortcuts(), (QList<Shortcut>{Shortcut{{63, 56}}}));
    EXPECT_EQ(state->dictateShortcuts(), QList<Shortcut>{Shortcut{{63}}});
    EXPECT_EQ(state->translateTarget(), u"English"_s);
    EXPECT_EQ(state->speakLanguages(), QStringList());
    EXPECT_EQ(state->micUID(), std::nullopt);
    EXPECT_EQ(state->email(), QString());
    EXPECT_EQ(state->tab(), AppState::Tab::home);
    EXPECT_EQ(state->settingsSection(), u"general"_s);
    EXPECT_EQ(state->historyFocus, std::nullopt);
    EXPECT_EQ(state->languageHints(), QStringList{u"en"_s});

    // Only the target and the built-in voice commands are written at load (the commands' ids are made
    // anew each time, so they are kept for the next start); the registered defaults stay out of the file.
    EXPECT_EQ(stored(),
              (QVariantMap{{u"translateTargetCodes"_s, QStringList{u"English"_s}},
                           {u"translateTarget"_s, u"English"_s},
                           {u"voiceCommands"_s, *CommandRule::encodeList(state->voiceCommands())}}));
    // Reading the file again shows that the two target keys were saved and are not just held in
    // memory.
    defaults().reload();
    EXPECT_EQ(defaults().textListValue(u"translateTargetCodes"_s), QStringList{u"English"_s});
    EXPECT_EQ(defaults().textValue(u"translateTarget"_s), u"English"_s);
    // The next start reads the same rules, ids included.
    EXPECT_EQ(load()->voiceCommands(), state->voiceCommands());
}

TEST_F(AppStateTest, ADamagedSettingsFileIsSetAsideAndTheDefaultsApply) {
    // Stores the opposite of the default first. When saveHistory reads true later, it comes from
    // the default and not from the broken file.
    store({{u"saveHistory"_s, false}});
    // Writes past the settings object, so the file ends in the middle of a value as after an
    // interrupted write. reload() is what meets the damage.
    ASSERT_TRUE(AtomicFile::write(defaults().filePath(), "{\"saveHistory\": fal"));
    defaults().reload();
    const auto state = load();
    EXPECT_TRUE(state->saveHistory());
    EXPECT_EQ(state->translateTarget(), u"English"_s);
    const QDir folder = QFileInfo(defaults().filePath()).dir();
    const QStringList aside =
        folder.entryList({QFileInfo(defaults().filePath()).fileName() + u".damaged-*"_s});
    // The damaged bytes must survive unchanged in exactly one file beside the settings, found by
    // its name suffix.
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(AtomicFile::read(folder.filePath(aside.first())), QByteArray("{\"saveHistory\": fal"));
    // Log entries may still be waiting to be written, so they are flushed before the file is read.
    SupportDiagnostics::flush();
    const QByteArray log = AtomicFile::read(SupportDiagnostics::logFileURL()).value_or(QByteArray());
    EXPECT_TRUE(log.contains("was damaged and set aside")) << log.constData();
}

// The old hotkey value must stay, because the dictation shortcut is still derived from it as long
// as no shortcut list is stored.
TEST_F(AppStateTest, ObsoleteKeysGoAndTheLegacyHotkeyStays) {
    const QStringList obsolete = {u"caption"_s, u"autoCleanup"_s, u"autoCleanupMigrated226"_s,
                                  u"onlyMyVoice"_s, u"mode"_s};
    for (const QString& key : obsolete) {
        defaults().set(key, true);
    }
    const auto state = load({{u"hotkey"_s, u"rightCommand"_s}});
    for (const QString& key : obsolete) {
        EXPECT_FALSE(defaults().hasStoredValue(key)) << key.toStdString();
    }
    EXPECT_EQ(defaults().textValue(u"hotkey"_s), u"rightCommand"_s);
}

// A list counts before the single string, and its first supported entry becomes the target: French
// and German give French, and the list shrinks to that one entry. A list without a supported entry
// gives English. A list that already holds one supported entry, or a single string on its own, is
// used as it stands and nothing is written.
TEST_F(AppStateTest, TranslationTargetMigration) {
    struct Case {
        const char* name;
        QVariantMap stored;
        QString target;
        bool rewritten;
    };
    const QList<Case> cases = {
        {"first supported of a list",
         {{u"translateTargetCodes"_s, QStringList{u"French"_s, u"German"_s}}},
         u"French"_s,
         true},
        {"unknown only", {{u"translateTargetCodes"_s, QStringList{u"Klingon"_s}}}, u"English"_s, true},
        {"empty list", {{u"translateTargetCodes"_s, QStringList{}}}, u"English"_s, true},
        {"legacy single string", {{u"translateTarget"_s, u"Japanese"_s}}, u"Japanese"_s, false},
        {"list wins over the string",
         {{u"translateTargetCodes"_s, QStringList{u"German"_s}}, {u"translateTarget"_s, u"Korean"_s}},
         u"German"_s,
         false},
        {"already normal", {{u"translateTargetCodes"_s, QStringList{u"Chinese"_s}}}, u"Chinese"_s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the fixture's home for this pass, so that nothing stored by the case before
        // leaks into the next.
        TempHome caseHome;
        const auto state = load(c.stored);
        EXPECT_EQ(state->translateTarget(), c.target);
        if (c.rewritten) {
            // A rewrite updates both keys, the list and the single string, to the same target.
            EXPECT_EQ(defaults().textListValue(u"translateTargetCodes"_s), QStringList{c.target});
            EXPECT_EQ(defaults().textValue(u"translateTarget"_s), c.target);
        } else {
            // Nothing of the target is written: what was stored stays as it was, a stale single string
            // included. (The built-in voice commands are kept at a first start.)
            QVariantMap after = stored();
            after.remove(u"voiceCommands"_s);
            EXPECT_EQ(after, c.stored);
        }
    }
}

// The values 0, 7 and 30 stay as they are. 90 comes down to 30, while 14 and -1 become 0, and only
// these three are written back.
TEST_F(AppStateTest, HistoryRetentionMigration) {
    const QList<std::tuple<qint64, int, bool>> cases = {
        {90, 30, true}, {14, 0, true}, {-1, 0, true}, {0, 0, false}, {7, 7, false}, {30, 30, false},
    };
    for (const auto& [storedDays, days, rewritten] : cases) {
        SCOPED_TRACE(storedDays);
        TempHome caseHome;
        store({{u"historyDays"_s, storedDays}});
        // Attached after the test's own store(), so it sees only what the load writes.
        QSignalSpy writes(&defaults(), &Defaults::changed);
        EXPECT_EQ(AppState(defaults()).historyDays(), days);
        EXPECT_EQ(defaults().integerValue(u"historyDays"_s), days);
        // Looks for this key by name, because the same load also writes the built-in voice
        // commands.
        EXPECT_EQ(writes.contains(QVariantList{u"historyDays"_s}), rewritten);
    }
}

// Three old hotkey names map to a key of their own. Any other name, here "leftShift", gives the
// same key 63 as no hotkey at all.
TEST_F(AppStateTest, DictateShortcutFromTheLegacyHotkey) {
    const QList<std::pair<std::optional<QString>, quint16>> cases = {
        {u"rightOption"_s, 61}, {u"rightCommand"_s, 54}, {u"rightControl"_s, 62},
        {u"leftShift"_s, 63},   {std::nullopt, 63},
    };
    for (const auto& [hotkey, key] : cases) {
        SCOPED_TRACE(hotkey.value_or(u"<none>"_s).toStdString());
        TempHome caseHome;
        if (hotkey) {
            store({{u"hotkey"_s, *hotkey}});
        }
        const auto state = load();
        EXPECT_EQ(state->dictateShortcuts(), QList<Shortcut>{Shortcut{{key}}});
        EXPECT_FALSE(
            defaults().hasStoredValue(u"dictateShortcuts"_s)); // written only when the user changes it
    }
    // A stored list wins over the legacy key.
    TempHome caseHome;
    // Both are stored, and the list gives its two shortcuts while rightOption's key 61 does not
    // appear.
    const auto state = load({{u"hotkey"_s, u"rightOption"_s},
                             {u"dictateShortcuts"_s, QByteArray(R"([{"keys":[59,55]},{"keys":[60]}])")}});
    EXPECT_EQ(state->dictateShortcuts(), (QList<Shortcut>{Shortcut{{59, 55}}, Shortcut{{60}}}));
}

// Each bad value falls back on its own without spoiling its neighbours: `commands`, `micUID` and
// `email` are valid and must still load.
TEST_F(AppStateTest, UnreadableValuesFallBackAndStayStored) {
    // Valid JSON of the wrong shape, with text where a list of keys belongs, so it passes a parser
    // and fails only when the shortcuts are decoded.
    const QByteArray garbage("[{\"keys\":\"Fn\"}]");
    const auto state = load({
        {u"voiceCommands"_s, QByteArray("not json")},
        {u"translateShortcuts"_s, garbage},
        {u"dictateShortcuts"_s, u"[]"_s}, // text, not data
        {u"language"_s, u"klingon"_s},
        {u"appearance"_s, u"neon"_s},
        {u"saveHistory"_s, u"no"_s},
        {u"commands"_s, false},
        {u"speakLanguages"_s, QStringList{u"xx"_s, u"fr"_s}},
        {u"micUID"_s, u"usb-mic-1"_s},
        {u"email"_s, u"a@b.c"_s},
    });
    EXPECT_EQ(state->voiceCommands().size(), 2);
    EXPECT_EQ(state->translateShortcuts(), (QList<Shortcut>{Shortcut{{63, 56}}}));
    EXPECT_EQ(state->dictateShortcuts(), QList<Shortcut>{Shortcut{{63}}});
    EXPECT_EQ(state->language(), AppLanguage::system);
    EXPECT_EQ(state->appearance(), AppState::Appearance::system);
    EXPECT_TRUE(state->saveHistory()); // only a boolean counts
    EXPECT_FALSE(state->commands());
    // The stored list reads as empty as a whole: "fr" does not survive beside the unknown "xx".
    EXPECT_EQ(state->speakLanguages(), QStringList());
    EXPECT_EQ(state->micUID(), u"usb-mic-1"_s);
    EXPECT_EQ(state->email(), u"a@b.c"_s);
    // Nothing of it is rewritten until the user changes it.
    EXPECT_EQ(defaults().dataValue(u"voiceCommands"_s), QByteArray("not json"));
    // The unreadable bytes must remain exactly as stored. Replacing them with the defaults at load
    // would lose what the user had.
    EXPECT_EQ(defaults().dataValue(u"translateShortcuts"_s), garbage);
    EXPECT_EQ(defaults().textValue(u"language"_s), u"klingon"_s);
    EXPECT_EQ(defaults().textValue(u"appearance"_s), u"neon"_s);
}

// The values differ from the defaults, so a setting that was not read at all could not pass by
// chance. The rule is compared with its id.
TEST_F(AppStateTest, StoredValuesLoad) {
    const CommandRule rule{QUuid::createUuid(), {u"ship it"_s}, u"git push"_s, false};
    const auto state = load({
        {u"voiceCommands"_s, *CommandRule::encodeList({rule})},
        {u"language"_s, u"zh-Hant"_s},
        {u"appearance"_s, u"dark"_s},
        {u"speakLanguages"_s, QStringList{u"auto"_s}},
        {u"keepRecordings"_s, true},
        {u"showInDock"_s, false},
        {u"syncHistory"_s, true},
        {u"aiHistory"_s, true},
    });
    EXPECT_EQ(state->voiceCommands(), QList<CommandRule>{rule});
    EXPECT_EQ(state->language(), AppLanguage::zhHant);
    EXPECT_EQ(state->appearance(), AppState::Appearance::dark);
    EXPECT_EQ(state->speakLanguages(), QStringList{u"auto"_s});
    // "auto" gives no hints at all, unlike an empty setting, which falls back to the system's
    // language.
    EXPECT_EQ(state->languageHints(), QStringList());
    EXPECT_TRUE(state->keepRecordings());
    EXPECT_FALSE(state->showInDock());
    EXPECT_TRUE(state->syncHistory());
    EXPECT_TRUE(state->aiHistory());
}

// The test plays both parts. The parent saves values and starts the same test by name in a child
// process, where isChildRun() leads to the reading half.
TEST(AppStateProcess, SavedFalseSurvivesANewProcess) {
    if (isChildRun()) {
        // Same HOME as the parent: no temporary home of its own.
        TestPermissions permissions;
        AppState state(Defaults::standard());
        EXPECT_FALSE(state.saveHistory());
        // False is the opposite of the default, so it must be kept as a real boolean; a value that
        // was lost or stored as another type would read as true.
        EXPECT_EQ(Defaults::standard().type(u"saveHistory"_s), Defaults::Type::Bool);
        EXPECT_EQ(state.historyDays(), 7);
        EXPECT_EQ(state.micUID(), u"mic-2"_s);
        return;
    }
    TempHome home;
    TestPermissions permissions;
    {
        // The inner block ends the state before the child starts, so nothing depends on a state
        // that is still alive.
        AppState state(Defaults::standard());
        state.setSaveHistory(false);
        state.setHistoryDays(7);
        state.setMicUID(u"mic-2"_s);
    }
    // The name must be exactly that of this suite and test, since it selects what the child runs.
    const ChildRun run = runTestInChild(u"AppStateProcess.SavedFalseSurvivesANewProcess"_s);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    // The exit code is not enough: a googletest run whose filter matches no test can also end with
    // 0.
    EXPECT_TRUE(run.output.contains(u"[  PASSED  ] 1 test"_s)) << run.output.toStdString();
}

// Every new value differs from the default. Shortcuts are stored as compact JSON that keeps the
// order of the list and of the keys in each shortcut.
TEST_F(AppStateTest, SettersWriteTheirKeysAtOnce) {
    const auto state = load();
    const CommandRule rule{QUuid::createUuid(), {u"ok"_s}, u"👍"_s, true};
    state->setVoiceCommands({rule});
    state->setTranslateShortcuts({Shortcut{{58, 63}}});
    state->setDictateShortcuts({Shortcut{{61}}, Shortcut{{54}}});
    state->setCommands(false);
    state->setKeepRecordings(true);
    state->setSaveHistory(false);
    state->setLanguage(AppLanguage::ja);
    state->setMicUID(u"mic"_s);
    state->setAppearance(AppState::Appearance::light);
    state->setHistoryDays(30);

    defaults().reload(); // what a new process would read
    EXPECT_EQ(CommandRule::decodeList(defaults().dataValue(u"voiceCommands"_s).value_or(QByteArray())),
              QList<CommandRule>{rule});
    EXPECT_EQ(defaults().dataValue(u"translateShortcuts"_s), QByteArray(R"([{"keys":[58,63]}])"));
    EXPECT_EQ(defaults().dataValue(u"dictateShortcuts"_s), QByteArray(R"([{"keys":[61]},{"keys":[54]}])"));
    EXPECT_EQ(defaults().boolValue(u"commands"_s), false);
    EXPECT_EQ(defaults().boolValue(u"keepRecordings"_s), true);
    EXPECT_EQ(defaults().boolValue(u"saveHistory"_s), false);
    EXPECT_EQ(defaults().textValue(u"language"_s), u"ja"_s);
    EXPECT_EQ(defaults().textValue(u"micUID"_s), u"mic"_s);
    EXPECT_EQ(defaults().textValue(u"appearance"_s), u"light"_s);
    EXPECT_EQ(defaults().integerValue(u"historyDays"_s), 30);

    // Clearing the microphone removes the key instead of storing an empty text, so the next start
    // again reads nullopt.
    state->setMicUID(std::nullopt);
    EXPECT_FALSE(defaults().hasStoredValue(u"micUID"_s));
}

TEST_F(AppStateTest, UnsupportedTargetIsStoredAsEnglish) {
    const auto state = load();
    // Starts from German so that falling back to English is a real change and should be announced
    // once.
    state->setTranslateTarget(u"German"_s);
    EXPECT_EQ(defaults().textListValue(u"translateTargetCodes"_s), QStringList{u"German"_s});
    QSignalSpy published(state.get(), &AppState::translateTargetChanged);
    state->setTranslateTarget(u"Klingon"_s);
    EXPECT_EQ(state->translateTarget(), u"English"_s);
    EXPECT_EQ(published.count(), 1);
    EXPECT_EQ(defaults().textListValue(u"translateTargetCodes"_s), QStringList{u"English"_s});
    EXPECT_EQ(defaults().textValue(u"translateTarget"_s), u"English"_s);
}

TEST_F(AppStateTest, UnchangedDockAndLanguageWriteNothing) {
    const auto state = load();
    // Attached after the load, which writes settings itself. The three calls below set what is
    // already in force.
    QSignalSpy writes(&defaults(), &Defaults::changed);
    state->setShowInDockValue(true);
    state->setShowInDock(true);
    state->setLanguage(AppLanguage::system);
    EXPECT_EQ(writes.count(), 0);
    // A real change still gets through, so the silence above is not caused by a setter that never
    // writes.
    state->setShowInDock(false);
    EXPECT_EQ(defaults().boolValue(u"showInDock"_s), false);
    EXPECT_FALSE(state->showInDock());
}

TEST_F(AppStateTest, TurningTheDockIconOnBringsTheWindowsForward) {
    // The icon must start out hidden, because setting the value already in force does nothing.
    store({{u"showInDock"_s, false}});
    const auto state = load();
    QWindow window;
    window.show();
    QWindow other; // focus goes to it and, once it closes, nowhere: the application is in the background
    other.show();
    // Showing and closing windows moves the focus through events, so they are processed before the
    // focus is checked.
    QCoreApplication::processEvents();
    other.close();
    QCoreApplication::processEvents();
    // A precondition: if a window still had the focus, the last check could pass without the
    // setter doing anything.
    ASSERT_EQ(QGuiApplication::focusWindow(), nullptr);

    state->setShowInDock(true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(state->showInDock());
    EXPECT_EQ(defaults().boolValue(u"showInDock"_s), true);
    EXPECT_EQ(QGuiApplication::focusWindow(), &window);
}

// "de-AT" is cut down to "de". With "nl-NL" before "fr" the hint is "en", so a later system
// language is not tried when the first is unsupported. An unknown setting such as "xx" counts as
// no setting and gives way to the system's language.
TEST_F(AppStateTest, LanguageHintsFollowTheSpokenLanguage) {
    const auto state = load();
    QSignalSpy hints(state.get(), &AppState::languageHintsChanged);
    const QList<std::tuple<QStringList, QStringList, QStringList>> cases = {
        // setting, system's preferred languages, hints
        {{u"auto"_s}, {u"de-AT"_s}, {}},
        {{u"fr"_s}, {u"de-AT"_s}, {u"fr"_s}},
        {{}, {u"de-AT"_s}, {u"de"_s}},
        {{}, {u"nl-NL"_s, u"fr"_s}, {u"en"_s}},
        {{}, {}, {u"en"_s}},
        {{u"xx"_s}, {u"ja-JP"_s}, {u"ja"_s}},
    };
    for (const auto& [setting, preferred, expected] : cases) {
        // Comes before the setter, because that call is what works out and announces the hints.
        locale.setPreferredLanguages(preferred);
        hints.clear();
        state->setSpeakLanguages(setting);
        // One signal per call, also when the hints stay the same: the fourth and the fifth case
        // both give "en" for an empty setting.
        ASSERT_EQ(hints.count(), 1);
        EXPECT_EQ(hints.first().first().toStringList(), expected) << setting.join(u',').toStdString();
        // The setting is stored as given, even when the hints ignore it.
        EXPECT_EQ(defaults().textListValue(u"speakLanguages"_s), setting);
    }
}

// All signals and writes go into one list, so their order can be checked and not only their
// number. The value is stored before a listener hears of it, so whoever reads the store then finds
// the new one. Turning on aiHistory resets the learning before the settings are applied, changing
// the days announces only the retention, and saveHistory is written without any of the three
// signals.
TEST_F(AppStateTest, HistorySettersTellTheHistoryAndLearningStores) {
    const auto state = load();
    QStringList told;
    QObject::connect(state.get(), &AppState::historySettingsChanged, [&] { told << u"apply settings"_s; });
    QObject::connect(state.get(), &AppState::historyRetentionChanged, [&] { told << u"apply retention"_s; });
    QObject::connect(state.get(), &AppState::styleLearningReset, [&] { told << u"reset learning"_s; });
    // The state is the context object, so this connection to the shared settings ends with it and
    // cannot reach the local list in a later test.
    QObject::connect(&defaults(), &Defaults::changed, state.get(),
                     [&](const QString& key) { told << u"write "_s + key; });

    state->setSyncHistory(true);
    state->setAiHistory(true);
    state->setHistoryDays(7);
    state->setSaveHistory(false);
    EXPECT_EQ(told, (QStringList{u"write syncHistory"_s, u"apply settings"_s, u"write aiHistory"_s,
                                 u"reset learning"_s, u"apply settings"_s, u"write historyDays"_s,
                                 u"apply retention"_s, u"write saveHistory"_s}));
}

TEST_F(AppStateTest, AppearanceSetsTheApplicationPalette) {
    const auto state = load();
    state->setAppearance(AppState::Appearance::dark);
    EXPECT_TRUE(AppearanceService::shared().isDark());
    // Lightness runs from 0 to 255. The limits leave room for the exact colours and ask only for
    // dark behind light text.
    EXPECT_LT(QGuiApplication::palette().color(QPalette::Window).lightness(), 100);
    EXPECT_GT(QGuiApplication::palette().color(QPalette::WindowText).lightness(), 200);
    state->setAppearance(AppState::Appearance::light);
    EXPECT_FALSE(AppearanceService::shared().isDark());
    EXPECT_GT(QGuiApplication::palette().color(QPalette::Window).lightness(), 200);
    // No portal answers on the test bus: "system" draws light.
    state->setAppearance(AppState::Appearance::system);
    // The choice stays "system" although the colours are those of light, so the two cannot be
    // mixed up here.
    EXPECT_EQ(AppearanceService::shared().choice(), AppearanceService::Choice::system);
    EXPECT_FALSE(AppearanceService::shared().isDark());
    EXPECT_GT(QGuiApplication::palette().color(QPalette::Window).lightness(), 200);
}

// Reading the permissions again without a change is silent. When both are withdrawn at once there
// is one trust signal, for accessibility alone, and a further refresh does not repeat it.
TEST_F(AppStateTest, PermissionsRefreshAndTheShortcutMonitorHearsOnlyTrustChanges) {
    permissions.microphone = true;
    permissions.accessibility = true;
    const auto state = load();
    EXPECT_TRUE(state->micOK());
    EXPECT_TRUE(state->axOK());
    QSignalSpy trust(state.get(), &AppState::accessibilityTrustChanged);
    state->refreshPermissions();
    EXPECT_EQ(trust.count(), 0);
    permissions.accessibility = false;
    permissions.microphone = false;
    state->refreshPermissions();
    EXPECT_EQ(trust.count(), 1);
    EXPECT_FALSE(state->axOK());
    EXPECT_FALSE(state->micOK());
    state->refreshPermissions();
    EXPECT_EQ(trust.count(), 1);
}

// The application reads the permissions once its tray icon is up: until then they read as refused, the
// first reading announces no trust change, and only the state made next defers.
TEST_F(AppStateTest, DeferredPermissionsAreReadOnceWithoutATrustChange) {
    permissions.microphone = true;
    permissions.accessibility = true;
    // Has to come before the load, as the constructor decides whether to read the permissions.
    AppState::deferPermissionsRead();
    const auto state = load();
    EXPECT_FALSE(state->micOK());
    EXPECT_FALSE(state->axOK());
    QSignalSpy trust(state.get(), &AppState::accessibilityTrustChanged);
    QSignalSpy ax(state.get(), &AppState::axOKChanged);
    state->readDeferredPermissions();
    EXPECT_TRUE(state->micOK());
    EXPECT_TRUE(state->axOK());
    // The change from refused to granted is still published once through axOKChanged, so a view
    // can update, while the trust signal stays silent.
    EXPECT_EQ(ax.count(), 1);
    EXPECT_EQ(trust.count(), 0);
    permissions.accessibility = false;
    state->readDeferredPermissions(); // read already: a change now is the next refresh's
    EXPECT_TRUE(state->axOK());
    state->refreshPermissions();
    EXPECT_EQ(trust.count(), 1);

    // The first state has used up the deferral, so this one reads the withdrawn permission in its
    // constructor.
    EXPECT_FALSE(load()->axOK()); // not deferred: read when made
    permissions.accessibility = true;
    EXPECT_TRUE(load()->axOK());
}

// The getter reports whether the registration exists, not what was last asked for. That is why it
// still reads false after a failed attempt to turn it on.
TEST_F(AppStateTest, LaunchAtLoginShowsTheRealStateAndLogsFailures) {
    const auto state = load();
    EXPECT_FALSE(state->launchAtLogin());
    state->setLaunchAtLogin(true);
    EXPECT_TRUE(state->launchAtLogin());
    state->setLaunchAtLogin(false);
    EXPECT_FALSE(state->launchAtLogin());

    // A file where the autostart folder belongs makes registration fail.
    ASSERT_TRUE(QDir(home.file(u".config/autostart"_s)).removeRecursively());
    QFile blocker(home.file(u".config/autostart"_s));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    state->setLaunchAtLogin(true);
    EXPECT_FALSE(state->launchAtLogin());
    SupportDiagnostics::flush();
    const QByteArray log = AtomicFile::read(SupportDiagnostics::logFileURL()).value_or(QByteArray());
    // Matches only the fixed start of the message, as the cause that follows it depends on the
    // system.
    EXPECT_TRUE(log.contains(R"("message":"launch at login error: )")) << log.constData();
}

// The state keeps its own copy of the email. A change in the store is not seen until
// refreshAccount() reads it again, and a removed key then reads as an empty text.
TEST_F(AppStateTest, RefreshAccountRereadsTheEmail) {
    const auto state = load();
    QSignalSpy published(state.get(), &AppState::emailChanged);
    defaults().set(u"email"_s, u"ann@example.com"_s);
    EXPECT_EQ(state->email(), QString());
    state->refreshAccount();
    EXPECT_EQ(state->email(), u"ann@example.com"_s);
    EXPECT_EQ(published.count(), 1);
    defaults().remove(u"email"_s);
    state->refreshAccount();
    EXPECT_EQ(state->email(), QString());
}

// The names are compared with their case, so "History" is no tab, and an unknown or empty name
// gives nullopt instead of a default. Falling back is left to the caller, as the load does for
// "neon".
TEST(AppStateValues, RawValuesAreTheCaseNames) {
    EXPECT_EQ(AppState::tabFromRawValue(u"history"_s), AppState::Tab::history);
    EXPECT_EQ(AppState::tabFromRawValue(u"History"_s), std::nullopt);
    EXPECT_EQ(AppState::rawValue(AppState::Tab::dictionary), u"dictionary"_s);
    EXPECT_EQ(AppState::appearanceFromRawValue(u"dark"_s), AppState::Appearance::dark);
    EXPECT_EQ(AppState::appearanceFromRawValue(u""_s), std::nullopt);
    EXPECT_EQ(AppState::rawValue(AppState::Appearance::light), u"light"_s);
}

/*
 * Keeps the user's settings in memory and writes them through to the defaults. Construction reads
 * and migrates the stored values; after that a typical setter goes through publish, which updates
 * the field and emits its changed signal only on a difference, then writes the key and last emits
 * the signals other components act on. Permissions and the login item are not stored but read from
 * the platform, either at construction or later when the reading was deferred. Signing out runs
 * the backend's part first, if one is set, then clears the e-mail and runs the registered hooks.
 */
#include "core/AppState.h"

#include "base/LogRedaction.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "core/AppearanceService.h"
#include "core/SpeechLanguages.h"
#include "core/TranslationTargets.h"
#include "platform/Defaults.h"
#include "platform/LoginItem.h"
#include "platform/Permissions.h"
#include "platform/SystemLocale.h"

#include <QGuiApplication>
#include <QPointer>
#include <QWindow>

#include <atomic>

using namespace Qt::Literals::StringLiterals;

namespace {

// Set by AppState::deferPermissionsRead for the next state made (the shared one).
std::atomic<bool> permissionsReadDeferred{false};

namespace Key {
// These strings name values already saved by installations: changing one makes load miss what was
// stored under the old name. Here email and hotkey are only read, while the other keys are also
// written.
const QString voiceCommands = u"voiceCommands"_s;
const QString translateShortcuts = u"translateShortcuts"_s;
const QString translateTarget = u"translateTarget"_s;
const QString translateTargetCodes = u"translateTargetCodes"_s;
const QString commands = u"commands"_s;
const QString keepRecordings = u"keepRecordings"_s;
const QString dictateShortcuts = u"dictateShortcuts"_s;
const QString showInDock = u"showInDock"_s;
const QString language = u"language"_s;
const QString speakLanguages = u"speakLanguages"_s;
const QString micUID = u"micUID"_s;
const QString appearance = u"appearance"_s;
const QString saveHistory = u"saveHistory"_s;
const QString syncHistory = u"syncHistory"_s;
const QString aiHistory = u"aiHistory"_s;
const QString historyDays = u"historyDays"_s;
const QString email = u"email"_s;
const QString hotkey = u"hotkey"_s;
} // namespace Key

// Fn and left Shift: the translate chord a new installation starts with.
const Shortcut defaultTranslateChord{{63, 56}};

// The dictate key of installations from before shortcut lists: a single key named under "hotkey".
Shortcut legacyDictateShortcut(const std::optional<QString>& hotkey) {
    if (hotkey == u"rightOption"_s) {
        return {{61}};
    }
    if (hotkey == u"rightCommand"_s) {
        return {{54}};
    }
    if (hotkey == u"rightControl"_s) {
        return {{62}};
    }
    // A missing or unknown name ends here too, so load gets a usable shortcut in each case.
    return {{63}}; // Fn
}

// Retention is forever (0), a week or a month; the 90 days of older versions become a month.
qint64 supportedHistoryDays(qint64 days) {
    if (days == 90) {
        return 30;
    }
    // A number outside the three choices becomes 0, so a stored 45 keeps the history forever
    // instead of dropping entries the user did not ask to lose.
    return days == 0 || days == 7 || days == 30 ? days : 0;
}

} // namespace

std::optional<AppState::Tab> AppState::tabFromRawValue(const QString& raw) {
    // Searching through rawValue keeps both directions in step. A new case has to be added to this
    // list as well as to the switch, or its text gives nothing.
    for (Tab tab : {Tab::home, Tab::history, Tab::dictionary}) {
        if (rawValue(tab) == raw) {
            return tab;
        }
    }
    return std::nullopt;
}

QString AppState::rawValue(Tab tab) {
    switch (tab) {
    case Tab::home:
        return u"home"_s;
    case Tab::history:
        return u"history"_s;
    case Tab::dictionary:
        return u"dictionary"_s;
    }
    return {};
}

std::optional<AppState::Appearance> AppState::appearanceFromRawValue(const QString& raw) {
    // As with the tabs, a case left out of this list could be written by setAppearance but would
    // be read back as the system choice.
    for (Appearance appearance : {Appearance::system, Appearance::light, Appearance::dark}) {
        if (rawValue(appearance) == raw) {
            return appearance;
        }
    }
    return std::nullopt;
}

QString AppState::rawValue(Appearance appearance) {
    switch (appearance) {
    case Appearance::system:
        return u"system"_s;
    case Appearance::light:
        return u"light"_s;
    case Appearance::dark:
        return u"dark"_s;
    }
    return {};
}

AppState& AppState::shared() {
    // Made with new and not deleted, so the state outlives static destruction at exit and its
    // destructor does not run then.
    static AppState* state = new AppState(Defaults::standard());
    return *state;
}

AppState::AppState(Defaults& defaults, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults) {
    load();
}

AppState::~AppState() = default;

template <typename T>
void AppState::publish(T& field, const T& value, void (AppState::*changed)()) {
    VELMORA_ASSERT_MAIN_THREAD();
    // An equal value emits nothing, which stops two-way bindings from looping. The setters that
    // call this still write their key afterwards unless they return early themselves.
    if (field == value) {
        return;
    }
    // Assigned before the signal, so a slot that calls the getter sees the new value. The key is
    // not yet written at this point.
    field = value;
    Q_EMIT(this->*changed)();
}

// Values read here are set without the setters' side effects; only the keys that migrate are written.
void AppState::load() {
    Defaults& d = m_defaults;
    // Registered ahead of the reads below: commands and showInDock are registered as true, while
    // their fallbacks further down are false.
    d.registerDefaults({
        {Key::commands, true},
        {Key::keepRecordings, false},
        {Key::showInDock, true},
        {Key::appearance, u"system"_s},
        {Key::historyDays, qint64(0)},
        {Key::language, u"system"_s},
    });

    // Missing or unknown text both end as the system choice.
    m_language =
        AppLanguage::init(d.textValue(Key::language).value_or(QString())).value_or(AppLanguage::system);
    for (const QString& obsolete : {u"caption"_s, u"autoCleanup"_s, u"autoCleanupMigrated226"_s}) {
        d.remove(obsolete);
    }

    const auto storedRules = d.dataValue(Key::voiceCommands);
    // The built-in rules stand in both when nothing is stored and when the stored data does not
    // decode. In the second case the key has a stored value, so the block below leaves it as it
    // is.
    m_voiceCommands = (storedRules ? CommandRule::decodeList(*storedRules) : std::nullopt)
                          .value_or(CommandRule::builtInRules());
    if (!d.hasStoredValue(Key::voiceCommands)) {
        // The built-in rules get new ids each time they are made: stored once, they stay the same rules at
        // the next start instead of reading as a change of the user's (which the settings profile would
        // send to the other devices at every start).
        writeList(Key::voiceCommands, CommandRule::encodeList(m_voiceCommands));
    }
    const auto storedTranslate = d.dataValue(Key::translateShortcuts);
    m_translateShortcuts = (storedTranslate ? Shortcut::decodeList(*storedTranslate) : std::nullopt)
                               .value_or(QList<Shortcut>{defaultTranslateChord});

    std::optional<QStringList> targets = d.textListValue(Key::translateTargetCodes);
    // The older key held one target; it is consulted only when the list is absent.
    if (!targets) {
        if (const auto single = d.textValue(Key::translateTarget)) {
            targets = QStringList{*single};
        }
    }
    m_translateTarget = supportedTranslateTarget(targets);
    // An absent list also differs from the one-element list, so a first start writes both keys. A
    // list of several targets is cut down to the one supported target here, and the next load
    // finds it equal and writes nothing.
    if (targets != QStringList{m_translateTarget}) {
        d.set(Key::translateTargetCodes, QStringList{m_translateTarget});
        d.set(Key::translateTarget, m_translateTarget);
    }

    m_speakLanguages =
        SpeechLanguages::validated(d.textListValue(Key::speakLanguages).value_or(QStringList()));
    m_commands = d.boolValue(Key::commands).value_or(false);
    d.remove(u"onlyMyVoice"_s);
    m_keepRecordings = d.boolValue(Key::keepRecordings).value_or(false);
    d.remove(u"mode"_s);
    m_showInDock = d.boolValue(Key::showInDock).value_or(false);
    m_micUID = d.textValue(Key::micUID);
    m_appearance =
        appearanceFromRawValue(d.textValue(Key::appearance).value_or(QString())).value_or(Appearance::system);
    // This key has no registered default, so the fallback decides: history is saved unless the
    // user turned it off, while syncing and learning stay off until turned on.
    m_saveHistory = d.boolValue(Key::saveHistory).value_or(true);
    m_syncHistory = d.boolValue(Key::syncHistory).value_or(false);
    m_aiHistory = d.boolValue(Key::aiHistory).value_or(false);

    const qint64 storedDays = d.integerValue(Key::historyDays).value_or(0);
    const qint64 days = supportedHistoryDays(storedDays);
    m_historyDays = int(days);
    // Written back only when the mapping changed the number: 90 is replaced by 30 once, while a
    // stored 7 is left alone.
    if (days != storedDays) {
        d.set(Key::historyDays, days);
    }

    const auto storedDictate = d.dataValue(Key::dictateShortcuts);
    // The old single key matters only while no readable list is stored. The result is not written
    // here, so it is derived again at each start until the list is saved.
    m_dictateShortcuts = (storedDictate ? Shortcut::decodeList(*storedDictate) : std::nullopt)
                             .value_or(QList<Shortcut>{legacyDictateShortcut(d.textValue(Key::hotkey))});
    m_email = d.textValue(Key::email).value_or(QString());

    // The exchange clears the flag, so the deferral holds for one state only; a state made later
    // reads its permissions in the constructor.
    if (permissionsReadDeferred.exchange(false)) {
        m_permissionsPending = true;
    } else {
        refreshPermissions();
    }
}

void AppState::writeList(const QString& key, const std::optional<QByteArray>& data) {
    VELMORA_ASSERT_MAIN_THREAD();
    // No data means the list could not be encoded. Removing the key makes the next load fall back
    // to its default instead of reading an outdated list.
    if (data) {
        m_defaults.set(key, *data);
    } else {
        m_defaults.remove(key);
    }
}

void AppState::setVoiceCommands(const QList<CommandRule>& rules) {
    // Publishing comes first because the line below encodes the field, not the argument.
    publish(m_voiceCommands, rules, &AppState::voiceCommandsChanged);
    writeList(Key::voiceCommands, CommandRule::encodeList(m_voiceCommands));
}

void AppState::setTranslateShortcuts(const QList<Shortcut>& shortcuts) {
    publish(m_translateShortcuts, shortcuts, &AppState::translateShortcutsChanged);
    saveTranslateShortcuts();
}

void AppState::setDictateShortcuts(const QList<Shortcut>& shortcuts) {
    publish(m_dictateShortcuts, shortcuts, &AppState::dictateShortcutsChanged);
    saveDictateShortcuts();
}

void AppState::saveTranslateShortcuts() {
    writeList(Key::translateShortcuts, Shortcut::encodeList(m_translateShortcuts));
}

void AppState::saveDictateShortcuts() {
    writeList(Key::dictateShortcuts, Shortcut::encodeList(m_dictateShortcuts));
}

void AppState::setTranslateTarget(const QString& target) {
    // Mapped before the comparison in publish, so a name that maps to the current target emits no
    // change.
    const QString supported = supportedTranslateTarget(QStringList{target});
    publish(m_translateTarget, supported, &AppState::translateTargetChanged);
    // Both keys are kept equal: load prefers the list and reads the single one only when the list
    // is missing.
    m_defaults.set(Key::translateTargetCodes, QStringList{supported});
    m_defaults.set(Key::translateTarget, supported);
}

void AppState::setCommands(bool on) {
    publish(m_commands, on, &AppState::commandsChanged);
    m_defaults.set(Key::commands, on);
}

void AppState::setKeepRecordings(bool on) {
    publish(m_keepRecordings, on, &AppState::keepRecordingsChanged);
    m_defaults.set(Key::keepRecordings, on);
}

void AppState::setShowInDockValue(bool on) {
    // Checked here as well as in publish, because publish alone would skip the signal but not the
    // write.
    if (on == m_showInDock) {
        return;
    }
    publish(m_showInDock, on, &AppState::showInDockChanged);
    m_defaults.set(Key::showInDock, on);
}

void AppState::setLanguage(AppLanguage language) {
    if (language == m_language) {
        return;
    }
    // Set directly and not through publish, which would emit before the key is written.
    m_language = language;
    // Stored first: the views rebuilt on the signal read the interface language from the setting.
    m_defaults.set(Key::language, language.rawValue());
    Q_EMIT languageChanged();
}

void AppState::setSpeakLanguages(const QStringList& codes) {
    // The field has to hold the new codes before languageHints is called below, since the hints
    // are computed from it. The hints signal goes out even when the codes are the same.
    publish(m_speakLanguages, codes, &AppState::speakLanguagesChanged);
    m_defaults.set(Key::speakLanguages, codes);
    Q_EMIT languageHintsChanged(languageHints());
}

void AppState::setMicUID(const std::optional<QString>& uid) {
    publish(m_micUID, uid, &AppState::micUIDChanged);
    if (uid) {
        m_defaults.set(Key::micUID, *uid);
    } else {
        // An absent key is how load recognises the system's default input, so no empty text is
        // stored for it.
        m_defaults.remove(Key::micUID);
    }
}

void AppState::setAppearance(Appearance appearance) {
    publish(m_appearance, appearance, &AppState::appearanceChanged);
    m_defaults.set(Key::appearance, rawValue(appearance));
    // Comes after publish because it reads the field. It runs for an unchanged choice too, which
    // applies the palette again.
    applyAppearance();
}

void AppState::setSaveHistory(bool on) {
    publish(m_saveHistory, on, &AppState::saveHistoryChanged);
    m_defaults.set(Key::saveHistory, on);
}

void AppState::setSyncHistory(bool on) {
    publish(m_syncHistory, on, &AppState::syncHistoryChanged);
    m_defaults.set(Key::syncHistory, on);
    // Emitted on each call, also when the value is the same, so listeners must cope with a repeat.
    Q_EMIT historySettingsChanged();
}

void AppState::setAiHistory(bool on) {
    publish(m_aiHistory, on, &AppState::aiHistoryChanged);
    m_defaults.set(Key::aiHistory, on);
    // The reset goes out before the history settings signal, so directly connected listeners drop
    // their learning work before the new setting is announced.
    Q_EMIT styleLearningReset();
    Q_EMIT historySettingsChanged();
}

void AppState::setHistoryDays(int days) {
    publish(m_historyDays, days, &AppState::historyDaysChanged);
    // Stored as given; load is where a number is mapped to 0, 7 or 30.
    m_defaults.set(Key::historyDays, qint64(days));
    Q_EMIT historyRetentionChanged();
}

void AppState::setEmail(const QString& email) {
    publish(m_email, email, &AppState::emailChanged);
}

void AppState::setMicOK(bool ok) {
    publish(m_micOK, ok, &AppState::micOKChanged);
}

void AppState::setAxOK(bool ok) {
    publish(m_axOK, ok, &AppState::axOKChanged);
}

void AppState::setTab(Tab tab) {
    publish(m_tab, tab, &AppState::tabChanged);
}

void AppState::setSettingsSection(const QString& section) {
    publish(m_settingsSection, section, &AppState::settingsSectionChanged);
}

void AppState::setShowInDock(bool on) {
    // The setter below has its own check, but this one also keeps the windows from being raised
    // when the setting was already on.
    if (on == m_showInDock) {
        return;
    }
    setShowInDockValue(on);
    // The cast gives null without an application object or with a plain QCoreApplication, so runs
    // without a user interface skip the window work.
    if (on && qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // Bring the application forward: every visible window up, the focused one (else the last) active.
        QWindow* active = nullptr;
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            if (window->isVisible()) {
                window->raise();
                active = window;
            }
        }
        // Overrides the last raised window, so the keyboard focus does not jump to another one of
        // the application's windows. Without a focused or visible window, active stays null and
        // nothing is activated.
        if (QGuiApplication::focusWindow()) {
            active = QGuiApplication::focusWindow();
        }
        if (active) {
            active->requestActivate();
        }
    }
}

void AppState::deferPermissionsRead() {
    permissionsReadDeferred = true;
}

void AppState::readDeferredPermissions() {
    // Clears the mark while testing it, so a second call does nothing. It is also clear when
    // refreshPermissions ran first, as that reading replaces this one.
    if (!std::exchange(m_permissionsPending, false)) {
        return;
    }
    const Permissions& permissions = Permissions::current();
    setMicOK(permissions.microphoneAuthorized());
    // May emit axOKChanged for the views, but accessibilityTrustChanged is left out on purpose
    // here, unlike in refreshPermissions.
    setAxOK(permissions.accessibilityTrusted());
    publish(m_launchAtLogin, LoginItem::current().isEnabled(), &AppState::launchAtLoginChanged);
}

void AppState::refreshPermissions() {
    // A full reading makes the deferred one needless.
    m_permissionsPending = false;
    const Permissions& permissions = Permissions::current();
    setMicOK(permissions.microphoneAuthorized());
    const bool trusted = permissions.accessibilityTrusted();
    // Compared before setAxOK, which overwrites the old value; afterwards the two would be equal
    // each time. The signal follows the setter, so its listeners find axOK up to date.
    const bool trustChanged = trusted != m_axOK;
    setAxOK(trusted);
    if (trustChanged) {
        Q_EMIT accessibilityTrustChanged();
    }
    publish(m_launchAtLogin, LoginItem::current().isEnabled(), &AppState::launchAtLoginChanged);
}

void AppState::refreshAccount() {
    setEmail(m_defaults.textValue(Key::email).value_or(QString()));
}

void AppState::setLaunchAtLogin(bool on) {
    LoginItem& item = LoginItem::current();
    if (const auto error = item.setEnabled(on)) {
        SupportDiagnostics::log(u"diagnostic"_s,
                                {{u"message"_s, redactForLog(u"launch at login error: "_s + *error)}});
    }
    // Asks the login item again instead of trusting the requested value: when turning it on fails
    // and the item is still off, the property stays false.
    publish(m_launchAtLogin, item.isEnabled(), &AppState::launchAtLoginChanged);
}

void AppState::signOut(std::function<void()> done) {
    VELMORA_ASSERT_MAIN_THREAD();
    // Shared by both paths below, so the reset comes before the caller's callback with or without
    // a backend.
    auto reset = [this, done = std::move(done)] {
        resetAfterSignOut();
        if (done) {
            done();
        }
    };
    // On this path the reset and the callback have both run by the time signOut returns.
    if (!backendSignOut) {
        reset();
        return;
    }
    // The backend may finish after this object is gone. The guard then skips the reset, which uses
    // the raw pointer, and the caller's callback with it.
    QPointer<AppState> self(this);
    backendSignOut([self, reset = std::move(reset)] {
        if (self) {
            reset();
        }
    });
}

void AppState::resetAfterSignOut() {
    VELMORA_ASSERT_MAIN_THREAD();
    // Clears only the published value; the stored key is not touched here, and refreshAccount
    // would read it again. It comes before the hooks so that they already see the signed-out
    // state.
    setEmail(QString());
    m_afterSignOutReset.run();
}

void AppState::applyAppearance() {
    AppearanceService::Choice choice = AppearanceService::Choice::system;
    // Loading sets the field without calling this, so a stored choice shows only once this has
    // been called after start.
    switch (m_appearance) {
    case Appearance::system:
        choice = AppearanceService::Choice::system;
        break;
    case Appearance::light:
        choice = AppearanceService::Choice::light;
        break;
    case Appearance::dark:
        choice = AppearanceService::Choice::dark;
        break;
    }
    AppearanceService::shared().setChoice(choice);
}

QStringList AppState::languageHints() const {
    // Worked out on each call, so a change in the system's preferred languages is picked up the
    // next time the hints are read.
    return SpeechLanguages::hint(
        SpeechLanguages::selected(m_speakLanguages, SystemLocale::current().preferredLanguages()));
}

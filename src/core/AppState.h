#pragma once

#include "base/HookList.h"
#include "core/AppLanguage.h"
#include "core/CommandRule.h"
#include "core/Shortcut.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class Defaults;

// The user's settings and a little application state, for every window, page and the dictation round. Each
// persisted property lives under a key of the standard user defaults; its setter writes the key at once, so
// the defaults always hold the current value, and some setters tell other components (signals below).
// Main thread only.
class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<CommandRule> voiceCommands READ voiceCommands WRITE setVoiceCommands NOTIFY
                   voiceCommandsChanged)
    Q_PROPERTY(QList<Shortcut> translateShortcuts READ translateShortcuts WRITE setTranslateShortcuts NOTIFY
                   translateShortcutsChanged)
    Q_PROPERTY(
        QString translateTarget READ translateTarget WRITE setTranslateTarget NOTIFY translateTargetChanged)
    Q_PROPERTY(bool commands READ commands WRITE setCommands NOTIFY commandsChanged)
    Q_PROPERTY(bool keepRecordings READ keepRecordings WRITE setKeepRecordings NOTIFY keepRecordingsChanged)
    Q_PROPERTY(QList<Shortcut> dictateShortcuts READ dictateShortcuts WRITE setDictateShortcuts NOTIFY
                   dictateShortcutsChanged)
    Q_PROPERTY(bool showInDock READ showInDock WRITE setShowInDockValue NOTIFY showInDockChanged)
    Q_PROPERTY(
        QStringList speakLanguages READ speakLanguages WRITE setSpeakLanguages NOTIFY speakLanguagesChanged)
    Q_PROPERTY(Appearance appearance READ appearance WRITE setAppearance NOTIFY appearanceChanged)
    Q_PROPERTY(bool saveHistory READ saveHistory WRITE setSaveHistory NOTIFY saveHistoryChanged)
    Q_PROPERTY(bool syncHistory READ syncHistory WRITE setSyncHistory NOTIFY syncHistoryChanged)
    Q_PROPERTY(bool aiHistory READ aiHistory WRITE setAiHistory NOTIFY aiHistoryChanged)
    Q_PROPERTY(int historyDays READ historyDays WRITE setHistoryDays NOTIFY historyDaysChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(bool micOK READ micOK WRITE setMicOK NOTIFY micOKChanged)
    Q_PROPERTY(bool axOK READ axOK WRITE setAxOK NOTIFY axOKChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(Tab tab READ tab WRITE setTab NOTIFY tabChanged)
    Q_PROPERTY(
        QString settingsSection READ settingsSection WRITE setSettingsSection NOTIFY settingsSectionChanged)

public:
    // Raw values are the case names.
    enum class Tab { home, history, dictionary };
    Q_ENUM(Tab)
    enum class Appearance { system, light, dark };
    Q_ENUM(Appearance)

    static std::optional<Tab> tabFromRawValue(const QString& raw);
    static QString rawValue(Tab tab);
    static std::optional<Appearance> appearanceFromRawValue(const QString& raw);
    static QString rawValue(Appearance appearance);

    // The one store of the process, over the standard defaults; created (and loaded) on first use.
    static AppState& shared();

    // Loads from `defaults`: registers the defaults, runs the migrations and reads every setting. Tests make
    // their own over a temporary home.
    explicit AppState(Defaults& defaults, QObject* parent = nullptr);
    ~AppState() override;

    QList<CommandRule> voiceCommands() const { return m_voiceCommands; }
    QList<Shortcut> translateShortcuts() const { return m_translateShortcuts; }
    QString translateTarget() const { return m_translateTarget; }
    bool commands() const { return m_commands; }
    bool keepRecordings() const { return m_keepRecordings; }
    QList<Shortcut> dictateShortcuts() const { return m_dictateShortcuts; }
    bool showInDock() const { return m_showInDock; }
    AppLanguage language() const { return m_language; }
    QStringList speakLanguages() const { return m_speakLanguages; }
    std::optional<QString> micUID() const { return m_micUID; }
    Appearance appearance() const { return m_appearance; }
    bool saveHistory() const { return m_saveHistory; }
    bool syncHistory() const { return m_syncHistory; }
    bool aiHistory() const { return m_aiHistory; }
    int historyDays() const { return m_historyDays; }
    QString email() const { return m_email; }
    bool micOK() const { return m_micOK; }
    bool axOK() const { return m_axOK; }
    bool launchAtLogin() const { return m_launchAtLogin; }
    Tab tab() const { return m_tab; }
    QString settingsSection() const { return m_settingsSection; }

    // Persisted settings: each writes its key at once.
    void setVoiceCommands(const QList<CommandRule>& rules);
    void setTranslateShortcuts(const QList<Shortcut>& shortcuts);
    void setDictateShortcuts(const QList<Shortcut>& shortcuts);
    // An unsupported target name is stored as the supported target it maps to ("English").
    void setTranslateTarget(const QString& target);
    void setCommands(bool on);
    void setKeepRecordings(bool on);
    // Writes only a real change. Linux has no Dock and no activation policy: the value is kept (and synced
    // with the account's other devices) but changes nothing visible here.
    void setShowInDockValue(bool on);
    void setLanguage(AppLanguage language); // writes only a real change
    void setSpeakLanguages(const QStringList& codes);
    void setMicUID(const std::optional<QString>& uid); // absent: the system's default input
    void setAppearance(Appearance appearance);
    void setSaveHistory(bool on);
    void setSyncHistory(bool on);
    void setAiHistory(bool on);
    void setHistoryDays(int days);
    // Not persisted here: "email" is written by sign-in; these only publish.
    void setEmail(const QString& email);
    void setMicOK(bool ok);
    void setAxOK(bool ok);
    void setTab(Tab tab);
    void setSettingsSection(const QString& section);

    // Store the shortcut lists again (an empty key when they cannot be encoded).
    void saveDictateShortcuts();
    void saveTranslateShortcuts();

    // The settings toggle: nothing when unchanged; turning it on also brings the application's windows to
    // the front.
    void setShowInDock(bool on);
    // Re-reads the microphone and accessibility permissions and the login item.
    void refreshPermissions();
    // Called before the shared state is first obtained, its permissions are not read when it is made but by
    // `readDeferredPermissions`: asking for accessibility trust is a round trip to the accessibility bus,
    // which the application makes once its tray icon is up. Until then `micOK` and `axOK` are false.
    static void deferPermissionsRead();
    // The first reading of deferred permissions, as if made with the state: no trust change is announced (a
    // change is one from a value someone has heard). Nothing when they were read already.
    void readDeferredPermissions();
    // Re-reads "email" from the defaults (sign-in writes it there).
    void refreshAccount();
    // Registers or unregisters the login item; a failure is logged and `launchAtLogin` shows the real state.
    void setLaunchAtLogin(bool on);
    // Hands `appearance` to the appearance service, which puts the light or dark palette on the application
    // (for "system" the desktop's scheme).
    void applyAppearance();

    // Signing out from the account page: the backend's sign-out (local sign-out, then the logout request),
    // then resetAfterSignOut on the main thread, then `done`. Never fails. Main thread.
    void signOut(std::function<void()> done = {});
    // Leaves the signed-in state visibly: the e-mail goes, then the afterSignOutReset hooks run (the main
    // window closes and the onboarding opens at its sign-in step). Main thread.
    void resetAfterSignOut();

    // Set by the composition root: runs the backend's sign-out and calls its argument on the main thread
    // when it has finished. Without it signOut only resets.
    std::function<void(std::function<void()> finished)> backendSignOut;
    // What the windows above the settings store do on the reset, in registration order.
    HookList<>& afterSignOutReset() { return m_afterSignOutReset; }

    // The recognition language hints: [] for "auto", else the chosen code, else the code of the system's
    // first preferred language ("en" when it is not supported). The recognition session reads this when it
    // starts and follows languageHintsChanged.
    QStringList languageHints() const;

    // The history entry the history page shows next; it reads and clears it.
    std::optional<QString> historyFocus;

Q_SIGNALS:
    void voiceCommandsChanged();
    void translateShortcutsChanged();
    void translateTargetChanged();
    void commandsChanged();
    void keepRecordingsChanged();
    void dictateShortcutsChanged();
    void showInDockChanged();
    void languageChanged();
    void speakLanguagesChanged();
    void micUIDChanged();
    void appearanceChanged();
    void saveHistoryChanged();
    void syncHistoryChanged();
    void aiHistoryChanged();
    void historyDaysChanged();
    void emailChanged();
    void micOKChanged();
    void axOKChanged();
    void launchAtLoginChanged();
    void tabChanged();
    void settingsSectionChanged();

    // What other components act on. Each is emitted after the new value is stored.
    // The history store applies its settings (sync on or off, history learning) on its own queue.
    void historySettingsChanged();
    // The history store drops entries older than `historyDays`.
    void historyRetentionChanged();
    // History learning was switched: the style learner drops the learning work in flight (a new revision,
    // not learning).
    void styleLearningReset();
    // New recognition language hints for the next recognition session.
    void languageHintsChanged(const QStringList& hints);
    // Accessibility trust changed: the shortcut monitor installs its event taps again.
    void accessibilityTrustChanged();

private:
    template <typename T>
    void publish(T& field, const T& value, void (AppState::*changed)());
    void load();
    void writeList(const QString& key, const std::optional<QByteArray>& data);

    Defaults& m_defaults;
    HookList<> m_afterSignOutReset;
    QList<CommandRule> m_voiceCommands;
    QList<Shortcut> m_translateShortcuts;
    QString m_translateTarget;
    bool m_commands = false;
    bool m_keepRecordings = false;
    QList<Shortcut> m_dictateShortcuts;
    bool m_showInDock = false;
    AppLanguage m_language = AppLanguage::system;
    QStringList m_speakLanguages;
    std::optional<QString> m_micUID;
    Appearance m_appearance = Appearance::system;
    bool m_saveHistory = false;
    bool m_syncHistory = false;
    bool m_aiHistory = false;
    int m_historyDays = 0;
    QString m_email;
    bool m_micOK = false;
    bool m_axOK = false;
    bool m_launchAtLogin = false;
    bool m_permissionsPending = false;
    Tab m_tab = Tab::home;
    QString m_settingsSection = QStringLiteral("general");
};

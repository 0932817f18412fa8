#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

class MainWindow;
class QAction;
class QEvent;
class QIcon;
class QMenu;
class QMenuBar;
class QSystemTrayIcon;

// The application's delegate: it owns the status item (a tray icon with its menu), the main window and the
// application menus, and runs launch and termination. One for the process, made before the event loop runs.
// Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    static constexpr int usageFlushWaitMs = 2000;

    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // ---- launch and termination
    // Before the event loop: moves an older release's transcript-sharing consent to the current account.
    void applicationWillFinishLaunching();
    // Once the event loop runs: starts the long-lived services, the status item and the round's shortcuts,
    // then shows the onboarding or asks for the permissions.
    void applicationDidFinishLaunching();
    // On quitting: keeps the round's text as a draft, gives back the output and waits for the usage flush at
    // most usageFlushWaitMs.
    void applicationWillTerminate();
    // When the display went away: what a quit saves (the round's text kept as a draft, the output given back,
    // the usage flushed), without the round's teardown, which needs an event loop the lost display no longer
    // lets run. The process ends right after. Once; applicationWillTerminate does nothing afterwards.
    void applicationLostDisplay();

    // A request to reopen (the tray icon clicked): shows the main window. Always yes.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

    // ---- menu actions
    void openMainAction();
    void openSettingsAction();
    void openAboutAction();
    void openFeedbackAction();
    void checkForUpdatesAction();

    // The status item alone, shown as soon as the toolkit is up: the rest of the launch happens behind it.
    // Nothing when the desktop has no tray. Once, at launch; installStatusItem does it when not done yet.
    void showStatusItem();
    // The status item, the round's status text on it and the menus. Once, at launch.
    void installStatusItem();
    // The main window, or the onboarding window while onboarding is needed.
    void showMainWindow();
    // The status item's image; null when the resource is missing.
    static QIcon statusIcon();
    // What the round controller reports: the tooltip of the status item ("Velmora" without a text).
    void setStatus(const std::optional<QString>& text);

    // Absent until installStatusItem (and when the desktop has no tray).
    QSystemTrayIcon* statusItem() const { return m_statusItem.get(); }
    QMenu* statusMenu() const { return m_statusMenu.get(); }
    // The application menus (application, Edit, Help), shown as the main window's menu bar; absent until
    // installStatusItem.
    QMenuBar* mainMenu() const { return m_mainMenu; }
    // Absent until first shown; kept when closed.
    MainWindow* mainWindow() const { return m_mainWindow; }
    QString statusToolTip() const { return m_statusToolTip; }

    // Waits on the calling thread, at most `waitMs`, for a usage flush run on a thread of its own; whether it
    // finished in time.
    static bool flushUsageWithin(int waitMs);

Q_SIGNALS:
    // The status item is installed (and shown when the desktop has a tray).
    void statusItemInstalled();
    // The launch sequence has run: the services are up and the first window, if any, is shown.
    void launchFinished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::unique_ptr<QMenu> buildStatusMenu();
    void buildMainMenu();
    // Retitles the tray menu and the menu bar in the interface language now chosen.
    void retranslateMenus();
    // Undo and Redo say what they would undo and are disabled when there is nothing; Cut, Copy and Paste are
    // enabled only where the focused text field or editor can take them.
    void refreshEditItems();
    void openSettings(const std::optional<QString>& section);
    void finishLaunching();
    void attachController();
    void askForPermissions();
    // The end of a signed-in start: at launch, or once a keyring that answered late gave the session.
    void continueSignedIn();
    void askKeychainAgain();
    void quitWhenNothingIsLeftToShow();
    // What every termination keeps: the round's text as a draft, the output unmuted, the usage flushed.
    void keepWorkForTermination();

    std::unique_ptr<QSystemTrayIcon> m_statusItem;
    bool m_statusItemTried = false;
    std::unique_ptr<QMenu> m_statusMenu;
    QMenuBar* m_mainMenu = nullptr; // owned by the main window once there is one
    QPointer<QAction> m_undoItem;
    QPointer<QAction> m_redoItem;
    QPointer<QAction> m_cutItem;
    QPointer<QAction> m_copyItem;
    QPointer<QAction> m_pasteItem;
    MainWindow* m_mainWindow = nullptr;
    QString m_statusToolTip = QStringLiteral("Velmora");
    bool m_terminated = false;
};

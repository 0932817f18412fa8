#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app/AppWiring.h"
#include "app/CommandLine.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "round/AudioCapture.h"
#include "round/AudioDevices.h"

int main(int argc, char** argv) {
    // A command-line tool runs and ends before any of the application is set up.
    if (const auto status = CommandLine::dispatch(argc, argv)) {
        return *status;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmora"));
    QApplication::setOrganizationDomain(QStringLiteral("velmora.app"));
    QApplication::setQuitOnLastWindowClosed(false);
    AppWiring::connectSubsystems();

    // A mute left by a run that crashed during a round is undone before anything else touches the output.
    AudioDevices::restoreLeftoverMute();
    AudioDevices::observeRoutes();
    AudioCapture::warmUp(AppState::shared().micUID());
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { AudioDevices::unmuteOutput(); });

    const QIcon icon(QStringLiteral(":/icons/velmora.svg"));
    QApplication::setWindowIcon(icon);

    QMenu menu;
    QAction* quit = menu.addAction(
        InterfaceLanguage::localized(QStringLiteral("Quit Velmora"), QStringLiteral("退出 Velmora")));
    QObject::connect(quit, &QAction::triggered, &app, &QApplication::quit);

    QSystemTrayIcon tray(icon);
    tray.setToolTip(QStringLiteral("Velmora"));
    tray.setContextMenu(&menu);
    tray.show();

    return app.exec();
}

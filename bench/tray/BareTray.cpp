// The yardstick of the start-up benchmark: the least Qt program with a tray icon and its menu, built from the
// same Qt and build type as Velmora.
#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QMenu menu;
    QAction* quit = menu.addAction(QStringLiteral("Quit"));
    QObject::connect(quit, &QAction::triggered, &app, &QApplication::quit);
    QSystemTrayIcon tray(QIcon(QStringLiteral(BARE_TRAY_ICON)));
    tray.setToolTip(QStringLiteral("Bare"));
    tray.setContextMenu(&menu);
    tray.show();
    return app.exec();
}

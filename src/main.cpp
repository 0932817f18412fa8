#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmora"));
    QApplication::setOrganizationDomain(QStringLiteral("velmora.app"));
    QApplication::setQuitOnLastWindowClosed(false);

    const QIcon icon(QStringLiteral(":/icons/velmora.svg"));
    QApplication::setWindowIcon(icon);

    QMenu menu;
    QAction* quit = menu.addAction(QStringLiteral("Quit Velmora"));
    QObject::connect(quit, &QAction::triggered, &app, &QApplication::quit);

    QSystemTrayIcon tray(icon);
    tray.setToolTip(QStringLiteral("Velmora"));
    tray.setContextMenu(&menu);
    tray.show();

    return app.exec();
}

// The yardstick of the first-run window benchmark: the least Qt program with a window of the first-run
// window's size, shown and active, built from the same Qt and build type as Velmora.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare"));
    window.setFixedSize(560, 520);
    window.show();
    window.activateWindow();
    return app.exec();
}

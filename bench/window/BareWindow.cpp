// The yardstick of the first-run window benchmark: the least Qt program with a window of the first-run
// window's size, shown and active, built from the same Qt and build type as Velmora. With "--countdown" the
// window holds a label that counts down once a second, as the first-run window's resend button does: what
// one relabel a second costs in Qt itself.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare"));
    window.setFixedSize(560, 520);
    if (app.arguments().contains(QStringLiteral("--countdown"))) {
        auto* label = new QLabel(&window);
        label->setGeometry(200, 300, 160, 30);
        label->setAlignment(Qt::AlignCenter);
        auto* tick = new QTimer(&window);
        int left = 1'000'000;
        QObject::connect(tick, &QTimer::timeout, label, [label, &left] {
            label->setText(QStringLiteral("Resend code (%1s)").arg(--left % 60 + 1));
        });
        tick->start(1000);
    }
    window.show();
    window.activateWindow();
    return app.exec();
}

#include "ui/kit/OffscreenRender.h"

#include <QApplication>
#include <QImage>
#include <QLayout>
#include <QPainter>
#include <QString>
#include <QWidget>

namespace OffscreenRender {

void settle() {
    // Layouts post further events (a layout request leads to a resize, which leads to another request), so a
    // few rounds run; deferred deletes go in each round.
    for (int round = 0; round < 4; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

void settle(QWidget& widget, const QSize& size) {
    if (!widget.isVisible()) {
        widget.setAttribute(Qt::WA_DontShowOnScreen, true);
        widget.show();
    }
    widget.resize(size);
    if (QLayout* layout = widget.layout()) {
        layout->activate();
    }
    settle();
}

QImage render(QWidget& widget, const QSize& size, double scale) {
    settle(widget, size);
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    widget.render(&painter, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    painter.end();
    return image;
}

bool savePNG(QWidget& widget, const QSize& size, const QString& path, double scale) {
    return render(widget, size, scale).save(path, "PNG");
}

} // namespace OffscreenRender

#pragma once

#include <QSize>

class QImage;
class QString;
class QWidget;

// Renders widgets without a screen (the offscreen platform, or hidden on a real one): tests, the screenshot
// tool and benchmarks look at what a window draws.
namespace OffscreenRender {

// Resizes `widget` to `size`, shows it without putting it on screen when it is hidden, and runs the pending
// events (layouts, polish, zero timers, deferred deletes) until nothing is left to settle.
void settle(QWidget& widget, const QSize& size);
// Runs the pending events of the widgets without resizing anything.
void settle();

// Settles `widget` at `size` and paints it into an image of that size times `scale` (device pixels).
QImage render(QWidget& widget, const QSize& size, double scale = 1.0);

// render, then writes a PNG; false when the file cannot be written.
bool savePNG(QWidget& widget, const QSize& size, const QString& path, double scale = 2.0);

} // namespace OffscreenRender

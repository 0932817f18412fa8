#pragma once

class QColor;
class QPainter;
class QRectF;
class QString;

// The system symbols the views name ("house", "magnifyingglass", "chevron.right", ...), drawn from vector
// files of our own in the resources (":/symbols/<name>.svg"): theme icons differ by desktop and are empty
// offscreen.
namespace Symbols {

bool exists(const QString& name);
// Draws the symbol fitted and centred in `rect`, in `color`. Nothing for an unknown name.
void paint(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color);

} // namespace Symbols

#pragma once

#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <optional>

// Reads path data of the absolute commands M, L, C and Z (z) with decimal coordinates, drawn in a design
// space of `designWidth` × `designHeight` whose y grows downwards, into `target` (scaled; design y = 0 at the
// top of the target). Nothing when the data holds another command or an unreadable number.
namespace SVGPath {

std::optional<QPainterPath> parse(const QString& data, const QRectF& target, double designWidth,
                                  double designHeight);

} // namespace SVGPath

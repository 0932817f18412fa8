/*
 * Converts design sizes into font point sizes and works out the baseline for a single centred
 * line; drawCentredLine elides first and measures the shortened string, so ideographs that were
 * cut away no longer affect its height.
 */
#include "ui/kit/Fonts.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

namespace Fonts {

QFont system(double size, QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen && screen->logicalDotsPerInchY() > 0 ? screen->logicalDotsPerInchY() : 96.0;
    // At 96 dpi a size of 12 becomes 9 pt, which renders as 12 pixels again.
    font.setPointSizeF(size * 72.0 / dpi);
    font.setWeight(weight);
    return font;
}

namespace {

bool ideographic(QChar c) {
    switch (c.script()) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Bopomofo:
        return true;
    default:
        return false;
    }
}

} // namespace

double centredBaseline(const QFont& font, const QString& text, double middle) {
    const QFontMetricsF metrics(font);
    QString ideographs;
    for (const QChar c : text) {
        if (ideographic(c)) {
            ideographs.append(c);
        }
    }
    if (ideographs.isEmpty()) {
        return middle + (metrics.ascent() - metrics.descent()) / 2;
    }
    // The ink rectangle is relative to the baseline, with negative y above it: ink from -10 to 2
    // has its centre at -4, so the baseline goes 4 below the middle.
    const QRectF ink = metrics.tightBoundingRect(ideographs);
    return middle - ink.center().y();
}

void drawCentredLine(QPainter& painter, const QRectF& box, const QString& text) {
    const QFontMetricsF metrics(painter.font());
    const QString shown = metrics.elidedText(text, Qt::ElideRight, box.width());
    painter.drawText(QPointF(box.left(), centredBaseline(painter.font(), shown, box.center().y())), shown);
}

} // namespace Fonts

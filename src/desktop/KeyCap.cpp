/*
 * Measures and draws a key name as a rounded cap. The widget passes its own text and rectangle to
 * the same static functions that other views can call, and both measuring and drawing start from
 * one font, so a cap drawn at its measured size fits its text.
 */
#include "desktop/KeyCap.h"

#include "desktop/RecorderColors.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace {

constexpr qreal horizontalPadding = 8;
constexpr qreal verticalPadding = 2;
constexpr qreal cornerRadius = 5;

} // namespace

KeyCap::KeyCap(const QString& text, QWidget* parent)
    : QWidget(parent)
    , m_text(text) {
    // The text is only painted, so assistive tools need it as the accessible name.
    setAccessibleName(text);
}

QFont KeyCap::font() {
    QFont font;
    font.setPixelSize(12);
    font.setWeight(QFont::Medium);
    return font;
}

QSize KeyCap::capSize(const QString& text) {
    const QFontMetricsF metrics(font());
    // Rounded up, since a fraction cut off would make the text count as too wide when painted.
    return QSize(int(std::ceil(metrics.horizontalAdvance(text) + 2 * horizontalPadding)),
                 int(std::ceil(metrics.height() + 2 * verticalPadding)));
}

QSize KeyCap::sizeHint() const {
    return capSize(m_text);
}

void KeyCap::paint(QPainter& painter, const QRectF& rect, const QString& text, const QPalette& palette) {
    const bool dark = RecorderColors::isDark(palette);
    QColor border = palette.color(QPalette::WindowText);
    border.setAlphaF(0.14f);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF inner = rect.adjusted(0.5, 0.5, -0.5, -0.5); // the border inside the shape
    painter.setPen(QPen(border, 1));
    painter.setBrush(RecorderColors::keyCapFill(dark));
    painter.drawRoundedRect(inner, cornerRadius, cornerRadius);
    QFont capFont = font();
    // Short of room the text shrinks, down to 80%.
    const qreal needed = QFontMetricsF(capFont).horizontalAdvance(text) + 2 * horizontalPadding;
    if (needed > rect.width() && needed > 0) {
        // A text of 60 units needs 76 with its padding; in a width of 68 the factor is 0.89 and
        // the size becomes 10. The lower bound of 10 takes over where 80% of 12 would round down
        // to 9.
        capFont.setPixelSize(std::max(10, int(12 * std::max(0.8, rect.width() / needed))));
    }
    painter.setFont(capFont);
    painter.setPen(palette.color(QPalette::WindowText));
    painter.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, text);
    painter.restore();
}

void KeyCap::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), m_text, palette());
}

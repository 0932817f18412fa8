/*
 * Draws and runs the small controls a page is built from: round, text and pill buttons, a spinner,
 * a title row with search, a one-of-many filter, a selection bar and a pager. Each button paints
 * itself from its stored state, so a setter only records a value and asks for a repaint, plus a
 * new layout where the size may change. The composite widgets build their children in the
 * constructor, wire the clicks there and pass them on as signals or state changes. Painting, size
 * hints and hit tests repeat the same measures, so a change to one must be carried to the others.
 */
#include "ui/kit/PageControls.h"

#include "base/SupportDiagnostics.h"
#include "base/Text.h"
#include "core/InterfaceLanguage.h"
#include "core/Symbols.h"
#include "platform/UrlOpener.h"
#include "ui/kit/ButtonKeys.h"
#include "ui/kit/FocusRing.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/KitAccessible.h"

#include <QAbstractScrollArea>
#include <QClipboard>
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTimer>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

QString tr2(const QString& english, const QString& chinese) {
    return InterfaceLanguage::localized(english, chinese);
}

// Delete red: not a palette colour, the same in both appearances.
QColor deleteRed() {
    return QColor::fromRgbF(1.0f, 0.45f, 0.42f);
}

// Paints the shadow first and the body over it. Radius 10 gives 10 capsules, each grown by half a
// pixel more per side than the one before, so the largest reaches 5 pixels out and, with dy 3, 8
// pixels below the body and 2 above. At opacity 0.18 each carries 0.018; where all overlap they
// add up to about 0.17, and the edge fades because fewer layers reach it. At least one step runs,
// which also keeps the division by the step count valid for radius 0.
void drawShadowedCapsule(QPainter& painter, const QRectF& rect, const QColor& fill, double shadowOpacity,
                         double radius, double dy) {
    // A soft shadow from a few widening translucent capsules under the body.
    const int steps = std::max(1, int(std::ceil(radius)));
    for (int i = steps; i >= 1; --i) {
        QColor shade(0, 0, 0);
        shade.setAlphaF(float(shadowOpacity / steps));
        painter.fillPath(capsule(rect.translated(0, dy).adjusted(-i * 0.5, -i * 0.5, i * 0.5, i * 0.5)),
                         shade);
    }
    painter.fillPath(capsule(rect), fill);
}

} // namespace

// The radius is cut to half the shorter side, so opposite corners never overlap: a 100 by 20
// rectangle asked for radius 30 gets 10.
QPainterPath roundedRect(const QRectF& rect, double radius) {
    QPainterPath path;
    const double r = std::min({radius, rect.width() / 2, rect.height() / 2});
    path.addRoundedRect(rect, r, r);
    return path;
}

// Half the shorter side as radius turns the short ends into semicircles; a 220 by 36 box gets 18.
// The painting code and the hit tests of the pills share this shape, so what is drawn is what can
// be clicked.
QPainterPath capsule(const QRectF& rect) {
    return roundedRect(rect, std::min(rect.width(), rect.height()) / 2);
}

// CircleButton

CircleButton::CircleButton(const QString& symbol, double diameter, double symbolSize, QWidget* parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
    , m_diameter(diameter)
    , m_symbolSize(symbolSize) {
    ButtonKeys::pressOnReturn(this);
    // Set in the constructor because an accessible interface keeps the role it was made with.
    KitAccessible::setRole(this, QAccessible::Button);
    // Rounded up to whole pixels so a fractional diameter is not cut off; paintEvent centres the
    // exact circle in that square.
    setFixedSize(int(std::ceil(diameter)), int(std::ceil(diameter)));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

// The scale multiplies the symbol size given at construction and leaves the button's own size
// alone, so swapping symbols never moves the layout. The scale is replaced on each call along with
// the symbol.
void CircleButton::setSymbol(const QString& symbol, double scale) {
    m_symbol = symbol;
    m_scale = scale;
    update();
}

// Keeps the pointer, not a copy, so the palette colour must outlive the button; its actual colour
// is asked for at each paint. With a null pointer the label colour at this opacity is used
// instead. With onlyWhenOn the disc shows only while the button is on or held down.
void CircleButton::setFill(const PaletteColor* color, double opacity, bool onlyWhenOn) {
    m_fill = color;
    m_fillOpacity = opacity;
    m_fillOnlyWhenOn = onlyWhenOn;
    update();
}

void CircleButton::setOn(bool on) {
    // Returning early on an unchanged state spares a repaint and keeps the accessible state from
    // being set again.
    if (on == m_on) {
        return;
    }
    m_on = on;
    KitAccessible::setSelected(this, on);
    update();
}

double CircleButton::drawnOpacity() const {
    return isEnabled() ? 1.0 : 0.35;
}

QSize CircleButton::sizeHint() const {
    return {int(std::ceil(m_diameter)), int(std::ceil(m_diameter))};
}

void CircleButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(drawnOpacity());
    const QRectF circle((width() - m_diameter) / 2, (height() - m_diameter) / 2, m_diameter, m_diameter);
    const bool filled = !m_fillOnlyWhenOn || m_on || isDown();
    if (filled) {
        QPainterPath path;
        path.addEllipse(circle);
        if (m_fill) {
            painter.fillPath(path, m_fill->color(m_fillOpacity));
        } else {
            painter.fillPath(path, Palette::label(m_fillOpacity));
        }
    }
    const double side = m_symbolSize * m_scale;
    Symbols::paint(painter, m_symbol,
                   QRectF(circle.center().x() - side / 2, circle.center().y() - side / 2, side, side),
                   Palette::label());
    FocusRing::paint(painter, this, circle, m_diameter / 2);
}

// Compares squared distances from the centre, so the corners of the square widget do not click.
// For diameter 36 the limit is 18 squared, 324: the point (4, 4) is 14 off on both axes, gives 392
// and misses, while (18, 2) gives 256 and hits.
bool CircleButton::hitButton(const QPoint& pos) const {
    const QPointF centre(width() / 2.0, height() / 2.0);
    const QPointF d = QPointF(pos) - centre;
    return d.x() * d.x() + d.y() * d.y() <= (m_diameter / 2) * (m_diameter / 2);
}

// TextButton

TextButton::TextButton(const QString& text, QWidget* parent)
    : QAbstractButton(parent) {
    ButtonKeys::pressOnReturn(this);
    KitAccessible::setRole(this, QAccessible::Button);
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

// This plain colour is used only while no palette colour is set; the pointer from the other
// overload wins in paintEvent. With neither, the text takes the secondary label colour.
void TextButton::setColor(std::optional<QColor> color) {
    m_color = color;
    update();
}

// Holds the pointer and resolves it at each paint, so the palette entry must live as long as the
// button.
void TextButton::setColor(const PaletteColor* color) {
    m_paletteColor = color;
    update();
}

void TextButton::setUnderline(bool underline) {
    // The underline is part of the widget's own font, so a later setFont with another font
    // replaces it; call this after the font is chosen.
    QFont f = font();
    f.setUnderline(underline);
    setFont(f);
    updateGeometry();
}

// An empty symbol removes it: both the size hint and the painting then leave out its spacing and
// width. The symbol takes the text's colour.
void TextButton::setTrailingSymbol(const QString& symbol, double size, double spacing) {
    m_symbol = symbol;
    m_symbolSize = size;
    m_spacing = spacing;
    updateGeometry();
    update();
}

QSize TextButton::sizeHint() const {
    const QFontMetricsF metrics(font());
    double w = metrics.horizontalAdvance(text());
    if (!m_symbol.isEmpty()) {
        w += m_spacing + m_symbolSize;
    }
    // The extra pixel matches the one paintEvent adds to the text rectangle, so rounding does not
    // clip the last letter. Text 40.3 wide with a symbol of 10 and spacing 4 makes 54.3, rounded
    // to 55, then 56 plus ringRoom on both sides.
    return {int(std::ceil(w)) + 1 + 2 * ringRoom,
            int(std::ceil(std::max(metrics.height(), m_symbolSize))) + 2 * ringRoom};
}

void TextButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Disabled is tested first, so a disabled button looks the same whether or not it is held
    // down.
    if (!isEnabled()) {
        painter.setOpacity(0.45);
    } else if (isDown()) {
        painter.setOpacity(0.6);
    }
    const QColor color =
        m_paletteColor ? m_paletteColor->color() : m_color.value_or(Palette::secondaryLabel());
    painter.setPen(color);
    painter.setFont(font());
    const QFontMetricsF metrics(font());
    const double textWidth = metrics.horizontalAdvance(text());
    double total = textWidth + (m_symbol.isEmpty() ? 0 : m_spacing + m_symbolSize);
    // Centres text and symbol together but never starts left of the ring's room. In a widget
    // narrower than its size hint the content therefore keeps its beginning and loses its end.
    double x = std::max(double(ringRoom), (width() - total) / 2);
    painter.drawText(QRectF(x, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    if (!m_symbol.isEmpty()) {
        x += textWidth + m_spacing;
        Symbols::paint(painter, m_symbol,
                       QRectF(x, (height() - m_symbolSize) / 2, m_symbolSize, m_symbolSize), color);
    }
    // Around the text, in the room kept for it: a ring over the letters would hide their tops and tails.
    FocusRing::paint(painter, this, QRectF(rect()), ringRoom + 2);
}

// PillButton

PillButton::PillButton(Style style, const QString& text, double height, QWidget* parent)
    : QAbstractButton(parent)
    , m_style(style)
    , m_height(height) {
    ButtonKeys::pressOnReturn(this);
    KitAccessible::setRole(this, QAccessible::Button);
    setText(text);
    setFont(Fonts::system(13, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // Fixed in both directions, so a layout gives the button its size hint; setters that change
    // the width must call updateGeometry for the layout to ask again.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PillButton::setSymbol(const QString& symbol, double size, double spacing) {
    m_symbol = symbol;
    // An empty symbol also gets size 0, and the size hint and painting skip its spacing.
    m_symbolSize = symbol.isEmpty() ? 0 : size;
    m_symbolSpacing = spacing;
    updateGeometry();
    update();
}

// The indicator is drawn in the symbol's box, so it appears only on a button that has a symbol,
// and the width stays the same when work starts or ends. Being busy does not disable the button;
// the caller decides whether clicks still count.
void PillButton::setBusy(bool busy) {
    if (busy == m_busy) {
        return;
    }
    m_busy = busy;
    updateTurning();
    update();
}

void PillButton::showEvent(QShowEvent* event) {
    QAbstractButton::showEvent(event);
    // When the button or a parent is shown or hidden, Qt changes isVisible() before it sends the
    // event, so updateTurning reads the new state. This is what starts the indicator of a button
    // made busy while hidden.
    updateTurning();
}

void PillButton::hideEvent(QHideEvent* event) {
    QAbstractButton::hideEvent(event);
    updateTurning();
}

// Spinner

Spinner::Spinner(double diameter, QWidget* parent)
    : QWidget(parent)
    , m_diameter(diameter)
    , m_turn(new QVariantAnimation(this)) {
    // Like the buttons, the role comes first in the constructor, before an interface can exist.
    KitAccessible::setRole(this, QAccessible::ProgressBar);
    setAccessibleName(InterfaceLanguage::localized(u"Loading"_s, u"正在加载"_s));
    m_turn->setStartValue(0.0);
    m_turn->setEndValue(360.0);
    m_turn->setDuration(900);
    // Loops without end until hideEvent stops it; one turn takes 900 ms and each new angle asks
    // for a repaint.
    m_turn->setLoopCount(-1);
    connect(m_turn, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

QSize Spinner::sizeHint() const {
    const int side = int(std::ceil(m_diameter));
    return {side, side};
}

bool Spinner::isTurning() const {
    return m_turn->state() == QAbstractAnimation::Running;
}

// Draws one frame and keeps no state, which lets PillButton use it with its own animation. The
// line is an eighth of the box, held between 1.5 and 2.5: a box of 8 gives 1.5, 16 gives 2, 32
// gives 2.5.
void Spinner::paint(QPainter& painter, const QRectF& box, const QColor& color, double angle) {
    const double line = std::clamp(box.width() / 8, 1.5, 2.5);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, line, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    const double inset = line / 2;
    // Qt counts arc angles in sixteenths of a degree, anticlockwise, so the negative start makes
    // the arc turn clockwise: angle 90 becomes -1440. The span is three quarters of a circle. The
    // inset of half the line keeps the stroke inside the box.
    painter.drawArc(box.adjusted(inset, inset, -inset, -inset), int(-angle * 16), 270 * 16);
    painter.restore();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF box(width() / 2.0 - m_diameter / 2, height() / 2.0 - m_diameter / 2, m_diameter, m_diameter);
    paint(painter, box, Palette::secondaryLabel(), m_turn->currentValue().toDouble());
}

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The animation runs only between show and hide, so a hidden spinner causes no timer work or
    // repaints. Starting again after a stop begins at angle 0.
    m_turn->start();
}

void Spinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_turn->stop();
}

// The single place that starts and stops the indicator, called whenever either input changes: the
// busy flag in setBusy, visibility in the show and hide events. The animation is made the first
// time it is needed and belongs to the button, so buttons that are never busy do not carry one.
void PillButton::updateTurning() {
    // The indicator turns only while it is on screen.
    const bool turning = m_busy && isVisible();
    if (turning && !m_turn) {
        m_turn = new QVariantAnimation(this);
        m_turn->setStartValue(0);
        m_turn->setEndValue(360);
        m_turn->setDuration(900);
        m_turn->setLoopCount(-1);
        connect(m_turn, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    }
    // No animation yet means the button has never turned, so there is nothing to stop.
    if (!m_turn) {
        return;
    }
    if (turning && m_turn->state() != QAbstractAnimation::Running) {
        m_turn->start();
    } else if (!turning) {
        m_turn->stop();
    }
}

// Shared by the size hint and the painting; the label would be shortened or sit off centre if the
// two used different values.
double PillButton::padding() const {
    return m_style == Style::primary ? 16 : 14;
}

QSize PillButton::sizeHint() const {
    const double symbol = m_symbol.isEmpty() ? 0 : m_symbolSize + m_symbolSpacing;
    // For a primary button, text 60 wide with a symbol of 14 and spacing 6 gives 60 + 20 + 32 =
    // 112.
    const double w = QFontMetricsF(font()).horizontalAdvance(text()) + symbol + 2 * padding();
    return {int(std::ceil(w)), int(std::ceil(m_height))};
}

void PillButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The body keeps its nominal height and is centred, even if the widget is made taller;
    // hitButton builds the same rectangle.
    const QRectF body(0, (height() - m_height) / 2, width(), m_height);
    QColor fill;
    QColor ink;
    if (m_style == Style::primary) {
        fill = Palette::ink();
        fill.setAlphaF(isDown() ? 0.8f : 1.0f);
        ink = Qt::white;
    } else {
        fill = Palette::secondaryPillBackground.color(isDown() ? 0.7 : 1.0);
        ink = Palette::label();
    }
    if (!isEnabled()) {
        painter.setOpacity(0.5);
    }
    painter.fillPath(capsule(body), fill);
    painter.setPen(ink);
    painter.setFont(font());
    // Narrowed below its natural width (a tight column), the label ends in an ellipsis instead of clipping.
    const double symbol = m_symbol.isEmpty() ? 0 : m_symbolSize + m_symbolSpacing;
    // What is left for the text: a primary button 100 wide with 20 taken by the symbol has 100 -
    // 32 - 20 = 48. The floor of 0 covers a button narrower than its padding.
    const int room = std::max(0, int(width() - 2 * padding() - symbol));
    const QString label = fontMetrics().elidedText(text(), Qt::ElideRight, room);
    const double labelWidth = QFontMetricsF(font()).horizontalAdvance(label);
    // Symbol and shortened label are centred as one group, measured after the ellipsis is applied,
    // and never start inside the left padding.
    const double start = std::max(padding(), (width() - symbol - labelWidth) / 2);
    if (!m_symbol.isEmpty()) {
        const QRectF box(start, body.center().y() - m_symbolSize / 2, m_symbolSize, m_symbolSize);
        if (m_busy) {
            // The angle falls back to 0 when a busy button is painted before its animation exists,
            // which is made only once the button is visible.
            Spinner::paint(painter, box.adjusted(0.75, 0.75, -0.75, -0.75), ink,
                           m_turn ? m_turn->currentValue().toDouble() : 0);
        } else {
            Symbols::paint(painter, m_symbol, box, ink);
        }
    }
    painter.drawText(QPointF(start + symbol, Fonts::centredBaseline(font(), label, body.center().y())),
                     label);
    FocusRing::paint(painter, this, body, m_height / 2);
}

// Tests the painted capsule, so clicks beside the rounded ends or above and below the body do
// nothing.
bool PillButton::hitButton(const QPoint& pos) const {
    return capsule(QRectF(0, (height() - m_height) / 2, width(), m_height)).contains(QPointF(pos));
}

// PageHeader

namespace {

// The search field's capsule: a magnifier and a frameless line edit on `controlBackground`.
class SearchBox : public QWidget {
public:
    explicit SearchBox(QWidget* parent)
        : QWidget(parent) {
        // The magnifier painted here takes 12 to 24 from the left; PageHeader's row margin keeps
        // the text clear of it.
        setFixedSize(220, 36);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(capsule(QRectF(rect())), Palette::controlBackground.color());
        Symbols::paint(painter, u"magnifyingglass"_s, QRectF(12, (height() - 12) / 2.0, 12, 12),
                       Palette::secondaryLabel());
        // focusWidget() remembers the child last given focus even after focus has moved elsewhere,
        // so hasFocus() is checked too. The ring goes around the whole capsule because the line
        // edit inside has no frame of its own.
        if (const QWidget* field = focusWidget(); field && field->hasFocus() && isAncestorOf(field)) {
            FocusRing::paint(painter, QRectF(rect()), height() / 2.0);
        }
    }
};

} // namespace

PageHeader::PageHeader(const QString& title, bool hasSearch, QWidget* parent)
    : QWidget(parent) {
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(10);
    m_title = new QLabel(title, this);
    KitAccessible::setRole(m_title, QAccessible::Heading);
    m_title->setObjectName(u"page-title"_s);
    m_title->setAccessibleName(title);
    m_title->setFont(Fonts::system(30, QFont::Bold));
    // Plain text, so a title containing markup characters is shown as written.
    m_title->setTextFormat(Qt::PlainText);
    m_title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_row->addWidget(m_title, 0, Qt::AlignVCenter);
    m_row->addStretch(1);
    // Without search none of the members below are created. The public search methods and
    // showEvent test m_field for that reason; updateSearchButton does not, so it may be called
    // only when search exists.
    if (!hasSearch) {
        return;
    }
    m_fieldBox = new SearchBox(this);
    auto* boxRow = new QHBoxLayout(m_fieldBox);
    // The left margin of 30 is the magnifier's inset of 12, its width of 12 and a gap of 6, in
    // step with SearchBox::paintEvent.
    boxRow->setContentsMargins(12 + 12 + 6, 0, 12, 0);
    boxRow->setSpacing(0);
    m_field = new QLineEdit(m_fieldBox);
    m_field->setObjectName(u"page-search-field"_s);
    m_field->setAccessibleName(tr2(u"Search"_s, u"搜索"_s));
    m_field->setPlaceholderText(tr2(u"Search"_s, u"搜索"_s));
    m_field->setFrame(false);
    m_field->setFont(Fonts::system(14));
    // SearchBox draws the ring, so the one macOS puts around a line edit is turned off.
    m_field->setAttribute(Qt::WA_MacShowFocusRect, false);
    m_field->setStyleSheet(u"QLineEdit { background: transparent; }"_s);
    // Lets the header see Escape and focus changes that go to the field.
    m_field->installEventFilter(this);
    boxRow->addWidget(m_field);
    m_fieldBox->hide();
    auto* effect = new QGraphicsOpacityEffect(m_fieldBox);
    effect->setOpacity(1.0);
    // The box takes ownership of the effect, which fades the box and the field inside it together.
    m_fieldBox->setGraphicsEffect(effect);
    m_fade = new QVariantAnimation(this);
    m_fade->setDuration(120);
    m_fade->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_fade, &QVariantAnimation::valueChanged, effect,
            [effect](const QVariant& value) { effect->setOpacity(value.toDouble()); });
    // A fade that runs to its end arrives here in both directions, so the flag decides: after
    // opening the box stays, after closing it is hidden and gives its room in the row back.
    connect(m_fade, &QVariantAnimation::finished, this, [this] {
        if (!m_searching) {
            m_fieldBox->hide();
        }
    });
    m_row->addWidget(m_fieldBox, 0, Qt::AlignVCenter);
    // Forwards changes made by code as well as typing, so the clear() in closeSearch reaches
    // listeners as an empty search.
    connect(m_field, &QLineEdit::textChanged, this, &PageHeader::searchTextChanged);

    m_searchButton = new CircleButton(u"magnifyingglass"_s, 36, 15, this);
    m_searchButton->setObjectName(u"page-search-button"_s);
    m_searchButton->setFill(&Palette::controlBackground);
    connect(m_searchButton, &QAbstractButton::clicked, this, [this] {
        if (m_searching) {
            closeSearch();
        } else {
            openSearch();
        }
    });
    m_row->addWidget(m_searchButton, 0, Qt::AlignVCenter);
    updateSearchButton();
}

void PageHeader::setTitle(const QString& title) {
    m_title->setText(title);
    m_title->setAccessibleName(title);
}

// Adds the widget at the right end of the row, after the search button if there is one, and makes
// it a child of the header. A second call adds another widget and does not replace the first; null
// is ignored.
void PageHeader::setTrailing(QWidget* trailing) {
    if (trailing) {
        trailing->setParent(this);
        m_row->addWidget(trailing, 0, Qt::AlignVCenter);
    }
}

QString PageHeader::searchText() const {
    return m_field ? m_field->text() : QString();
}

// Listeners hear of the new text before the field opens. On a hidden header only the text is
// stored, and showEvent does the rest. Empty text clears the search but leaves an open field open.
void PageHeader::setSearchText(const QString& text) {
    if (m_field) {
        m_field->setText(text);
        if (!text.isEmpty() && isVisible() && !m_searching) {
            openSearch();
        }
    }
}

void PageHeader::openSearch() {
    if (!m_field || m_searching) {
        return;
    }
    // Set before the fade starts, because the finished handler reads it to decide whether to hide
    // the box.
    m_searching = true;
    m_fieldBox->show();
    m_fade->stop();
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    m_fade->start();
    updateSearchButton();
    // Focus on the next turn of the event loop, once the field is shown, so typing goes there at once.
    QTimer::singleShot(0, m_field, [field = m_field] { field->setFocus(Qt::OtherFocusReason); });
}

// Clears even when the field is already closed, so text set on a hidden header goes too. The box
// is not hidden here: it stays until the fade-out finishes, and reopening before then stops that
// fade and keeps it shown.
void PageHeader::closeSearch() {
    if (!m_field) {
        return;
    }
    m_field->clear(); // closing always clears the search first
    if (!m_searching) {
        return;
    }
    m_searching = false;
    m_fade->stop();
    m_fade->setStartValue(1.0);
    m_fade->setEndValue(0.0);
    m_fade->start();
    updateSearchButton();
}

void PageHeader::updateSearchButton() {
    m_searchButton->setSymbol(m_searching ? u"xmark"_s : u"magnifyingglass"_s);
    const QString label = m_searching ? tr2(u"Close search"_s, u"关闭搜索"_s) : tr2(u"Search"_s, u"搜索"_s);
    m_searchButton->setToolTip(label);
    m_searchButton->setAccessibleName(label);
}

void PageHeader::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Covers text that setSearchText stored while the header was hidden. Unlike openSearch, this
    // leaves the keyboard focus where it is.
    if (m_field && !m_field->text().isEmpty() && !m_searching) {
        // A page that comes back with a search in force shows its field open, without animation.
        m_searching = true;
        m_fieldBox->show();
        updateSearchButton();
    }
}

bool PageHeader::eventFilter(QObject* watched, QEvent* event) {
    // A focus change repaints the line edit alone, but the ring belongs to the box around it, so
    // the box is asked to repaint.
    if (watched == m_field && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        m_fieldBox->update(); // its ring
    }
    if (watched == m_field && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        closeSearch();
        // Escape is consumed here so it does not go on to a parent, such as a dialog that would
        // close on it. All other events pass through.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// PillFilter

namespace {

// One choice of a PillFilter. It is checkable, so Qt flips its state on a click before clicked is
// emitted; PillFilter::setSelection then sets the checks of all pills again, which keeps a second
// click on the chosen pill from clearing it.
class Pill : public QAbstractButton {
public:
    Pill(const PillFilter::Option& option, std::optional<PillFilter::Symbol> symbol, QWidget* parent)
        : QAbstractButton(parent)
        , m_symbol(std::move(symbol)) {
        ButtonKeys::pressOnReturn(this);
        KitAccessible::setRole(this, QAccessible::RadioButton);
        setText(option.title);
        setObjectName(option.id);
        setAccessibleName(option.title);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override {
        // Measured in the medium weight whatever the state, though an unselected pill is drawn in
        // normal weight, so choosing another pill does not shift the row. Text 40 wide gives 40 +
        // 28 = 68, or 84 with a symbol of 11 and its gap of 5.
        const QFont f = Fonts::system(13, QFont::Medium);
        double w = QFontMetricsF(f).horizontalAdvance(text()) + 28;
        if (m_symbol) {
            w += 11 + 5;
        }
        return {int(std::ceil(w)), 28};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool selected = isChecked();
        const QRectF body(0, 0, width(), height());
        if (selected) {
            QColor shadow(0, 0, 0);
            shadow.setAlphaF(0.1f);
            painter.fillPath(capsule(body.translated(0, 0.5).adjusted(-0.75, -0.75, 0.75, 0.75)), shadow);
            painter.fillPath(capsule(body), Palette::pillSelectedBackground.color());
        }
        const QFont f = Fonts::system(13, selected ? QFont::Medium : QFont::Normal);
        painter.setFont(f);
        painter.setPen(selected ? Palette::label() : Palette::secondaryLabel());
        double x = 14;
        if (m_symbol) {
            Symbols::paint(painter, m_symbol->name, QRectF(x, (height() - 11) / 2.0, 11, 11),
                           m_symbol->color);
            x += 11 + 5;
        }
        // Starts after the padding of 14, and after the symbol if there is one; the extra pixel
        // absorbs rounding so the last letter is not clipped.
        painter.drawText(QRectF(x, 0, width() - x - 14 + 1, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         text());
        FocusRing::paint(painter, this, body, height() / 2.0);
    }
    bool hitButton(const QPoint& pos) const override {
        return capsule(QRectF(rect())).contains(QPointF(pos));
    }

private:
    std::optional<PillFilter::Symbol> m_symbol;
};

} // namespace

PillFilter::PillFilter(std::vector<Option> options, const QVariant& selection, std::vector<Symbol> symbols,
                       QWidget* parent)
    : QWidget(parent)
    , m_options(std::move(options))
    , m_symbols(std::move(symbols))
    , m_selection(selection) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(3, 3, 3, 3);
    row->setSpacing(0);
    for (const Option& option : m_options) {
        std::optional<Symbol> symbol;
        // Symbols are matched to options by value, not position, and an option may have none. If
        // two symbols carry the same value, the later one wins.
        for (const Symbol& s : m_symbols) {
            if (s.value == option.value) {
                symbol = s;
            }
        }
        auto* pill = new Pill(option, symbol, this);
        pill->setChecked(option.value == m_selection);
        // The value is captured by copy, since the loop's reference is gone by the time a click
        // arrives.
        connect(pill, &QAbstractButton::clicked, this, [this, value = option.value] { setSelection(value); });
        row->addWidget(pill);
        // Pills are kept in the order of the options; setSelection relies on both lists sharing an
        // index.
        m_pills.append(pill);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The checks are set even when the value is unchanged, because a click on the chosen pill has just
// unchecked it. The signal goes out only on a real change and last, so listeners find the pills
// already up to date. A value that matches no option leaves every pill unchecked.
void PillFilter::setSelection(const QVariant& value) {
    const bool changed = value != m_selection;
    m_selection = value;
    for (int i = 0; i < m_pills.size(); ++i) {
        m_pills[i]->setChecked(m_options[size_t(i)].value == value);
        m_pills[i]->update();
    }
    if (changed) {
        Q_EMIT selectionChanged(value);
    }
}

// Titles go by position: surplus ones are ignored, and pills without a new one keep theirs. Object
// names and values stay the same, so the selection survives a change of language.
void PillFilter::setTitles(const QStringList& titles) {
    for (int i = 0; i < m_pills.size() && i < titles.size(); ++i) {
        m_pills[i]->setText(titles[i]);
        m_pills[i]->setAccessibleName(titles[i]);
        m_pills[i]->updateGeometry();
    }
}

QAbstractButton* PillFilter::pill(int index) const {
    // An index outside the row gives null, so callers must check.
    return index >= 0 && index < m_pills.size() ? m_pills[index] : nullptr;
}

void PillFilter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(capsule(QRectF(rect())), Palette::filterTrackBackground.color());
}

// SelectionBar

SelectionBar::SelectionBar(int count, const QString& deleteID, QWidget* extra, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 0, 20, 0);
    row->setSpacing(16);
    const QFont font = Fonts::system(13, QFont::DemiBold);
    m_countLabel = new QLabel(this);
    m_countLabel->setObjectName(u"selection-count"_s);
    m_countLabel->setFont(Fonts::system(13, QFont::Medium));
    QPalette white = m_countLabel->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    m_countLabel->setPalette(white);
    row->addWidget(m_countLabel);
    m_cancel = new TextButton(QString(), this);
    m_cancel->setObjectName(u"selection-cancel"_s);
    m_cancel->setFont(font);
    m_cancel->setColor(QColor(Qt::white));
    connect(m_cancel, &QAbstractButton::clicked, this, &SelectionBar::cancelClicked);
    row->addWidget(m_cancel);
    // The optional widget sits between Cancel and Delete and becomes a child of the bar.
    if (extra) {
        extra->setParent(this);
        row->addWidget(extra);
    }
    m_delete = new TextButton(QString(), this);
    m_delete->setObjectName(deleteID);
    m_delete->setFont(font);
    m_delete->setColor(deleteRed());
    connect(m_delete, &QAbstractButton::clicked, this, &SelectionBar::deleteClicked);
    row->addWidget(m_delete);
    // The body is 44 high; the other 20 are the margins of 7 above and 13 below set on the next
    // line.
    setFixedHeight(44 + 2 * 10);
    // These margins add to the row's own, so the content starts 30 from the left edge. paintEvent
    // insets the body by the same four numbers, and both must change together. The larger bottom
    // margin holds the shadow, which is shifted down.
    setContentsMargins(10, 7, 10, 13); // room for the shadow
    // Stored first, because refreshTexts ends by showing m_count.
    m_count = count;
    refreshTexts();
}

// Sets every text again in the current interface language and keeps the count; the constructor
// uses it for the first texts too. setCount comes last because the count label and Delete's
// accessible name contain the number.
void SelectionBar::refreshTexts() {
    m_cancel->setText(tr2(u"Cancel"_s, u"取消"_s));
    m_cancel->setAccessibleName(m_cancel->text());
    m_cancel->updateGeometry();
    m_delete->setText(tr2(u"Delete"_s, u"删除"_s));
    m_delete->updateGeometry();
    setCount(m_count);
}

void SelectionBar::setCount(int count) {
    m_count = count;
    const QString number = QString::number(count);
    m_countLabel->setText(tr2(u"%1 selected"_s, u"已选 %1 个"_s).arg(number));
    m_countLabel->setAccessibleName(m_countLabel->text());
    // The button shows only the word, while assistive technology also hears the number: for 3, the
    // label reads "3 selected" and the button is announced as "Delete 3".
    m_delete->setAccessibleName(tr2(u"Delete %1"_s, u"删除 %1 个"_s).arg(number));
}

QSize SelectionBar::sizeHint() const {
    return QWidget::sizeHint().expandedTo(QSize(0, 44 + 20));
}

void SelectionBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF body = QRectF(rect()).adjusted(10, 7, -10, -13);
    // The shadow reaches 5 pixels to each side, 2 above and 8 below the body, within the margins
    // left around it.
    drawShadowedCapsule(painter, body, Palette::ink(), 0.18, 10, 3);
}

// PageBar

PageBar::PageBar(QWidget* parent)
    : QWidget(parent) {
    setObjectName(u"page-bar"_s);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addStretch(1);
    m_prev = new CircleButton(u"chevron.left"_s, 28, 12, this);
    m_prev->setObjectName(u"page-prev"_s);
    m_prev->setFill(&Palette::controlBackground);
    m_prev->setToolTip(tr2(u"Previous page"_s, u"上一页"_s));
    m_prev->setAccessibleName(m_prev->toolTip());
    connect(m_prev, &QAbstractButton::clicked, this, &PageBar::previousClicked);
    row->addWidget(m_prev);
    m_indicator = new QLabel(this);
    m_indicator->setObjectName(u"page-indicator"_s);
    m_indicator->setFont(Fonts::system(12));
    row->addWidget(m_indicator);
    m_next = new CircleButton(u"chevron.right"_s, 28, 12, this);
    m_next->setObjectName(u"page-next"_s);
    m_next->setFill(&Palette::controlBackground);
    m_next->setToolTip(tr2(u"Next page"_s, u"下一页"_s));
    m_next->setAccessibleName(m_next->toolTip());
    connect(m_next, &QAbstractButton::clicked, this, &PageBar::nextClicked);
    row->addWidget(m_next);
    row->addStretch(1);
    // Starts hidden, since there are no pages until setPage is told of some.
    setPage(0, 0);
}

// The page counts from 0 and is shown from 1: page 0 of 3 reads "1 / 3" with only next enabled,
// page 2 reads "3 / 3" with only previous enabled. The bar keeps no page of its own on a click;
// whoever handles the signal must call this again.
void PageBar::setPage(int page, int pages) {
    m_page = page;
    m_pages = pages;
    setVisible(pages >= 2); // a hidden widget takes no room in a layout
    m_prev->setEnabled(page >= 1);
    // Widened to 64 bits so adding 1 to the largest int cannot overflow.
    m_next->setEnabled(qint64(page) + 1 < pages);
    m_indicator->setText(QString::number(qint64(page) + 1) + u" / "_s + QString::number(pages));
    // The text colour is read from the palette again on each call.
    QPalette p = m_indicator->palette();
    p.setColor(QPalette::WindowText, Palette::secondaryLabel());
    m_indicator->setPalette(p);
}

// Helpers

QStringList splitPhrases(const QString& text) {
    // Cuts at ASCII and Chinese commas and semicolons and at the enumeration comma, and drops
    // empty pieces: "a,,b；c" gives a, b and c. Spaces are kept, so "a, b" gives "a" and " b".
    static const QString separators = u"、,，;；"_s;
    QStringList pieces;
    qsizetype start = 0;
    // Runs one step past the last character so the final piece is closed like the others; the size
    // test comes first, so at() is never called out of range.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || separators.contains(text.at(i))) {
            if (i > start) {
                pieces.append(text.mid(start, i - start));
            }
            start = i + 1;
        }
    }
    return pieces;
}

void useKitScrollBars(QAbstractScrollArea* area) {
    // Styles the bars the area has now; a bar put in later needs its own call to useKitScrollBar.
    useKitScrollBar(area->verticalScrollBar());
    useKitScrollBar(area->horizontalScrollBar());
}

void useKitScrollBar(QScrollBar* bar) {
    // A style sheet on the bars alone: the style's own bars (with arrows, on a sunken trough) stay
    // everywhere else, and the area keeps its palette.
    static const QString sheet =
        u"QScrollBar { background: transparent; border: none; margin: 0; }"
        u"QScrollBar:vertical { width: 10px; }"
        u"QScrollBar:horizontal { height: 10px; }"
        u"QScrollBar::handle { background: rgba(128, 128, 128, 150); border-radius: 3px; margin: 2px; }"
        u"QScrollBar::handle:hover, QScrollBar::handle:pressed { background: rgba(128, 128, 128, 200); }"
        u"QScrollBar::handle:vertical { min-height: 28px; }"
        u"QScrollBar::handle:horizontal { min-width: 28px; }"
        u"QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
        u"QScrollBar::add-page, QScrollBar::sub-page { background: none; }"_s;
    // The handle is 6 thick, 10 less a margin of 2 on each side, so its radius of 3 gives fully
    // round ends.
    bar->setStyleSheet(sheet);
}

void copyToPasteboard(const QString& text) {
    // Logs only a count of the characters; the copied text itself is not passed to the log.
    SupportDiagnostics::log(u"action_copy"_s, std::nullopt,
                            {{u"chars"_s, qint64(Text::graphemeCount(text))}});
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

QString privacySettingsHint(const QString& anchor) {
    // Any anchor other than this one gets the microphone text. openPrivacySettings falls back the
    // same way, so a new anchor has to be added to both.
    if (anchor == u"Privacy_Accessibility"_s) {
        return tr2(
            u"Turn on assistive technologies in your desktop's accessibility settings, then sign out and back in. Velmora needs them to type into other apps."_s,
            u"请在桌面的「辅助功能」设置中打开辅助技术，然后注销并重新登录。Velmora 需要它才能把字输入到别的 App。"_s);
    }
    return tr2(
        u"Allow microphone input for Velmora in your desktop's sound settings, and check that the right input device is selected and not muted."_s,
        u"请在桌面的「声音」设置中允许 Velmora 使用麦克风，并确认选中了正确的输入设备且没有静音。"_s);
}

void openPrivacySettings(const QString& anchor, QWidget* parent) {
    const UrlOpener::PrivacyPane pane = anchor == u"Privacy_Accessibility"_s
                                            ? UrlOpener::PrivacyPane::accessibility
                                            : UrlOpener::PrivacyPane::microphone;
    // The written hint is only the fallback for when the settings could not be opened.
    if (UrlOpener::current().openPrivacySettings(pane)) {
        return;
    }
    // Shown with show(), not exec(), so the call returns at once and the app stays usable. The box
    // therefore lives on the heap and deletes itself when closed.
    auto* box = new QMessageBox(QMessageBox::Information, u"Velmora"_s, privacySettingsHint(anchor),
                                QMessageBox::Ok, parent);
    box->setObjectName(u"privacy-settings-hint"_s);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
}

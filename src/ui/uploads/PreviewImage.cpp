/*
 * Shows the picture of one uploaded file, fitted to the widget, and lets the user zoom it up to
 * six times and pan it. The functions of PreviewZoom do the arithmetic on a state of scale and
 * offset, both relative to the fitted image at the widget's centre. The widget turns wheel, mouse,
 * gesture and button input into calls of them, then repaints and, where the scale may have
 * changed, updates the zoom bar. A cached thumbnail is shown first, and for image files the larger
 * preview replaces it when it is ready.
 */
#include "ui/uploads/PreviewImage.h"

#include "core/InterfaceLanguage.h"
#include "core/Symbols.h"
#include "ui/kit/ButtonKeys.h"
#include "ui/kit/FocusRing.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/PageControls.h"
#include "uploads/UploadThumbnailCache.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QWheelEvent>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace PreviewZoom {

namespace {

// Scale 1 is the whole image fitted into the area, not its size in pixels.
constexpr double minScale = 1.0;
constexpr double maxScale = 6.0;

// How far the image may move from the centre before its edge would come inside the area. A fitted
// width of 400 at scale 2 in an area of 500 gives (800 - 500) / 2 = 150. An axis on which the
// image does not overflow gives 0 and stays centred.
double bound(double scale, double fitted, double area) {
    return std::max(0.0, (scale * fitted - area) / 2);
}

QPointF clampOffset(QPointF offset, double scale, const QSizeF& fitted, const QSizeF& area) {
    const double bx = bound(scale, fitted.width(), area.width());
    const double by = bound(scale, fitted.height(), area.height());
    return {std::clamp(offset.x(), -bx, bx), std::clamp(offset.y(), -by, by)};
}

} // namespace

QSizeF fittedSize(const std::optional<QSizeF>& image, const QSizeF& area) {
    if (!image) {
        return area;
    }
    const double w = image->width();
    const double h = image->height();
    // Written as negated comparisons so that NaN is caught along with zero and negative sizes.
    if (!(w > 0) || !(h > 0) || !(area.width() > 0) || !(area.height() > 0)) {
        return {0, 0};
    }
    // The smaller ratio keeps the whole image visible: 2000x1000 in 500x400 gives min(0.25, 0.4)
    // and so 500x250. Small images are enlarged by the same rule.
    const double s = std::min(area.width() / w, area.height() / h);
    return {w * s, h * s};
}

// Keeps the image point under `anchor` in place, as far as the clamping allows. The anchor is
// measured from the centre of the area, like the offset.
void zoom(State& state, double factor, QPointF anchor, const QSizeF& fitted, const QSizeF& area) {
    const double target = std::max(factor * state.scale, minScale);
    const double next = std::min(target, maxScale);
    const double base = std::clamp(state.scale, minScale, maxScale);
    QPointF offset;
    // Back at scale 1 the offset stays zero, so the whole image is centred again.
    if (!(target < maxScale && next <= 1.000001)) {
        // Example: from scale 1 and offset 0, factor 2 at anchor 100 gives 100 - 100 * 2 = -100.
        // The point that was at 100 is now at 200 - 100 = 100.
        offset = clampOffset(anchor - (anchor - state.offset) * (next / base), next, fitted, area);
    }
    state.offset = offset;
    state.scale = next;
    // The starting values of drag and pinch move along, so a gesture under way builds on this
    // result and not on the former scale and offset.
    state.dragOrigin = offset;
    state.pinchOrigin = offset;
    state.pinchStart = next;
}

void pan(State& state, QPointF translation, const QSizeF& fitted, const QSizeF& area) {
    // Returns before `dragging` is set, so a fitted image never enters a drag.
    if (state.scale <= 1.001) {
        return;
    }
    // `translation` is the whole distance since the press, not the last step. It is therefore
    // added to the offset remembered here; adding it to the current one would count earlier
    // movement again.
    if (!state.dragging) {
        state.dragging = true;
        state.dragOrigin = state.offset;
    }
    state.offset = clampOffset(state.dragOrigin + translation, std::min(state.scale, maxScale), fitted, area);
}

void panEnded(State& state) {
    state.dragging = false;
    state.dragOrigin = state.offset;
}

// `magnification` is the total since the gesture began and applies to the scale at its start. From
// scale 2 and offset 40, a magnification of 1.5 gives scale 3 and, before clamping, offset 60. The
// centre of the area is the fixed point.
void pinch(State& state, double magnification, const QSizeF& fitted, const QSizeF& area) {
    if (!state.pinching) {
        state.pinching = true;
        state.pinchStart = state.scale;
        state.pinchOrigin = state.offset;
    }
    const double target = std::max(magnification * state.pinchStart, minScale);
    const double next = std::min(target, maxScale);
    const double base = std::clamp(state.pinchStart, minScale, maxScale);
    QPointF offset;
    if (!(target < maxScale && next <= 1.000001)) {
        offset = clampOffset(state.pinchOrigin * (next / base), next, fitted, area);
    }
    state.offset = offset;
    state.scale = next;
}

void pinchEnded(State& state) {
    state.pinching = false;
    state.pinchStart = state.scale;
    state.pinchOrigin = state.offset;
    state.dragOrigin = state.offset;
}

void reset(State& state) {
    state = State{};
}

// Exponential, so that equal movements in opposite directions cancel out. A delta of 8 gives a
// factor of about 1.066.
double wheelFactor(double delta) {
    return std::exp(delta * 0.008);
}

QString percentText(double scale) {
    return QString::number(qint64(std::round(scale * 100))) + u"%"_s;
}

// This limit and the two below leave a small tolerance, since repeated factors seldom land exactly
// on 1 or 6.
bool canZoomOut(double scale) {
    return scale > 1.02;
}

bool canZoomIn(double scale) {
    return scale < 5.99;
}

bool isWhole(double scale) {
    return std::abs(scale - 1) < 0.02;
}

} // namespace PreviewZoom

namespace {

// A button of the zoom bar: a symbol or a text, white, dimmed while disabled; "current" draws the whole-image
// button highlighted.
class BarButton : public QAbstractButton {
public:
    // An empty symbol makes a text button, whose width is left to sizeHint; a symbol button is a
    // fixed square.
    BarButton(QString symbol, QString text, QWidget* parent)
        : QAbstractButton(parent)
        , m_symbol(std::move(symbol)) {
        ButtonKeys::pressOnReturn(this);
        setText(text);
        setCursor(Qt::PointingHandCursor);
        if (m_symbol.isEmpty()) {
            setFixedHeight(24);
        } else {
            setFixedSize(24, 24);
        }
    }
    // The highlighted text is set in a heavier, usually wider font, so the layout has to ask for
    // the size again.
    void setCurrent(bool current) {
        m_current = current;
        updateGeometry();
        update();
    }
    QSize sizeHint() const override {
        if (!m_symbol.isEmpty()) {
            return {24, 24};
        }
        const QFont font = Fonts::system(12, m_current ? QFont::DemiBold : QFont::Normal);
        return {int(std::ceil(QFontMetricsF(font).horizontalAdvance(text()))) + 16, 24};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (!m_symbol.isEmpty()) {
            QColor ink(Qt::white);
            ink.setAlphaF(isEnabled() ? 0.92 : 0.35);
            Symbols::paint(painter, m_symbol, QRectF(rect()).adjusted(6.5, 6.5, -6.5, -6.5), ink);
            FocusRing::paint(painter, this, QRectF(rect()), 6);
            return;
        }
        painter.fillPath(roundedRect(rect(), 6), QColor(255, 255, 255, m_current ? 71 : 26));
        QColor ink(Qt::white);
        ink.setAlphaF(m_current ? 1.0 : 0.72);
        painter.setPen(ink);
        painter.setFont(Fonts::system(12, m_current ? QFont::DemiBold : QFont::Normal));
        painter.drawText(rect(), Qt::AlignCenter, text());
        FocusRing::paint(painter, this, QRectF(rect()), 6);
    }

private:
    QString m_symbol;
    bool m_current = false;
};

class ZoomBar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(roundedRect(rect(), 10), QColor(0, 0, 0, 140));
    }
};

// The view may be deleted while the load is awaited, hence the guarded pointer and the file taken
// by value. If the load fails, the view keeps what it shows.
QCoro::Task<void> loadPreview(QPointer<UploadPreviewImage> view, VelmoraUpload::File file) {
    const std::optional<QImage> image =
        co_await UploadThumbnailCache::shared().load(file, UploadThumbnailCache::Kind::preview);
    if (view && image && !image->isNull()) {
        view->setImage(*image);
    }
}

} // namespace

UploadPreviewImage::UploadPreviewImage(VelmoraUpload::File file, QWidget* parent)
    : QWidget(parent)
    , m_file(std::move(file)) {
    setObjectName(u"upload-preview-image"_s);
    setAttribute(Qt::WA_AcceptTouchEvents);
    m_bar = new ZoomBar(this);
    m_bar->setObjectName(u"upload-zoom-bar"_s);
    auto* row = new QHBoxLayout(m_bar);
    row->setContentsMargins(8, 5, 8, 5);
    row->setSpacing(4);
    m_minus = new BarButton(u"minus"_s, {}, m_bar);
    m_minus->setObjectName(u"upload-zoom-out"_s);
    m_percent = new QLabel(m_bar);
    m_percent->setObjectName(u"upload-zoom-percent"_s);
    m_percent->setFont(Fonts::system(12, QFont::Medium));
    m_percent->setStyleSheet(u"color: white"_s);
    m_percent->setAlignment(Qt::AlignCenter);
    m_percent->setMinimumWidth(44);
    m_plus = new BarButton(u"plus"_s, {}, m_bar);
    m_plus->setObjectName(u"upload-zoom-in"_s);
    m_whole = new BarButton({}, InterfaceLanguage::localized(u"Whole image"_s, u"看全图"_s), m_bar);
    m_whole->setObjectName(u"upload-zoom-whole"_s);
    row->addWidget(m_minus);
    row->addWidget(m_percent);
    row->addWidget(m_plus);
    row->addWidget(m_whole);
    // An empty anchor is the centre. 0.8 and 1.25 are reciprocal, so one step in and one step out
    // cancel unless a limit intervenes.
    connect(m_minus, &QAbstractButton::clicked, this, [this] { zoomBy(0.8, {}); });
    connect(m_plus, &QAbstractButton::clicked, this, [this] { zoomBy(1.25, {}); });
    connect(m_whole, &QAbstractButton::clicked, this, &UploadPreviewImage::resetZoom);
    m_bar->hide();
    // Comes last because load calls refreshBar, which uses all the parts of the bar created above.
    load();
}

void UploadPreviewImage::load() {
    // A picture already shown is not replaced by the smaller thumbnail.
    if (m_image.isNull()) {
        if (std::optional<QImage> thumb = UploadThumbnailCache::shared().thumbnail(m_file.token)) {
            m_image = *thumb;
        }
    }
    refreshBar();
    // Files of other types, such as videos, stay with their thumbnail.
    if (m_file.type.startsWith(u"image/"_s)) {
        if (std::optional<QImage> cached = UploadThumbnailCache::shared().preview(m_file.token)) {
            setImage(*cached);
            return;
        }
        loadPreview(QPointer<UploadPreviewImage>(this), m_file);
    }
}

// Leaves the zoom alone. As the scale refers to the fitted size, a preview with the thumbnail's
// proportions appears in the same place, just sharper.
void UploadPreviewImage::setImage(const QImage& image) {
    m_image = image;
    refreshBar();
    update();
}

QSizeF UploadPreviewImage::fitted() const {
    return PreviewZoom::fittedSize(m_image.isNull() ? std::nullopt : std::optional<QSizeF>(m_image.size()),
                                   QSizeF(size()));
}

void UploadPreviewImage::zoomBy(double factor, QPointF anchor) {
    PreviewZoom::zoom(m_zoom, factor, anchor, fitted(), QSizeF(size()));
    refreshBar();
    update();
}

void UploadPreviewImage::resetZoom() {
    PreviewZoom::reset(m_zoom);
    refreshBar();
    update();
}

void UploadPreviewImage::refreshBar() {
    m_bar->setVisible(!m_image.isNull());
    m_minus->setEnabled(PreviewZoom::canZoomOut(m_zoom.scale));
    m_plus->setEnabled(PreviewZoom::canZoomIn(m_zoom.scale));
    static_cast<BarButton*>(m_whole)->setCurrent(PreviewZoom::isWhole(m_zoom.scale));
    m_percent->setText(PreviewZoom::percentText(m_zoom.scale));
    // The percentage and the button's weight change the bar's width, so it must be resized before
    // its position in the bottom right corner is computed.
    m_bar->adjustSize();
    m_bar->move(width() - 12 - m_bar->width(), height() - 12 - m_bar->height());
}

// Converts from the top left corner to the centre: x = 450 in a widget 600 wide becomes 150.
QPointF UploadPreviewImage::anchorOf(QPointF position) const {
    return {position.x() - width() / 2.0, position.y() - height() / 2.0};
}

void UploadPreviewImage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipPath(roundedRect(rect(), 10));
    if (m_image.isNull()) {
        // Still loading: three dots in the middle.
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, 150));
        for (int i = -1; i <= 1; ++i) {
            painter.drawEllipse(QPointF(width() / 2.0 + i * 10, height() / 2.0), 2.5, 2.5);
        }
        return;
    }
    const QSizeF shown = fitted() * m_zoom.scale;
    const QRectF target(width() / 2.0 + m_zoom.offset.x() - shown.width() / 2,
                        height() / 2.0 + m_zoom.offset.y() - shown.height() / 2, shown.width(),
                        shown.height());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Only the visible part is drawn, so a deep zoom costs no more than the area.
    const QRectF visible = target.intersected(QRectF(rect()));
    // Also stops a target without area, as from a fitted size of zero, before the divisions below.
    if (visible.isEmpty()) {
        return;
    }
    // Image pixels per widget pixel. An image 2000 wide shown 1000 wide gives 2; centred in an
    // area of 500, its visible part starts 250 in, so the source starts at 500 and is 1000 wide.
    const double sx = m_image.width() / target.width();
    const double sy = m_image.height() / target.height();
    const QRectF source((visible.left() - target.left()) * sx, (visible.top() - target.top()) * sy,
                        visible.width() * sx, visible.height() * sy);
    painter.drawImage(visible, m_image, source);
}

void UploadPreviewImage::resizeEvent(QResizeEvent*) {
    refreshBar();
}

void UploadPreviewImage::wheelEvent(QWheelEvent* event) {
    const QPoint pixels = event->pixelDelta();
    const QPoint angle = event->angleDelta();
    // Touchpads usually report pixels. An ordinary wheel reports angles only, 120 to a notch.
    const bool precise = !pixels.isNull();
    const double dx = precise ? pixels.x() : angle.x() / 120.0;
    double dy = precise ? pixels.y() : angle.y() / 120.0;
    // Horizontal scrolls, and any while nothing is shown, belong to the views below.
    if (m_image.isNull() || std::abs(dx) > std::abs(dy)) {
        event->ignore();
        return;
    }
    if (!precise) {
        dy *= 8; // a notch counts as 8 points
    }
    // An event without real movement is passed on rather than consumed.
    if (std::abs(dy) < 0.01) {
        event->ignore();
        return;
    }
    zoomBy(PreviewZoom::wheelFactor(dy), anchorOf(event->position()));
    event->accept();
}

void UploadPreviewImage::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_pressAt = event->position();
    }
    event->accept();
}

void UploadPreviewImage::mouseMoveEvent(QMouseEvent* event) {
    if (!m_pressAt || m_image.isNull()) {
        return;
    }
    const QPointF translation = event->position() - *m_pressAt;
    // Shorter movements are clicks, not pans.
    if (!m_zoom.dragging && std::hypot(translation.x(), translation.y()) < 4) {
        return;
    }
    // Measured from the press, so the first pan includes the pixels travelled before the threshold
    // was reached.
    PreviewZoom::pan(m_zoom, translation, fitted(), QSizeF(size()));
    update();
}

void UploadPreviewImage::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // A plain click has started no drag to end. The press position is cleared either way,
        // which stops mouseMoveEvent from panning.
        if (m_zoom.dragging) {
            PreviewZoom::panEnded(m_zoom);
        }
        m_pressAt.reset();
    }
    event->accept();
}

void UploadPreviewImage::mouseDoubleClickEvent(QMouseEvent* event) {
    resetZoom();
    event->accept();
}

bool UploadPreviewImage::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture && !m_image.isNull()) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        // Zoom gestures arrive as increments, while pinch expects the total, so the product is
        // kept between events: two steps of 0.1 give 1.21. Being static it is shared by all these
        // widgets on the thread, and is therefore reset at both ends of a gesture.
        static thread_local double magnification = 1.0;
        switch (gesture->gestureType()) {
        case Qt::BeginNativeGesture:
            magnification = 1.0;
            break;
        case Qt::ZoomNativeGesture:
            magnification *= 1.0 + gesture->value();
            PreviewZoom::pinch(m_zoom, magnification, fitted(), QSizeF(size()));
            refreshBar();
            update();
            break;
        case Qt::EndNativeGesture:
            PreviewZoom::pinchEnded(m_zoom);
            magnification = 1.0;
            break;
        default:
            break;
        }
        return true;
    }
    return QWidget::event(event);
}

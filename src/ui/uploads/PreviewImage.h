#pragma once

#include "uploads/VelmoraUpload.h"

#include <QImage>
#include <QPointF>
#include <QSizeF>
#include <QWidget>
#include <optional>

class QAbstractButton;
class QLabel;

// The zoom state of an image preview and its steps. Offsets are the image centre's displacement from the
// area's centre, x right and y down. After every step 1 <= scale <= 6 and each offset stays within
// max(0, (scale * fitted - area) / 2).
namespace PreviewZoom {

struct State {
    double scale = 1.0;
    QPointF offset;
    QPointF dragOrigin;
    double pinchStart = 1.0;
    QPointF pinchOrigin;
    bool dragging = false;
    bool pinching = false;
};

// The image fitted into the area (enlarged when smaller); the area itself without an image, nothing for an
// empty one.
QSizeF fittedSize(const std::optional<QSizeF>& image, const QSizeF& area);
// Multiplies the scale by `factor` about `anchor` (relative to the area's centre).
void zoom(State& state, double factor, QPointF anchor, const QSizeF& fitted, const QSizeF& area);
// A pan by `translation` since it began; nothing at 100.1 % and below.
void pan(State& state, QPointF translation, const QSizeF& fitted, const QSizeF& area);
void panEnded(State& state);
// A pinch of magnification `m` since it began, about the area's centre.
void pinch(State& state, double magnification, const QSizeF& fitted, const QSizeF& area);
void pinchEnded(State& state);
void reset(State& state);
// The scale's factor for a wheel movement of `delta` points.
double wheelFactor(double delta);
// "113%": the scale in percent, halves away from zero.
QString percentText(double scale);
bool canZoomOut(double scale);
bool canZoomIn(double scale);
bool isWhole(double scale);

} // namespace PreviewZoom

// A still image of the preview fitted into its area, zoomable from 100 % to 600 % by the wheel (about the
// pointer), pinch, the zoom bar's minus and plus, and panned by dragging; a double click or "Whole image"
// returns to 100 %. Shows the cached thumbnail at once and the preview picture (2400 pixels at most) when it
// arrives. One view per file.
class UploadPreviewImage : public QWidget {
    Q_OBJECT

public:
    explicit UploadPreviewImage(VelmoraUpload::File file, QWidget* parent = nullptr);

    const PreviewZoom::State& zoomState() const { return m_zoom; }
    bool hasImage() const { return !m_image.isNull(); }
    QSizeF fitted() const;
    void zoomBy(double factor, QPointF anchor);
    void resetZoom();
    // Shows `image` (tests, benchmarks); zoom is kept.
    void setImage(const QImage& image);

    QAbstractButton* zoomOutButton() const { return m_minus; }
    QAbstractButton* zoomInButton() const { return m_plus; }
    QAbstractButton* wholeButton() const { return m_whole; }
    QLabel* percentLabel() const { return m_percent; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void load();
    void refreshBar();
    QPointF anchorOf(QPointF position) const;

    VelmoraUpload::File m_file;
    QImage m_image;
    PreviewZoom::State m_zoom;
    std::optional<QPointF> m_pressAt;
    QWidget* m_bar = nullptr;
    QAbstractButton* m_minus = nullptr;
    QAbstractButton* m_plus = nullptr;
    QAbstractButton* m_whole = nullptr;
    QLabel* m_percent = nullptr;
};

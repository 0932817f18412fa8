#pragma once

#include <QWidget>
#include <optional>
#include <span>

class QPainter;
class QPainterPath;

// The application's own line icons: drawings on a 24-unit grid (every coordinate between 2 and 22), stroked
// with round caps and joins or filled, in whatever colour the caller sets. Raw values are the case names
// (`delete_` reads "delete").
enum class VelmoraIconKind {
    mic,
    micFill,
    pause,
    returnKey,
    delete_,
    collapse,
    expand,
    close,
    check,
    plus,
    more,
    settings,
    search,
    trash,
    warning,
    chevronRight,
    chevronDown,
    chevronUp,
    arrowLeft,
    arrowRight,
    keyboard,
    globe,
    grid,
    wave,
    undo,
    redo,
    copy,
    paste,
    cut,
    upload,
    dpad,
    shift,
    shiftFill,
    caps,
    translate,
    arrowUp,
    arrowDown,
    stop,
    play,
    star,
    attach,
    sparkle,
    edit,
    report,
    chat,
    code,
    git,
    server,
    panes,
    ctrl,
    command,
    textCursor,
    keyboardHide,
    folder,
    doc,
    image,
    home,
    history,
    dictionary,
    terminal,
    account
};

// The size tier: s 16 points (line 2.0 × 16/24), m 20 (1.8 × 20/24), l 24 (1.8).
enum class VelmoraIconTier { s, m, l };

namespace VelmoraIcons {

// One path operation in grid units: move, line, cubic curve (two controls, then the end point) or close.
struct Op {
    enum class Type { m, l, c, z };
    Type type;
    float v[6];
};

// Every kind in declaration order.
std::span<const VelmoraIconKind> allCases();
// Raw values are the case names; matching is exact (case-sensitive).
QString rawValue(VelmoraIconKind kind);
std::optional<VelmoraIconKind> kindFromRawValue(const QString& raw);

std::span<const Op> strokeOps(VelmoraIconKind kind);
std::span<const Op> fillOps(VelmoraIconKind kind);

// The kind's stroke or fill list laid into `rect`: scaled by min(width, height) / 24 and anchored at the
// top-left corner (not centred in a rectangle that is not square). Empty when the list is.
QPainterPath strokePath(VelmoraIconKind kind, const QRectF& rect);
QPainterPath fillPath(VelmoraIconKind kind, const QRectF& rect);

double size(VelmoraIconTier tier);
double strokeWidth(VelmoraIconTier tier);

// Draws the icon in a square of the tier's size whose top-left corner is `origin`.
void paint(QPainter& painter, VelmoraIconKind kind, VelmoraIconTier tier, const QPointF& origin,
           const QColor& color);

} // namespace VelmoraIcons

// The icon as a widget of the tier's size, in its foreground colour (the palette's window text unless one is
// set). It adds nothing to the accessibility tree and lets clicks through to the control around it.
class VelmoraIcon : public QWidget {
    Q_OBJECT

public:
    VelmoraIcon(VelmoraIconKind kind, VelmoraIconTier tier, QWidget* parent = nullptr);

    VelmoraIconKind kind() const { return m_kind; }
    VelmoraIconTier tier() const { return m_tier; }
    void setKind(VelmoraIconKind kind);
    void setColor(const QColor& color);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    VelmoraIconKind m_kind;
    VelmoraIconTier m_tier;
    std::optional<QColor> m_color;
};

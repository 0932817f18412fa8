/*
 * Paints the result capsule by hand and places its parts. The preview string, the action title and
 * the action button's visibility are set first; layoutCapsule() then measures the texts, moves the
 * subviews and returns the width, and a later change of text needs that call again. A mouse
 * release inside a button and a screen reader's press both end in the button's onClick. Presses
 * that no subview takes reach the capsule and drag its window.
 */
#include "round/ResultCapsuleView.h"

#include "round/RoundColors.h"
#include "round/SVGPath.h"

#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

// What a screen reader finds in the drawn capsule: the preview line as text, and the two buttons with their
// names and a press. The buttons never take the focus, so the press is the only way to them without a mouse.
class CapsuleTextAccessible : public QAccessibleWidget {
public:
    explicit CapsuleTextAccessible(CapsulePreviewLabel* label)
        : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            return static_cast<const CapsulePreviewLabel*>(widget())->string();
        }
        return QAccessibleWidget::text(t);
    }
};

class CapsuleButtonAccessible : public QAccessibleWidget {
public:
    CapsuleButtonAccessible(QWidget* button, std::function<void()> press)
        : QAccessibleWidget(button, QAccessible::Button)
        , m_press(std::move(press)) {}

    QStringList actionNames() const override { return {pressAction()}; }

    void doAction(const QString& name) override {
        // An interface can still be asked while its button is hidden, so such a press is ignored.
        // With the widget as the timer's context, a queued press is dropped if the button is
        // destroyed first.
        if (name != pressAction() || !widget()->isVisible()) {
            return;
        }
        // After the caller's answer, as a click comes after its event: the press may close the capsule.
        QTimer::singleShot(0, widget(), m_press);
    }

    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    std::function<void()> m_press;
};

template <typename Button>
std::function<void()> pressOf(Button* button) {
    // Looks up onClick at the press and not when the interface is made, so a callback set or
    // replaced later is the one that runs.
    return [button] {
        if (button->onClick) {
            // The copy keeps the callback alive while it runs, even if it replaces onClick or
            // destroys the button; the mouse handlers do the same.
            std::function<void()> click = button->onClick;
            click();
        }
    };
}

QAccessibleInterface* capsuleAccessible(const QString&, QObject* object) {
    if (auto* label = qobject_cast<CapsulePreviewLabel*>(object)) {
        return new CapsuleTextAccessible(label);
    }
    if (auto* action = qobject_cast<CapsuleActionButton*>(object)) {
        return new CapsuleButtonAccessible(action, pressOf(action));
    }
    if (auto* close = qobject_cast<CapsuleCloseButton*>(object)) {
        return new CapsuleButtonAccessible(close, pressOf(close));
    }
    // Null lets Qt go on to its other factories for objects that are not the capsule's.
    return nullptr;
}

// The first of the capsule's views installs their interfaces, so that none of them ever gets the stock one.
void makeQuiet(QWidget* widget) {
    static const bool installed = [] {
        QAccessible::installFactory(capsuleAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    widget->setFocusPolicy(Qt::NoFocus);
    widget->setAttribute(Qt::WA_TranslucentBackground);
}

// The product mark: a speech bubble with a dot, and three level bars inside it.
struct MarkShape {
    const char16_t* data;
    QColor (*colour)();
};
// Painted in this order, so the bars land on top of the bubble. Coordinates are in the 26.88 by 24
// design space: the dot's right edge is at 26.88, and the three bars, 4, 10 and 6 high, are all
// centred on y = 9.
const MarkShape markShapes[] = {
    {u"M1 4 C1 1.8 2.8 0 5 0 L19.88 0 C22.08 0 23.88 1.8 23.88 4 L23.88 13 C23.88 15.2 22.08 17 19.88 17 "
     u"L10.5 17 L5 22.5 L5.5 17 L5 17 C2.8 17 1 15.2 1 13 Z",
     RoundColors::amber},
    {u"M22.88 20.5 C22.88 19.4 23.78 18.5 24.88 18.5 C25.98 18.5 26.88 19.4 26.88 20.5 "
     u"C26.88 21.6 25.98 22.5 24.88 22.5 C23.78 22.5 22.88 21.6 22.88 20.5 Z",
     RoundColors::amber},
    {u"M6.5 7 L8.9 7 L8.9 11 L6.5 11 Z", RoundColors::orange},
    {u"M11.24 4 L13.64 4 L13.64 14 L11.24 14 Z", RoundColors::navy},
    {u"M15.98 6 L18.38 6 L18.38 12 L15.98 12 Z", RoundColors::paleAmber},
};

} // namespace

VelmoraMarkView::VelmoraMarkView(QWidget* parent)
    : QWidget(parent) {
    makeQuiet(this);
}

void VelmoraMarkView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (const MarkShape& shape : markShapes) {
        const std::optional<QPainterPath> path =
            SVGPath::parse(QString::fromUtf16(shape.data), QRectF(rect()), designWidth, designHeight);
        if (path) {
            painter.fillPath(*path, shape.colour());
        }
    }
}

CapsulePreviewLabel::CapsulePreviewLabel(QWidget* parent)
    : QWidget(parent) {
    makeQuiet(this);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CapsulePreviewLabel::setString(const QString& string) {
    if (m_string == string) {
        return;
    }
    // Stored before the event goes out, because a screen reader may ask for the name at once and
    // CapsuleTextAccessible answers from m_string.
    m_string = string;
    QAccessibleEvent changed(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
    update();
}

QString CapsulePreviewLabel::elidedString() const {
    return QFontMetricsF(ResultCapsuleView::previewFont()).elidedText(m_string, Qt::ElideRight, width());
}

void CapsulePreviewLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(ResultCapsuleView::previewFont());
    painter.setPen(RoundColors::previewText());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, elidedString());
}

CapsuleActionButton::CapsuleActionButton(QWidget* parent)
    : QWidget(parent) {
    makeQuiet(this);
    setObjectName(u"result-action"_s);
}

void CapsuleActionButton::setTitle(const QString& title) {
    m_title = title;
    // CapsuleButtonAccessible supplies no name itself, so the title has to be given to the widget
    // too.
    setAccessibleName(title);
    update();
}

void CapsuleActionButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    QPainterPath pill;
    pill.addRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
    painter.fillPath(pill, RoundColors::amber());
    painter.setFont(ResultCapsuleView::actionFont());
    painter.setPen(RoundColors::actionTitle());
    painter.drawText(bounds, Qt::AlignCenter | Qt::TextSingleLine, m_title);
}

void CapsuleActionButton::mousePressEvent(QMouseEvent* event) {
    // QWidget's own handler ignores the press, which would pass it to the capsule and start a
    // drag; accepting it also brings the release to this button.
    event->accept();
}

void CapsuleActionButton::mouseReleaseEvent(QMouseEvent* event) {
    // A press dragged out of the button does nothing.
    if (rect().contains(event->position().toPoint()) && onClick) {
        std::function<void()> click = onClick;
        click();
    }
}

CapsuleCloseButton::CapsuleCloseButton(QWidget* parent)
    : QWidget(parent) {
    makeQuiet(this);
    setObjectName(u"result-close"_s);
}

void CapsuleCloseButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(ResultCapsuleView::previewFont());
    painter.setPen(RoundColors::closeGlyph());
    painter.drawText(rect(), Qt::AlignCenter, u"✕"_s);
}

void CapsuleCloseButton::mousePressEvent(QMouseEvent* event) {
    event->accept();
}

void CapsuleCloseButton::mouseReleaseEvent(QMouseEvent* event) {
    if (rect().contains(event->position().toPoint()) && onClick) {
        std::function<void()> click = onClick;
        click();
    }
}

ResultCapsuleView::ResultCapsuleView(QWidget* parent)
    : QWidget(parent)
    , logo(new VelmoraMarkView(this))
    , preview(new CapsulePreviewLabel(this))
    , action(new CapsuleActionButton(this))
    , close(new CapsuleCloseButton(this)) {
    makeQuiet(this);
    setObjectName(u"result-capsule"_s);
}

QFont ResultCapsuleView::previewFont() {
    QFont font;
    font.setPixelSize(14);
    return font;
}

QFont ResultCapsuleView::actionFont() {
    QFont font;
    font.setPixelSize(13);
    font.setBold(true);
    return font;
}

// From the left: 32 margin, 26.88 mark, 12 gap, preview a, 12 gap, the action c and 12 more if
// shown, 24 for close, 32 margin; the fixed parts make 138.88. With a = 100 and c = 70 the action
// goes to 182.88, close to 264.88, and the width is ceil(320.88) = 321. Only the subviews are
// moved; the caller has to apply the width.
int ResultCapsuleView::layoutCapsule() {
    // A preview wider than 300 gets 300 and is cut with an ellipsis when drawn.
    const double a =
        std::clamp(std::ceil(QFontMetricsF(previewFont()).horizontalAdvance(preview->string())), 0.0, 300.0);
    // isHidden() tells an explicit hide; isVisible() would also be false while the window itself
    // is not yet shown, and the action would lose its place.
    const bool showsAction = !action->isHidden();
    const double c = std::ceil(QFontMetricsF(actionFont()).horizontalAdvance(action->title())) + 28;
    const int width = static_cast<int>(std::ceil(138.88 + a + (showsAction ? c + 12 : 0)));
    // Frames from the top of the 80-point view; every row is 28 from the top and 24 high.
    auto place = [](QWidget* view, double x, double w) {
        view->setGeometry(qRound(x), 28, qRound(w), 24);
    };
    place(logo, 32, 26.88);
    place(preview, 70.88, a);
    if (showsAction) {
        place(action, 82.88 + a, c);
    }
    place(close, 82.88 + a + (showsAction ? c + 12 : 0), 24);
    return width;
}

void ResultCapsuleView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // With shadowRoom 18 the body of the 80 high view is 44 high and its radius 22. The shadow
    // uses exactly that room below: 12 of growth plus the shift of 6.
    const QRectF body = QRectF(rect()).adjusted(shadowRoom, shadowRoom, -shadowRoom, -shadowRoom);
    const double radius = body.height() / 2;
    // A soft shadow 6 below the body: layered translucent outlines fading out over the blur radius.
    const QColor shadow = RoundColors::capsuleShadow();
    constexpr int steps = 12;
    // The largest outline comes first and the smaller ones add to it, so the shadow gets denser
    // towards the body. The fades run from 1/12 to 12/12 and sum to 6.5; times 2/13 that is 1, so
    // the layers' alphas add up to the shadow's own.
    for (int i = steps; i >= 1; --i) {
        QColor layer = shadow;
        layer.setAlphaF(shadow.alphaF() * 2.0f / (steps + 1));
        QPainterPath path;
        const double grow = i;
        path.addRoundedRect(body.translated(0, 6).adjusted(-grow, -grow, grow, grow), radius + grow,
                            radius + grow);
        QColor faded = layer;
        faded.setAlphaF(layer.alphaF() * static_cast<float>(steps - i + 1) / steps);
        painter.fillPath(path, faded);
    }
    QPainterPath capsule;
    capsule.addRoundedRect(body, radius, radius);
    painter.fillPath(capsule, RoundColors::capsuleBody());
    painter.setPen(QPen(RoundColors::capsuleOutline(), 1));
    painter.drawPath(capsule);
}

void ResultCapsuleView::mousePressEvent(QMouseEvent* event) {
    m_dragging = event->button() == Qt::LeftButton;
    // Global positions are used because the window moves under the pointer during a drag, while
    // the offset from its corner stays constant.
    m_dragOffset = event->globalPosition().toPoint() - window()->pos();
}

void ResultCapsuleView::mouseMoveEvent(QMouseEvent* event) {
    // m_dragging is not cleared on release, so the held left button is checked as well.
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        window()->move(event->globalPosition().toPoint() - m_dragOffset);
    }
}

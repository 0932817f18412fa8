/*
 * Draws and runs a fixed-size box in which the user sets a shortcut made of modifier keys. A click
 * starts recording, which claims the shared coordinator's active id, pauses the shortcut monitor
 * and puts an event filter on the whole application. Modifier changes then arrive from the monitor
 * in handleFlags, while the filter takes the ordinary keys and watches for clicks outside the box.
 * Releasing the whole chord either hands it to the owner's onSave or, when validate rejects it,
 * shows the reason and keeps recording. Both outcomes pass through refresh, which brings the
 * message, glow, clear button and accessible name in line with the state and schedules a repaint.
 * The monitor, its capture callback and the coordinator are shared between boxes, so the order of
 * steps in starting and stopping matters.
 */
#include "desktop/ShortcutRecorderBox.h"

#include "base/ThreadCheck.h"
#include "core/InterfaceLanguage.h"
#include "desktop/KeyCap.h"
#include "desktop/RecorderColors.h"
#include "desktop/ShortcutMonitor.h"
#include "desktop/ShortcutRecorderCoordinator.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetricsF>
#include <QGraphicsDropShadowEffect>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>
#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int boxWidth = 196;
constexpr int boxHeight = 34;
constexpr qreal boxRadius = 8;
constexpr int clearDiameter = 22;
constexpr int clearTrailingInset = 6;
constexpr qreal rowSpacing = 4;
// Device-independent Fn, Command, Option, Control and Shift flags.
constexpr quint64 anyModifierFlags = 0x9E0000;

QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

// Sized in pixels rather than points, because the box has fixed dimensions and point sizes would
// change with the screen's DPI.
QFont pixelFont(int pixels, QFont::Weight weight = QFont::Normal) {
    QFont font;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// The texts are functions rather than constants, so each refresh or repaint asks InterfaceLanguage
// again.
QString emptyText() {
    return InterfaceLanguage::localized(u"Click to set shortcut"_s, u"点击设置快捷键"_s);
}
QString pressText() {
    return InterfaceLanguage::localized(u"Press shortcut…"_s, u"按下快捷键…"_s);
}
QString releaseText() {
    return InterfaceLanguage::localized(u"Release to save"_s, u"松开保存"_s);
}
QString modifiersOnlyText() {
    return InterfaceLanguage::localized(u"Modifier keys only (Ctrl / Alt / Shift / Super)"_s,
                                        u"仅支持修饰键（Ctrl / Alt / Shift / Super）"_s);
}
QString escText() {
    return InterfaceLanguage::localized(u"esc"_s, u"esc"_s);
}

// Keys whose presses the recorder takes silently: their changes arrive from the shortcut monitor.
bool isModifierQtKey(int key) {
    // A key missing from this list, Caps Lock for example, counts as an ordinary key and brings up
    // the modifiers-only hint in eventFilter.
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
        return true;
    default:
        return false;
    }
}

// One element of the box's row: its width and how it draws itself at a left edge.
struct RowItem {
    // Known before anything is drawn, so paintEvent can total the row and centre it.
    qreal width;
    std::function<void(QPainter&, qreal left, const QRectF& row)> draw;
};

RowItem textItem(const QString& text, const QFont& font, const QColor& color) {
    const qreal width = QFontMetricsF(font).horizontalAdvance(text);
    // Captures by value, since the item is drawn after the arguments have gone out of scope.
    return {width, [=](QPainter& painter, qreal left, const QRectF& row) {
                painter.setFont(font);
                painter.setPen(color);
                // The extra unit of width leaves room for rounding, so the last glyph is not
                // clipped.
                painter.drawText(QRectF(left, row.top(), width + 1, row.height()),
                                 Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
            }};
}

// A small label on a rounded pill (padding 6 by 2, radius 4, primary at 8%).
RowItem pillItem(const QString& text, const QFont& font, const QColor& color, const QColor& primary) {
    const QFontMetricsF metrics(font);
    const qreal width = metrics.horizontalAdvance(text) + 12;
    const qreal height = metrics.height() + 4;
    return {width, [=](QPainter& painter, qreal left, const QRectF& row) {
                const QRectF pill(left, row.center().y() - height / 2, width, height);
                painter.setPen(Qt::NoPen);
                painter.setBrush(withAlpha(primary, 0.08));
                painter.drawRoundedRect(pill, 4, 4);
                painter.setFont(font);
                painter.setPen(color);
                painter.drawText(pill, Qt::AlignCenter | Qt::TextSingleLine, text);
            }};
}

// Puts a "+" between neighbouring caps but not before the first: two names give three items, and
// an empty list gives none.
QList<RowItem> capItems(const QStringList& names, const QPalette& palette, const QColor& secondary) {
    QList<RowItem> items;
    for (const QString& name : names) {
        if (!items.isEmpty()) {
            items.append(textItem(u"+"_s, pixelFont(11), secondary));
        }
        const QSize size = KeyCap::capSize(name);
        items.append({qreal(size.width()), [=](QPainter& painter, qreal left, const QRectF& row) {
                          const QRectF cap(left, row.center().y() - size.height() / 2.0, size.width(),
                                           size.height());
                          KeyCap::paint(painter, cap, name, palette);
                      }});
    }
    return items;
}

// Return and Enter press a focused button as Space does, as on the rest of this desktop; once a press.
bool pressedByReturn(QAbstractButton& button, QKeyEvent* event) {
    // Enter on the number pad carries KeypadModifier, so that flag is masked out; with Ctrl, Alt
    // or Shift held the key is left to the button's default handling.
    if ((event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) ||
        (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
        return false;
    }
    if (!event->isAutoRepeat()) {
        button.click();
    }
    // Auto-repeats are reported as handled too, though they click nothing, so the caller does not
    // pass them to the base class.
    return true;
}

} // namespace

// The box itself: a button covering the whole box, drawn by hand.
class ShortcutRecorderBox::BoxButton final : public QAbstractButton {
public:
    explicit BoxButton(ShortcutRecorderBox& box)
        : QAbstractButton(&box)
        , m_box(box) {
        setFixedSize(boxWidth, boxHeight);
        // Makes Qt send the HoverEnter and HoverLeave events on which event() repaints; paintEvent
        // picks its colours by underMouse().
        setAttribute(Qt::WA_Hover);
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* event) override {
        if (!pressedByReturn(*this, event)) {
            QAbstractButton::keyPressEvent(event);
        }
    }
    bool event(QEvent* event) override {
        if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) {
            update();
        }
        return QAbstractButton::event(event);
    }

private:
    ShortcutRecorderBox& m_box;
};

// The clear button: an "x" in a 22-point circle at the box's trailing edge.
class ShortcutRecorderBox::ClearButton final : public QAbstractButton {
public:
    explicit ClearButton(QWidget* parent)
        : QAbstractButton(parent) {
        setFixedSize(clearDiameter, clearDiameter);
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor primary = palette().color(QPalette::WindowText);
        const bool hovering = underMouse();
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(primary, hovering ? 0.16 : 0.05));
        painter.drawEllipse(QRectF(rect()));
        // The cross, about 9 points tall, semibold.
        painter.setPen(QPen(hovering ? primary : withAlpha(primary, 0.55), 1.6, Qt::SolidLine, Qt::RoundCap));
        const QPointF c = QRectF(rect()).center();
        const qreal h = 3.2;
        painter.drawLine(QPointF(c.x() - h, c.y() - h), QPointF(c.x() + h, c.y() + h));
        painter.drawLine(QPointF(c.x() - h, c.y() + h), QPointF(c.x() + h, c.y() - h));
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (!pressedByReturn(*this, event)) {
            QAbstractButton::keyPressEvent(event);
        }
    }
    bool event(QEvent* event) override {
        if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) {
            update();
            // The box behind also paints by its own hover state, so it is repainted along with
            // this button.
            if (parentWidget()) {
                parentWidget()->update();
            }
        }
        return QAbstractButton::event(event);
    }
};

void ShortcutRecorderBox::BoxButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const bool dark = RecorderColors::isDark(pal);
    const QColor primary = pal.color(QPalette::WindowText);
    const QColor secondary = withAlpha(primary, 0.55);
    const bool recording = m_box.m_recording;
    const bool hovering = underMouse();
    const bool set = m_box.m_options.shortcut.has_value();
    // isHidden() reports whether the button itself was hidden by refresh(), whereas isVisible()
    // would also be false while a parent is not shown.
    const bool clearShown = !m_box.m_clear->isHidden();
    // An error takes precedence over a warning, as in refresh(). When there is neither, the
    // optional stays empty and each state below falls back to its own border colour.
    const std::optional<QColor> message = m_box.m_inlineError     ? RecorderColors::error(dark)
                                          : m_box.m_inlineWarning ? RecorderColors::warning(dark)
                                                                  : std::optional<QColor>();

    QColor fill;
    QColor border;
    qreal borderWidth = 1;
    Qt::PenStyle borderStyle = Qt::SolidLine;
    if (recording) {
        fill = RecorderColors::fillRecording(dark);
        border = message.value_or(RecorderColors::accent(dark));
        borderWidth = 1.5;
    } else if (set) {
        fill = hovering ? RecorderColors::fillSetHover(dark) : RecorderColors::fillSet(dark);
        border = message.value_or(withAlpha(primary, hovering ? 0.22 : 0.12));
    } else {
        fill = hovering ? RecorderColors::fillEmptyHover(dark) : RecorderColors::fillEmpty(dark);
        border = message.value_or(withAlpha(primary, hovering ? 0.22 : 0.18));
        borderStyle = Qt::CustomDashLine;
    }
    // The border is drawn inside the shape.
    const QRectF shape =
        QRectF(rect()).adjusted(borderWidth / 2, borderWidth / 2, -borderWidth / 2, -borderWidth / 2);
    // The stroke is centred on the path, so the shape was inset by half the pen width: 0.75 on
    // each side for the 1.5 recording border. Without that the outer half would fall outside the
    // widget and be cut off.
    QPen pen(border, borderWidth, borderStyle);
    if (borderStyle == Qt::CustomDashLine) {
        // Qt counts dash lengths in pen widths, so dividing by the width keeps dashes of 4 and
        // gaps of 3 whatever the border's thickness.
        pen.setDashPattern({4 / borderWidth, 3 / borderWidth});
    }
    painter.setPen(pen);
    painter.setBrush(fill);
    painter.drawRoundedRect(shape, boxRadius, boxRadius);

    QList<RowItem> items;
    // m_held rather than m_pressed is shown, so the caps stay in place while the keys of a chord
    // are let go one after another.
    if (recording && !m_box.m_held.isEmpty()) {
        items = capItems(Shortcut::keyNames(m_box.m_held), pal, secondary);
        items.append(pillItem(releaseText(), pixelFont(10), RecorderColors::releaseHint(dark), primary));
    } else if (recording) {
        const QColor dot = message.value_or(RecorderColors::accent(dark));
        items.append({6, [dot](QPainter& p, qreal left, const QRectF& row) {
                          p.setPen(Qt::NoPen);
                          p.setBrush(dot);
                          p.drawEllipse(QRectF(left, row.center().y() - 3, 6, 6));
                      }});
        items.append(textItem(pressText(), pixelFont(12), primary));
        items.append(pillItem(escText(), pixelFont(10, QFont::Medium), secondary, primary));
    } else if (set) {
        items = capItems(Shortcut::keyNames(*m_box.m_options.shortcut), pal, secondary);
    } else {
        items.append(textItem(emptyText(), pixelFont(12), secondary));
    }

    // With the clear button shown, the row runs from 8 to 196 - 4 = 192, then gives up 22 + 6 and
    // ends at 164. The button starts at 168, which leaves a gap of 4. Without the button the row
    // ends at 188.
    const qreal trailingPadding = set && !recording && clearShown ? 4 : 8;
    QRectF row = QRectF(rect()).adjusted(8, 0, -trailingPadding, 0);
    if (clearShown) {
        row.setRight(row.right() - clearDiameter - clearTrailingInset);
    }
    qreal total = 0;
    for (const RowItem& item : items) {
        total += item.width;
    }
    // There is one gap fewer than there are items; the lower bound keeps an empty row from giving
    // a negative total.
    total += rowSpacing * std::max<qsizetype>(0, items.size() - 1);
    // Only the empty prompt is centred. If it is wider than the row, the offset is held at 0, so
    // it starts at the left edge and not before it.
    qreal left = set || recording ? row.left() : row.left() + std::max<qreal>(0, (row.width() - total) / 2);
    painter.save();
    // A row wider than the box is cut off one unit inside its edge instead of running over the
    // border.
    painter.setClipRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    for (const RowItem& item : items) {
        item.draw(painter, left, row);
        left += item.width + rowSpacing;
    }
    painter.restore();
}

ShortcutRecorderBox::ShortcutRecorderBox(Options options, QWidget* parent)
    : ShortcutRecorderBox(std::move(options), ShortcutMonitor::shared(),
                          ShortcutRecorderCoordinator::shared(), parent) {}

// The id is a fresh UUID for each box, which is how a box tells its own claim on the coordinator
// from another's. The clear button is a child of the box button, so it lies on top and takes the
// clicks in its area. The glow has to be installed before the closing refresh(), which uses it
// without a null check.
ShortcutRecorderBox::ShortcutRecorderBox(Options options, ShortcutMonitor& monitor,
                                         ShortcutRecorderCoordinator& coordinator, QWidget* parent)
    : QWidget(parent)
    , m_options(std::move(options))
    , m_monitor(monitor)
    , m_coordinator(coordinator)
    , m_id(QUuid::createUuid().toString(QUuid::WithoutBraces))
    , m_box(new BoxButton(*this))
    , m_clear(new ClearButton(m_box))
    , m_message(new QLabel(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(m_box, 0, Qt::AlignTrailing);
    layout->addWidget(m_message, 0, Qt::AlignTrailing);

    m_box->setObjectName(m_options.accessibilityId.value_or(u"shortcut-recorder-button"_s));
    // Placed by hand, as no layout manages the box's inside: x = 196 - 6 - 22 = 168, y = (34 - 22)
    // / 2 = 6.
    m_clear->move(boxWidth - clearTrailingInset - clearDiameter, (boxHeight - clearDiameter) / 2);
    m_clear->setToolTip(m_options.removeHelpText);
    m_clear->setAccessibleName(m_options.removeHelpText);
    m_message->setFont(pixelFont(11));
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignTrailing | Qt::AlignTop);
    m_message->setFixedWidth(boxWidth);
    // Measured after setFont(), since the line spacing must be that of the 11-pixel font; a
    // spacing of 14 would allow 30.
    m_message->setMaximumHeight(2 * m_message->fontMetrics().lineSpacing() + 2); // at most two lines

    auto* glow = new QGraphicsDropShadowEffect(m_box);
    glow->setOffset(0, 0);
    glow->setBlurRadius(12); // a blur radius of 6 points each way
    m_box->setGraphicsEffect(glow);

    connect(m_box, &QAbstractButton::clicked, this, [this] {
        // A second click on the box ends the recording as a cancel, with nothing saved.
        if (m_recording) {
            stopRecording(true);
        } else {
            startRecording();
        }
    });
    connect(m_clear, &QAbstractButton::clicked, this, [this] {
        // Only tells the owner; the displayed shortcut stays until setShortcut() is called.
        if (m_options.onClearOrRemove) {
            m_options.onClearOrRemove();
        }
    });
    connect(&m_coordinator, &ShortcutRecorderCoordinator::activeIDChanged, this, [this] {
        // Another box has claimed the coordinator, or the claim was dropped, so this one gives
        // way. stopRecording() clears m_recording before it releases the id, so its own release
        // does not lead back in here.
        if (m_recording && m_coordinator.activeID() != m_id) {
            stopRecording(true);
        }
    });
    refresh();
}

ShortcutRecorderBox::~ShortcutRecorderBox() {
    // The owner may be half gone already, so no onCancel here; the shared objects are set free.
    if (m_recording) {
        qApp->removeEventFilter(this);
        m_monitor.onCaptureFlagsChanged = nullptr;
        if (m_coordinator.activeID() == m_id) {
            m_coordinator.setActiveID(std::nullopt);
        }
        m_monitor.setPaused(false);
    }
}

// The owner's way to change what the box shows. Recording a chord does not write
// m_options.shortcut: it calls onSave, and the owner passes the accepted value back through here.
// No callback is called from here, so calling it from within onSave does not loop.
void ShortcutRecorderBox::setShortcut(const std::optional<Shortcut>& shortcut) {
    m_options.shortcut = shortcut;
    refresh();
}

QAbstractButton* ShortcutRecorderBox::boxButton() const {
    return m_box;
}

QAbstractButton* ShortcutRecorderBox::clearButton() const {
    return m_clear;
}

// The id is claimed first so that a box still recording stops before this one sets up. That box's
// stopRecording() clears the capture callback and resumes the monitor, which would undo this box's
// setup if it ran later.
void ShortcutRecorderBox::startRecording() {
    VELMORA_ASSERT_MAIN_THREAD();
    m_coordinator.setActiveID(m_id);
    m_recording = true;
    m_held.clear();
    m_pressed.clear();
    m_inlineWarning.reset();
    m_inlineError.reset();
    // Set before the pause, so the callback is in place once the monitor starts handing over
    // modifier changes.
    m_monitor.onCaptureFlagsChanged = [this](quint16 keyCode, quint64 flags) {
        handleFlags(keyCode, flags);
    };
    m_monitor.setPaused(true);
    // The application's own key presses and clicks, like a local event monitor.
    qApp->installEventFilter(this);
    refresh();
}

// Ends a recording and gives back everything startRecording() took. `notify` is false after a
// save, so the owner hears either onSave or onCancel for one recording, not both. wasRecording
// keeps a call on an idle box from reporting a cancel.
void ShortcutRecorderBox::stopRecording(bool notify) {
    VELMORA_ASSERT_MAIN_THREAD();
    const bool wasRecording = m_recording;
    // Cleared before the shared objects are touched, because releasing the id can signal back into
    // this box, and that handler acts only while m_recording is true.
    m_recording = false;
    m_held.clear();
    m_pressed.clear();
    m_inlineWarning.reset();
    m_inlineError.reset();
    qApp->removeEventFilter(this);
    m_monitor.onCaptureFlagsChanged = nullptr;
    // When another box has taken over, the active id is already that box's and must be left alone.
    if (m_coordinator.activeID() == m_id) {
        m_coordinator.setActiveID(std::nullopt);
    }
    m_monitor.setPaused(false);
    refresh();
    // Called last, when the filter, the monitor and the id have been released, so the owner finds
    // the box idle and may start a new recording from the callback.
    if (notify && wasRecording && m_options.onCancel) {
        m_options.onCancel();
    }
}

// Follows the modifiers through two sets: m_pressed holds those down now, m_held all those seen
// since the chord began. Pressing Ctrl, then Alt, then releasing Ctrl and Alt takes m_pressed
// through {Ctrl}, {Ctrl, Alt}, {Alt} and {}, while m_held grows to {Ctrl, Alt} and stays there.
// The empty m_pressed ends the chord, and m_held is what gets saved.
void ShortcutRecorderBox::handleFlags(quint16 keyCode, quint64 flags) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_recording) {
        return;
    }
    // Any modifier change takes down the last message, so a rejection stays readable until the
    // user begins another try.
    m_inlineWarning.reset();
    m_inlineError.reset();
    QSet<quint16> next = m_pressed;
    const QSet<quint16> fromFlags = Shortcut::keysFromFlags(flags);
    if (fromFlags.isEmpty() && (flags & anyModifierFlags)) {
        // Flags without the left/right bits: the changed key decides.
        const bool tableKey =
            std::any_of(Shortcut::keyTable.cbegin(), Shortcut::keyTable.cend(),
                        [keyCode](const Shortcut::KeyRow& row) { return row.code == keyCode; });
        if (tableKey) {
            // Such flags do not say whether this key went down or up, so each change toggles it:
            // absent means pressed, present means released. A key outside the table leaves the set
            // as it was.
            if (next.contains(keyCode)) {
                next.remove(keyCode);
            } else {
                next.insert(keyCode);
            }
        }
    } else {
        // Also taken when no modifier flag is left at all. The set then becomes empty, which ends
        // a chord tracked by toggling even if one of its changes was missed.
        next = fromFlags;
    }
    m_pressed = next;
    // The check on m_held ignores a release with no chord behind it, such as a key that was
    // already down when recording began.
    if (next.isEmpty() && !m_held.isEmpty()) {
        const Shortcut candidate{m_held};
        // Without a validate callback every chord is accepted; otherwise a returned text means
        // rejection and is shown as the error.
        const std::optional<QString> rejection =
            m_options.validate ? m_options.validate(candidate) : std::optional<QString>();
        if (!rejection) {
            if (m_options.onSave) {
                m_options.onSave(candidate);
            }
            stopRecording(false);
            return;
        }
        m_inlineError = rejection;
        // Recording goes on after a rejection, and the next chord must start empty or it would
        // include the rejected keys.
        m_held.clear();
    } else {
        // Adds and never removes, so a key released early still belongs to the chord.
        m_held.unite(next);
    }
    refresh();
}

// Installed on the application object, so it sees events for all its objects, not just this box.
// Returning true stops an event before it reaches its target; the base call at the end lets it
// through.
bool ShortcutRecorderBox::eventFilter(QObject* watched, QEvent* event) {
    if (!m_recording) {
        return QWidget::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        // Only a widget's press counts: the filter also sees the native window's copy of it.
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (!watched->isWidgetType() ||
            (mouse->button() != Qt::LeftButton && mouse->button() != Qt::RightButton)) {
            break;
        }
        const QRect frame(m_box->mapToGlobal(QPoint(0, 0)), m_box->size());
        // Compared in global coordinates, as the press may belong to another window. A press on
        // the box itself must not stop the recording here: the click that follows would find it
        // stopped and start it again.
        if (!frame.contains(mouse->globalPosition().toPoint())) {
            stopRecording(true);
        }
        break; // the click goes on to its target
    }
    case QEvent::KeyPress: {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) {
            // Escape cancels through the same path as a click outside, so onCancel is called.
            stopRecording(true);
        } else if (!isModifierQtKey(key->key())) {
            m_inlineError.reset();
            m_inlineWarning = modifiersOnlyText();
            refresh();
        }
        return true; // the key reaches no window
    }
    case QEvent::ShortcutOverride:
        // Accepted, the key comes as a key press (taken above) instead of triggering an application shortcut.
        event->accept();
        return true;
    case QEvent::KeyRelease:
        // The matching presses were swallowed, so a release passed on alone would reach a widget
        // that never saw its key go down.
        return true;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void ShortcutRecorderBox::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_options.autoStartRecording && !m_recording) {
        // Waits for the event loop so that showing is finished first. By then the box may have
        // been hidden or already started by a click, hence the second check; with `this` as
        // context the call is dropped if the box is destroyed in the meantime.
        QTimer::singleShot(0, this, [this] {
            if (!m_recording && isVisible()) {
                startRecording();
            }
        });
    }
}

void ShortcutRecorderBox::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A spontaneous hide comes from the window system, for example when the window is minimised,
    // and leaves the recording running. A hide by the application ends it, which also resumes the
    // paused monitor.
    if (m_recording && !event->spontaneous()) {
        stopRecording(true);
    }
}

void ShortcutRecorderBox::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The message and glow colours are stored in the label and the effect rather than worked out
    // at paint time, so they must be set again when the palette changes between light and dark.
    if (event->type() == QEvent::PaletteChange) {
        refresh();
    }
}

// Derives everything visible from m_recording, m_held, the two messages and m_options, and must be
// called after a change to any of them. It changes none of that state, so repeated calls do no
// harm.
void ShortcutRecorderBox::refresh() {
    const bool dark = RecorderColors::isDark(palette());
    const std::optional<QString> message = m_inlineError ? m_inlineError : m_inlineWarning;
    m_message->setVisible(message.has_value());
    m_message->setText(message.value_or(QString()));
    QPalette messagePalette = m_message->palette();
    messagePalette.setColor(QPalette::WindowText,
                            m_inlineError ? RecorderColors::error(dark) : RecorderColors::warning(dark));
    m_message->setPalette(messagePalette);
    // Hidden while recording, when its space goes to the row, and when there is nothing to clear
    // or no callback to report it to.
    m_clear->setVisible(!m_recording && m_options.shortcut && m_options.onClearOrRemove);
    // The cast relies on the constructor having installed this very effect type; another effect on
    // m_box would need a change here.
    auto* glow = static_cast<QGraphicsDropShadowEffect*>(m_box->graphicsEffect());
    glow->setColor(withAlpha(RecorderColors::accent(dark), 0.25));
    // The glow marks a recording without a message; with one, the border's error or warning colour
    // stands alone.
    glow->setEnabled(m_recording && !message);
    m_box->setAccessibleName(m_recording          ? (m_held.isEmpty() ? pressText() : releaseText())
                             : m_options.shortcut ? Shortcut::keyNames(*m_options.shortcut).join(u" + "_s)
                                                  : emptyText());
    m_box->update();
}

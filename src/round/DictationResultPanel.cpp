/*
 * Shows the outcome of a round in a small always-on-top capsule that never takes the focus, with a
 * button that either copies the full text or runs a retry callback. show() and showRetry() set the
 * content and the button's kind, then present() picks a screen, places the window and starts
 * listening for Esc. Close, Esc, a retry click and the timer all end in dismiss(), which hides the
 * window and clears the text and the callback. A generation counter ties each timed dismissal to
 * the content it was scheduled for. Main thread only.
 */
#include "round/DictationResultPanel.h"

#include "base/Clock.h"
#include "base/ThreadCheck.h"
#include "core/InterfaceLanguage.h"
#include "platform/PanelWindows.h"
#include "round/ResultCapsuleView.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

using namespace Qt::Literals::StringLiterals;

namespace {

// Height of the visible body alone. present() places the body by this, then adds the shadow room
// around it to get the window frame.
const int bodyHeight = 44;

} // namespace

DictationResultPanel::ResultWindow::ResultWindow()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setFocusPolicy(Qt::NoFocus);
    setObjectName(u"result-panel"_s);
    resize(320, ResultCapsuleView::height);
    // windowHandle() is null until the native window exists, so it is created here, ahead of the
    // first show.
    createWinId();
    PanelWindows::keepOffTaskbar(windowHandle());
}

// The capsule view is a child of the window, so it is destroyed along with m_panel and needs no
// delete of its own.
DictationResultPanel::DictationResultPanel(QObject* parent)
    : QObject(parent)
    , m_panel(std::make_unique<ResultWindow>())
    , m_capsule(new ResultCapsuleView(m_panel.get())) {
    VELMORA_ASSERT_MAIN_THREAD();
    m_capsule->setGeometry(0, 0, 320, ResultCapsuleView::height);
    m_capsule->close->setToolTip(InterfaceLanguage::localized(u"Close"_s, u"关闭"_s));
    m_capsule->close->setAccessibleName(InterfaceLanguage::localized(u"Close"_s, u"关闭"_s));
    m_capsule->close->onClick = [this] {
        dismiss();
    };
    m_capsule->action->onClick = [this] {
        actionClicked();
    };
}

DictationResultPanel::~DictationResultPanel() {
    removeEscMonitor();
}

// Joins message and text into one line: "Recording interrupted. Text preserved" with " hello "
// gives "Interrupted · hello". The known messages are recognised by comparing their localized
// wording, so a caller's message must match these strings exactly; any other message is used whole
// as the prefix.
QString DictationResultPanel::previewText(const QString& message, const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return message;
    }
    if (message.isEmpty() ||
        message == InterfaceLanguage::localized(u"Text preserved"_s, u"整段文字已保留"_s)) {
        return trimmed;
    }
    const QString prefix = message == InterfaceLanguage::localized(u"Recording interrupted. Text preserved"_s,
                                                                   u"录音已中断，文字已保留"_s)
                               ? InterfaceLanguage::localized(u"Interrupted"_s, u"已中断"_s)
                               : message;
    return prefix + u" · "_s + trimmed;
}

// Centres the body 40 above the bottom edge, or 130 when raised, and keeps it 12 inside the area.
// In a 1024 × 768 area at the origin, a 300 × 44 body lands at x = 362, y = 40.
QPointF DictationResultPanel::placeCapsule(const QRectF& area, double w, double h, bool raised) {
    const double x0 = area.center().x() - w / 2;
    const double y0 = area.top() + 40 + (raised ? 90 : 0); // `top` is the minimum y: y grows upwards here
    const double minX = area.left() + 12;
    const double minY = area.top() + 12;
    // In an area too small for the body the upper bound would fall below the lower one, which
    // std::clamp does not allow; the body then starts at the minimum and overhangs.
    const double maxX = std::max(area.right() - w - 12, minX);
    const double maxY = std::max(area.bottom() - h - 12, minY);
    return QPointF(std::clamp(x0, minX, maxX), std::clamp(y0, minY, maxY));
}

// The order of `windows` decides: the first one larger than 40 in both directions that touches a
// screen settles the choice, and later ones are not looked at. With 300 of its width on screen 0
// and 700 on screen 1, the result is 1. On equal overlap the earlier screen wins.
std::optional<qsizetype> DictationResultPanel::chooseScreen(const QList<QRect>& screens,
                                                            const QList<QRect>& windows) {
    for (const QRect& window : windows) {
        if (window.width() <= 40 || window.height() <= 40) {
            continue;
        }
        qsizetype best = -1;
        qint64 bestArea = 0;
        for (qsizetype i = 0; i < screens.size(); ++i) {
            const QRect overlap = screens[i].intersected(window);
            const qint64 area = overlap.isEmpty() ? 0 : qint64(overlap.width()) * overlap.height();
            if (area > bestArea) {
                best = i;
                bestArea = area;
            }
        }
        if (best >= 0) {
            return best;
        }
    }
    return std::nullopt;
}

void DictationResultPanel::show(const QString& text, const QString& message, bool sticky, bool raised) {
    VELMORA_ASSERT_MAIN_THREAD();
    // A timer left from the previous content must not close the new one.
    cancelDismiss();
    hintShowing = false;
    m_retryAction = nullptr;
    m_fullText = text;
    m_capsule->preview->setString(previewText(message, text));
    const bool hasText = !text.trimmed().isEmpty();
    m_capsule->action->setVisible(hasText);
    if (hasText) {
        m_capsule->action->kind = CapsuleActionButton::Kind::copy;
        m_capsule->action->setTitle(InterfaceLanguage::localized(u"Copy"_s, u"复制"_s));
    }
    present(raised);
    // A result with text stays until the user closes it, since dismissing drops the text.
    if (!hasText && !sticky) {
        scheduleDismiss(autoDismissMs);
    }
}

void DictationResultPanel::showRetry(const QString& message, std::function<void()> retryAction) {
    VELMORA_ASSERT_MAIN_THREAD();
    m_retryAction = std::move(retryAction);
    cancelDismiss();
    hintShowing = false;
    m_fullText.clear();
    m_capsule->preview->setString(previewText(message, QString()));
    m_capsule->action->setVisible(true);
    m_capsule->action->kind = CapsuleActionButton::Kind::retry;
    m_capsule->action->setTitle(InterfaceLanguage::localized(u"Retry"_s, u"重试"_s));
    present(false);
}

void DictationResultPanel::present(bool raised) {
    const int width = m_capsule->layoutCapsule();
    // The screen of the frontmost application's window, else the primary one; a 1024 × 768 area without any.
    const QList<QScreen*> screens = QGuiApplication::screens();
    QScreen* screen = nullptr;
    if (frontmostWindows && !screens.isEmpty()) {
        QList<QRect> frames;
        for (QScreen* candidate : screens) {
            frames.append(candidate->geometry());
        }
        // `frames` was filled in the order of `screens`, so the index fits both lists.
        if (const std::optional<qsizetype> index = chooseScreen(frames, frontmostWindows())) {
            screen = screens[*index];
        }
    }
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    const QRect visible = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    // Placed with y growing upwards from the bottom of the visible area, then turned into window coordinates.
    const QPointF body = placeCapsule(QRectF(visible.x(), 0, visible.width(), visible.height()),
                                      width - 2 * ResultCapsuleView::shadowRoom, bodyHeight, raised);
    // Flips the y axis: with a 768 high area at 0 and body.y() = 40, the top is 768 - 40 - 44 =
    // 684, which leaves 40 below the body.
    const double bodyTop = visible.y() + visible.height() - body.y() - bodyHeight;
    const QRect frame(qRound(body.x()) - ResultCapsuleView::shadowRoom,
                      qRound(bodyTop) - ResultCapsuleView::shadowRoom, width, ResultCapsuleView::height);
    m_panel->setGeometry(frame);
    m_capsule->setGeometry(0, 0, width, ResultCapsuleView::height);
    m_capsule->layoutCapsule();
    m_capsule->update();
    m_shown = true;
    m_panel->show();
    m_panel->raise();
    installEscMonitor();
}

void DictationResultPanel::dismiss() {
    VELMORA_ASSERT_MAIN_THREAD();
    cancelDismiss();
    hintShowing = false;
    m_shown = false;
    removeEscMonitor();
    m_panel->hide();
    m_fullText.clear();
    m_retryAction = nullptr;
    m_capsule->preview->setString(QString());
}

// A scheduled callback is not withdrawn, only outdated: if it was given generation 5 and
// cancelDismiss() has since moved the counter to 6, it does nothing when it fires.
void DictationResultPanel::scheduleDismiss(int ms) {
    const quint64 generation = ++m_dismissGeneration;
    m_dismissPending = true;
    Clock::current().schedule(ms, this, [this, generation] {
        if (m_dismissPending && generation == m_dismissGeneration) {
            dismiss();
        }
    });
}

void DictationResultPanel::cancelDismiss() {
    ++m_dismissGeneration;
    m_dismissPending = false;
}

void DictationResultPanel::closeResult() {
    dismiss();
}

void DictationResultPanel::actionClicked() {
    if (!m_shown) {
        return;
    }
    if (m_capsule->action->kind == CapsuleActionButton::Kind::retry) {
        // Forgotten before it runs, so it runs once, and the capsule is gone by then.
        std::function<void()> retry = std::exchange(m_retryAction, nullptr);
        // dismiss() clears m_retryAction, hence the move into a local first. It also has to come
        // before the call, because a retry that shows a new result would otherwise have it hidden
        // at once.
        dismiss();
        if (retry) {
            retry();
        }
        return;
    }
    if (m_fullText.isEmpty()) {
        return;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(m_fullText);
    // Reads the clipboard back, so "Copied" appears only when the text really arrived. Otherwise
    // the capsule stays open with its text and the click can be repeated.
    if (clipboard->text() != m_fullText) {
        return;
    }
    m_capsule->action->setTitle(InterfaceLanguage::localized(u"Copied"_s, u"已复制"_s));
    const int width = m_capsule->layoutCapsule();
    m_panel->resize(width, ResultCapsuleView::height);
    m_capsule->setGeometry(0, 0, width, ResultCapsuleView::height);
    scheduleDismiss(copiedDismissMs);
}

// The capsule never has the focus, so Esc reaches it only through the application's windows: the key is taken
// from whichever of ours has it. Esc typed into another application is that application's.
void DictationResultPanel::installEscMonitor() {
    // present() also runs while the capsule is already up; removing first keeps one filter
    // installed, and reinstalling puts it ahead of older filters, as Qt calls the latest first.
    removeEscMonitor();
    if (QCoreApplication* app = QCoreApplication::instance()) {
        app->installEventFilter(this);
        m_escMonitor = true;
    }
}

void DictationResultPanel::removeEscMonitor() {
    if (m_escMonitor) {
        if (QCoreApplication* app = QCoreApplication::instance()) {
            app->removeEventFilter(this);
        }
        m_escMonitor = false;
    }
}

bool DictationResultPanel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && m_shown &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        dismiss();
        // Consumes the key, so the window that had the focus does not act on the same Esc.
        return true;
    }
    return QObject::eventFilter(watched, event);
}

/*
 * Shows, moves and hides a small window that holds one status pill. showRecording() picks the
 * look, showStatus() replaces the child pill, and present() then places the window around it, with
 * a fade or a glide unless motion is reduced. At most one animation group is alive at a time:
 * present() and orderOut() drop the old one before they change the window. The two also switch the
 * shared voice level's presentation flag, which decides whether microphone levels are taken in.
 */
#include "round/SubtitlePanel.h"

#include "base/ThreadCheck.h"
#include "core/InterfaceLanguage.h"
#include "platform/PanelWindows.h"
#include "round/VoiceLevel.h"
#include "round/VoiceStatusIcon.h"

#include <QEasingCurve>
#include <QGuiApplication>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QScreen>

using namespace Qt::Literals::StringLiterals;

namespace {

struct Target {
    const char16_t* english;
    const char16_t* chinese;
};
const Target translationTargets[] = {
    {u"English", u"英语"},     {u"Chinese", u"中文"}, {u"Japanese", u"日语"}, {u"Korean", u"韩语"},
    {u"Spanish", u"西班牙语"}, {u"French", u"法语"},  {u"German", u"德语"},
};

} // namespace

QString translationTargetLabel(const QString& englishName) {
    QString name = InterfaceLanguage::localized(u"English"_s, u"英语"_s);
    for (const Target& target : translationTargets) {
        if (englishName == QStringView(target.english)) {
            name = InterfaceLanguage::localized(QString::fromUtf16(target.english),
                                                QString::fromUtf16(target.chinese));
            break;
        }
    }
    QString label = InterfaceLanguage::localized(u"Translating → %@"_s, u"翻译成%@…"_s);
    return label.replace(u"%@"_s, name);
}

SubtitlePanel::SubtitlePanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput) {
    VELMORA_ASSERT_MAIN_THREAD();
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setObjectName(u"subtitle-panel"_s);
    resize(760, 96);
    // Forces the native window into being now, because windowHandle() is null until there is one.
    createWinId();
    PanelWindows::keepOffTaskbar(windowHandle());
}

SubtitlePanel::~SubtitlePanel() = default;

QRect SubtitlePanel::targetFrame(const QRect& area, const QSize& size) {
    // A 70 × 46 pill in a 1920 × 1080 area at the origin gets x = 960 - 35 = 925 and y = 1080 - 60
    // - 46 = 974.
    const int x = qRound(area.x() + area.width() / 2.0 - size.width() / 2.0);
    const int y = area.y() + area.height() - 60 - size.height();
    return QRect(QPoint(x, y), size);
}

void SubtitlePanel::showRecording(const std::optional<QString>& label) {
    bool translating = false;
    if (label) {
        for (const Target& target : translationTargets) {
            // Labels are compared after localization, so the caller's label must have been built
            // in the interface language that is current now; any other text shows the plain
            // recording pill.
            if (*label == translationTargetLabel(QString::fromUtf16(target.english))) {
                translating = true;
                break;
            }
        }
    }
    showStatus(VoiceLevel::shared(), reduceMotion, false, translating);
}

void SubtitlePanel::showStatus(VoiceLevel& voice, bool reduced, bool processing, bool translating) {
    VELMORA_ASSERT_MAIN_THREAD();
    auto* pill = new VoiceStatusIcon(&voice, reduced, processing, translating, this);
    pill->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The old pill is deleted at once, so a pointer taken from pill() before this call must not be
    // used after it.
    delete m_pillHost;
    m_pillHost = pill;
    m_pillHost->setGeometry(QRect(QPoint(0, 0), pill->sizeHint()));
    m_pillHost->show();
    present(pill->sizeHint());
}

void SubtitlePanel::present(const QSize& size) {
    VELMORA_ASSERT_MAIN_THREAD();
    const bool visible = isVisible();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        screen = this->screen();
    }
    // The available area leaves out space reserved by docks and taskbars. Without any screen the
    // panel's own frame stands in.
    const QRect area = screen ? screen->availableGeometry() : geometry();
    const QRect target = targetFrame(area, size);
    // Stopping leaves opacity and geometry where they had got to, and deleting the group deletes
    // the animations added to it.
    if (m_animation) {
        m_animation->stop();
        delete m_animation;
        m_animation = nullptr;
    }
    if (m_pillHost) {
        m_pillHost->setGeometry(QRect(QPoint(0, 0), size));
    }
    // These animations have no start value, so they begin at the current opacity and frame, even
    // when an earlier fade was cut short.
    if (visible && !reduceMotion) {
        m_animation = new QParallelAnimationGroup(this);
        QEasingCurve curve(QEasingCurve::BezierSpline);
        curve.addCubicBezierSegment(QPointF(0.22, 1.0), QPointF(0.36, 1.0), QPointF(1, 1));
        auto* fade = new QPropertyAnimation(this, "windowOpacity");
        fade->setDuration(240);
        fade->setEndValue(1.0);
        fade->setEasingCurve(curve);
        m_animation->addAnimation(fade);
        if (geometry() != target) {
            auto* move = new QPropertyAnimation(this, "geometry");
            move->setDuration(240);
            move->setEndValue(target);
            move->setEasingCurve(curve);
            m_animation->addAnimation(move);
        }
        m_animation->start();
        return;
    }
    setGeometry(target);
    // Set before show(), so that a panel about to fade in does not flash at full opacity first.
    setWindowOpacity(reduceMotion ? 1.0 : 0.0);
    VoiceLevel::shared().setPresentationActive(true);
    show();
    raise();
    if (!reduceMotion) {
        m_animation = new QParallelAnimationGroup(this);
        auto* fade = new QPropertyAnimation(this, "windowOpacity");
        fade->setDuration(160);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        m_animation->addAnimation(fade);
        m_animation->start();
    }
}

void SubtitlePanel::orderOut() {
    VELMORA_ASSERT_MAIN_THREAD();
    VoiceLevel::shared().setPresentationActive(false);
    if (m_animation) {
        m_animation->stop();
        delete m_animation;
        m_animation = nullptr;
    }
    hide();
    setWindowOpacity(1.0);
}

/*
 * Plays a four-beat loop as a chain of delayed calls and paints it from a few numbers. nextScene
 * moves the beat on through setBeat and uses wait to book the following step; on beat 2 typeBullet
 * takes over the chain and hands it back after the sixth bullet. setBeat also restarts a 600 ms
 * animation whose value, m_progress, blends the picture of m_fromBeat into that of m_beat.
 * paintEvent changes no state, so whatever alters these fields has to call update. Once stop has
 * set m_cancelled, wait calls straight through and the chain ends at the wrap.
 */
#include "ui/onboarding/AccessibilityDemo.h"

#include "base/Clock.h"
#include "core/InterfaceLanguage.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/Palette.h"
#include "ui/onboarding/OnboardingPages.h"

#include <QEasingCurve>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

using namespace Qt::Literals::StringLiterals;

namespace {

QString tr2(const QString& english, const QString& chinese) {
    return InterfaceLanguage::localized(english, chinese);
}

// Tip of the pointer for a beat, in widget coordinates. Beats 1 and 3 share a spot, so the pointer
// leaves it for the prompt and comes back. The spot of beat 2, y 156, lies just under the prompt
// card, whose bottom is at 147.
QPointF cursorAt(int beat) {
    switch (beat) {
    case 1:
    case 3:
        return {352, 76};
    case 2:
        return {250, 156};
    default:
        return {340, 150};
    }
}

// `on` runs from 0 to 1 and may lie between while the switch moves; the colour channels, alpha
// included, are blended by the same fraction and must stay in range for fromRgbF.
void drawSwitch(QPainter& painter, const QPointF& topLeft, double on) {
    const QRectF track(topLeft, QSizeF(28, 16));
    QColor off = Palette::label(0.35);
    QColor green(52, 199, 89);
    QColor fill = QColor::fromRgbF(
        off.redF() + (green.redF() - off.redF()) * on, off.greenF() + (green.greenF() - off.greenF()) * on,
        off.blueF() + (green.blueF() - off.blueF()) * on, off.alphaF() + (1 - off.alphaF()) * on);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, 8, 8);
    // The 12 point knob keeps 2 points from either end of the 28 point track: its left edge goes
    // from 2 when off to 14 when on, and 14 + 12 = 26.
    const double x = track.left() + 2 + on * 12;
    // The darker disc is half a point larger all round and shows as a thin rim, so it has to be
    // drawn before the knob.
    painter.setBrush(QColor(0, 0, 0, 84));
    painter.drawEllipse(QRectF(x - 0.5, track.top() + 1.5, 13, 13));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, 12, 12));
}

} // namespace

AccessibilityDemo::AccessibilityDemo(QWidget* parent)
    : QWidget(parent)
    , m_animation(new QVariantAnimation(this)) {
    setObjectName(u"accessibility-demo"_s);
    setFixedSize(width, height);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_animation->setDuration(600);
    // This curve doesn't overshoot, so the opacities and colour blends derived from the progress
    // stay within 0 to 1.
    m_animation->setEasingCurve(QEasingCurve::InOutQuad);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_progress = value.toDouble();
        update();
    });
    // Scene 0 at rest, then the loop.
    wait(restMs, [this] { nextScene(); });
}

AccessibilityDemo::~AccessibilityDemo() = default;

// Runs `next` after `ms` on the Clock, or inside this very call once cancelled. In the second case
// the steps nest on the stack; the depth is bounded because nextScene returns at the wrap.
void AccessibilityDemo::wait(int ms, std::function<void()> next) {
    if (m_cancelled) {
        // A cancelled wait ends at once; the loop goes straight on.
        next();
        return;
    }
    // The call remembers the generation it was booked in. One still pending when stop raises the
    // number does nothing when it comes due, so the chain can't advance twice.
    const quint64 generation = m_generation;
    Clock::current().schedule(ms, this, [this, generation, next = std::move(next)] {
        if (generation == m_generation && !m_cancelled) {
            next();
        }
    });
}

// The old beat must be saved before it is overwritten, as the blend starts from it. Progress goes
// back to 0 so that the next paint still shows the old scene.
void AccessibilityDemo::setBeat(int beat) {
    m_fromBeat = m_beat;
    m_beat = beat;
    m_dots = 0;
    m_progress = 0;
    // start does nothing on an animation that is already running, so it is stopped first to begin
    // again from 0.
    m_animation->stop();
    m_animation->start();
    update();
}

void AccessibilityDemo::nextScene() {
    int next = m_beat + 1;
    // The wrap is the one place where a cancelled loop ends; m_beat then stays at 3 instead of
    // returning to rest.
    if (next == 4) {
        if (m_cancelled) {
            m_running = false;
            return;
        }
        next = 0;
    }
    setBeat(next);
    switch (next) {
    case 0:
        wait(restMs, [this] { nextScene(); });
        break;
    case 1:
    case 3:
        wait(pointMs, [this] { nextScene(); });
        break;
    // Beat 2 books no wait of its own: the bullets take 6 × 140 ms and the hold 800 ms, so the
    // scene lasts 1640 ms.
    default:
        typeBullet(1);
        break;
    }
}

// Shows bullet `n` after a delay and then books the next, so a single step is pending at a time.
// `n` counts from 1 to 6.
void AccessibilityDemo::typeBullet(int n) {
    wait(bulletMs, [this, n] {
        m_dots = n;
        update();
        if (n < 6) {
            typeBullet(n + 1);
        } else {
            wait(holdMs, [this] { nextScene(); });
        }
    });
}

// Safe to repeat: a second call returns at once. Afterwards the beat is 3 with no dots, whichever
// scene was interrupted.
void AccessibilityDemo::stop() {
    if (m_cancelled) {
        return;
    }
    // Both must change before the chain is resumed below, or wait would book the remaining steps
    // on the Clock instead of running them.
    m_cancelled = true;
    ++m_generation;
    m_animation->stop();
    if (m_running) {
        // The scene in progress and the ones after it to the wrap run without waiting.
        if (m_beat == 2 && m_dots < 6) {
            // Typing resumes at the first missing bullet: with 3 dots shown it goes on with 4, and
            // after 6 moves to the next scene.
            typeBullet(m_dots + 1);
        } else {
            nextScene();
        }
    }
    m_running = false;
}

void AccessibilityDemo::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double t = m_progress;
    const auto mix = [t](double from, double to) {
        return from + (to - from) * t;
    };
    // Inset by half a point so that the one point border drawn last falls within the widget.
    const QRectF frame(0.5, 0.5, width - 1, height - 1);
    QPainterPath clip;
    clip.addRoundedRect(frame, 10, 10);
    painter.setClipPath(clip);
    painter.fillRect(rect(), Palette::windowBackground());

    QFont font = Fonts::system(11);
    painter.setFont(font);
    // Sidebar: the desktop settings' sections, accessibility selected.
    painter.fillRect(QRectF(0, 0, 110, height), Palette::label(0.04));
    const QString selected = tr2(u"Accessibility"_s, u"辅助功能"_s);
    const QStringList sections{tr2(u"Appearance"_s, u"外观"_s), tr2(u"Notifications"_s, u"通知"_s), selected,
                               tr2(u"Privacy"_s, u"隐私"_s), tr2(u"Sharing"_s, u"共享"_s)};
    double y = 22 + 6;
    // Measured with the font set just above; fontMetrics follows the painter's current font.
    const double lineHeight = painter.fontMetrics().height() + 6;
    for (const QString& name : sections) {
        const QRectF row(6, y, 110 - 12, lineHeight);
        // Compares translated texts, so the section names must differ from each other in each
        // language.
        if (name == selected) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(10, 132, 255));
            painter.drawRoundedRect(row, 5, 5);
            painter.setPen(Qt::white);
        } else {
            painter.setPen(Palette::label(0.75));
        }
        painter.drawText(row.adjusted(7, 0, -7, 0), Qt::AlignVCenter | Qt::AlignLeft,
                         painter.fontMetrics().elidedText(name, Qt::ElideRight, int(row.width() - 14)));
        y += lineHeight + 2;
    }

    // Detail pane.
    const double left = 110 + 12;
    const double paneWidth = width - 110 - 24;
    QFont bold = Fonts::system(12, QFont::Bold);
    painter.setFont(bold);
    painter.setPen(Palette::label());
    painter.drawText(QRectF(left, 8, paneWidth, 18), Qt::AlignLeft | Qt::AlignVCenter, u"‹ "_s + selected);
    // Back to the regular font before the next line is measured, or it would be elided by the bold
    // widths.
    painter.setFont(font);
    painter.setPen(Palette::secondaryLabel());
    painter.drawText(QRectF(left, 30, paneWidth, 16), Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(
                         tr2(u"Let apps read and type into other windows"_s, u"允许应用读取并输入其他窗口"_s),
                         Qt::ElideRight, int(paneWidth)));
    const QRectF list(left, 52, paneWidth, 3 * 28);
    QPainterPath listClip;
    listClip.addRoundedRect(list, 7, 7);
    painter.save();
    // Intersecting keeps the window's rounded clip in force as well; the restore after the rows
    // brings that clip back alone.
    painter.setClipPath(listClip, Qt::IntersectClip);
    painter.fillRect(list, Palette::controlBackground.color());
    struct Row {
        QString name;
        QColor square;
        double on;
        double lit;
    };
    // The row lights up on the way from beat 0 to 1, stays fully lit through 2 and 3, and fades on
    // the way back to 0: at t = 0.25 it is then at 0.75.
    const double litNow = m_beat >= 1 ? (m_fromBeat >= 1 ? 1 : t) : (m_fromBeat >= 1 ? 1 - t : 0);
    // Moves on as beat 3 begins and off as the loop returns to 0; in the other scenes the switch
    // is off.
    const double onNow = m_beat == 3 ? t : (m_fromBeat == 3 ? 1 - t : 0);
    const Row rows[] = {
        {tr2(u"Screen Reader"_s, u"屏幕阅读器"_s), QColor(142, 142, 147), 0, 0},
        {tr2(u"Assistive Technologies"_s, u"辅助技术"_s), onboardingColor(OnboardingColor::brandYellow),
         onNow, litNow},
        {tr2(u"Large Text"_s, u"大号字体"_s), QColor(50, 173, 230), 1, 0},
    };
    for (int i = 0; i < 3; ++i) {
        const QRectF row(list.left(), list.top() + i * 28, list.width(), 28);
        if (rows[i].lit > 0) {
            QColor tint = onboardingColor(OnboardingColor::paleTint);
            tint.setAlphaF(rows[i].lit);
            painter.fillRect(row, tint);
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(rows[i].square);
        painter.drawRoundedRect(QRectF(row.left() + 9, row.center().y() - 8, 16, 16), 4, 4);
        painter.setPen(Palette::label());
        // The name begins at 31 and may take 246 - 80 = 166 points, ending 12 short of the switch
        // at 209.
        painter.drawText(QRectF(row.left() + 31, row.top(), row.width() - 80, row.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, rows[i].name);
        drawSwitch(painter, QPointF(row.right() - 9 - 28, row.center().y() - 8), rows[i].on);
        if (i < 2) {
            painter.setPen(QPen(Palette::label(0.1), 1));
            painter.drawLine(QPointF(row.left() + 9, row.bottom()), QPointF(row.right(), row.bottom()));
        }
    }
    painter.restore();

    // The password prompt of scene 2.
    const double prompt = m_beat == 2 ? t : (m_fromBeat == 2 ? 1 - t : 0);
    if (prompt > 0) {
        painter.save();
        // Applies to the dim layer and the card alike until the restore; the pointer, drawn later,
        // stays opaque and on top.
        painter.setOpacity(prompt);
        painter.fillRect(rect(), QColor(0, 0, 0, 31));
        const QRectF card(width / 2.0 - 110, height / 2.0 - 58, 220, 116);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 40));
        painter.drawRoundedRect(card.adjusted(-2, -2, 2, 2), 12, 12);
        painter.setBrush(Palette::windowBackground());
        painter.drawRoundedRect(card, 10, 10);
        // A lock for the desktop's authentication.
        const QPointF lock(card.center().x(), card.top() + 20);
        painter.setPen(QPen(QColor(255, 59, 48), 2));
        painter.setBrush(Qt::NoBrush);
        // drawArc counts in sixteenths of a degree: half a turn from the right-hand side gives the
        // upper half, whose ends meet the top of the lock's body.
        painter.drawArc(QRectF(lock.x() - 6, lock.y() - 12, 12, 12), 0, 180 * 16);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 59, 48));
        painter.drawRoundedRect(QRectF(lock.x() - 9, lock.y() - 6, 18, 14), 3, 3);
        painter.setPen(Palette::label());
        painter.setFont(Fonts::system(10.5));
        painter.drawText(
            QRectF(card.left() + 10, card.top() + 32, card.width() - 20, 44),
            Qt::AlignCenter | Qt::TextWordWrap,
            tr2(u"Authentication is required to turn on assistive technologies. Enter your password."_s,
                u"开启辅助技术需要验证，请输入密码。"_s));
        const QRectF field(card.left() + 10, card.bottom() - 30, card.width() - 20, 20);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::controlBackground.color());
        painter.drawRoundedRect(field, 5, 5);
        painter.setPen(Palette::label());
        painter.drawText(field.adjusted(6, 0, -6, 0), Qt::AlignLeft | Qt::AlignVCenter,
                         QString(m_dots, QChar(0x2022)));
        painter.restore();
    }

    // The pointer.
    const QPointF from = cursorAt(m_fromBeat);
    const QPointF to = cursorAt(m_beat);
    // Halfway from beat 0 to 1 the tip is at (346, 113), between (340, 150) and (352, 76).
    const QPointF at(mix(from.x(), to.x()), mix(from.y(), to.y()));
    QPainterPath arrow;
    arrow.moveTo(at);
    arrow.lineTo(at + QPointF(0, 14));
    arrow.lineTo(at + QPointF(3.5, 10.5));
    arrow.lineTo(at + QPointF(6, 15.5));
    arrow.lineTo(at + QPointF(8, 14.5));
    arrow.lineTo(at + QPointF(5.5, 9.5));
    arrow.lineTo(at + QPointF(10, 9.5));
    arrow.closeSubpath();
    painter.setPen(QPen(Qt::white, 1));
    painter.setBrush(Qt::black);
    painter.drawPath(arrow);

    // The clip runs along the middle of the border's stroke and would cut off its outer half, so
    // it is lifted first.
    painter.setClipping(false);
    painter.setPen(QPen(onboardingColor(OnboardingColor::line), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(frame, 10, 10);
}

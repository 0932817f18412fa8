/*
 * Paints the pill from flags fixed at construction: a rounded background, then a spinner or level
 * bars, then a badge when translating. Processing outranks translating, so a pill given both flags
 * has neither the badge nor its extra width. Repaints are asked for by the level's change signal
 * and, for a spinner that may move, by a timer. sizeHint() and paintEvent() spell out the same
 * paddings separately, so a change to one needs the same change in the other.
 */
#include "round/VoiceStatusIcon.h"

#include "core/InterfaceLanguage.h"
#include "core/Symbols.h"
#include "round/RoundColors.h"
#include "round/VoiceLevel.h"

#include <QDateTime>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int pillHeight = 46;
constexpr int glyphSize = 24;
constexpr int badgeIcon = 16;

} // namespace

VoiceStatusIcon::VoiceStatusIcon(VoiceLevel* voice, bool reduced, bool processing, bool translating,
                                 QWidget* parent)
    : QWidget(parent)
    , m_voice(voice)
    , m_reduced(reduced)
    , m_processing(processing)
    , m_translating(translating) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setObjectName(u"status-pill"_s);
    setAccessibleName(processing    ? InterfaceLanguage::localized(u"Processing"_s, u"处理中"_s)
                      : translating ? InterfaceLanguage::localized(u"Translating"_s, u"翻译中"_s)
                                    : InterfaceLanguage::localized(u"Recording"_s, u"录音中"_s));
    if (m_voice) {
        connect(m_voice, &VoiceLevel::levelChanged, this, qOverload<>(&QWidget::update));
    }
    // Only the spinner moves by itself; the bars redraw when the level changes.
    if (m_processing && !m_reduced) {
        m_timeline.setInterval(1000 / 30);
        connect(&m_timeline, &QTimer::timeout, this, qOverload<>(&QWidget::update));
        m_timeline.start();
    }
    resize(sizeHint());
}

QSize VoiceStatusIcon::sizeHint() const {
    if (translating()) {
        // Left padding, glyph, gap, badge with 9 on either side of its icon, right padding: 20 +
        // 24 + 10 + 34 + 10 = 98.
        return QSize(20 + glyphSize + 10 + (9 + badgeIcon + 9) + 10, pillHeight);
    }
    return QSize(23 + glyphSize + 23, pillHeight);
}

QList<double> VoiceStatusIcon::barHeights(double level) {
    // The finite check comes first because clamp would let NaN through. Level 0.5 gives 9, 12, 14,
    // 12, 9; at level 1 the middle bar is 24, the full glyph height.
    const double l = std::clamp(std::isfinite(level) ? level : 0.0, 0.0, 1.0);
    QList<double> heights;
    for (double w : {10.0, 16.0, 20.0, 16.0, 10.0}) {
        heights.append(w * l + 4);
    }
    return heights;
}

double VoiceStatusIcon::spinnerPhase(double seconds, bool reduced) {
    if (reduced) {
        return 0;
    }
    // Only the fraction of the second counts: 12.25 gives 90 degrees.
    return (seconds - std::floor(seconds)) * 360;
}

void VoiceStatusIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    QPainterPath pill;
    pill.addRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
    painter.fillPath(pill, m_processing ? RoundColors::paleAmber() : RoundColors::amber());

    const double leading = translating() ? 20 : 23;
    const QRectF glyph(leading, (bounds.height() - glyphSize) / 2, glyphSize, glyphSize);
    if (m_processing) {
        // Inset by half the pen width, so the stroke stays inside the glyph box.
        const QRectF circle = glyph.adjusted(1, 1, -1, -1);
        QColor faint = RoundColors::navy();
        faint.setAlphaF(0.18f);
        painter.setPen(QPen(faint, 2, Qt::SolidLine, Qt::FlatCap));
        painter.drawEllipse(circle);
        // The remainder wraps after 1000 whole seconds, so the spinner does not jump there.
        const double seconds = static_cast<double>(QDateTime::currentMSecsSinceEpoch() % 1'000'000) / 1000.0;
        const double phase = spinnerPhase(seconds, m_reduced);
        // drawArc() takes sixteenths of a degree, counter-clockwise from three o'clock: phase 90
        // starts the arc at 0, and the negative span runs clockwise.
        painter.setPen(QPen(RoundColors::navy(), 2, Qt::SolidLine, Qt::RoundCap));
        // A quarter of the circle from the top, turned clockwise by the phase.
        painter.drawArc(circle, qRound((90 - phase) * 16), -90 * 16);
    } else {
        // The guarded pointer turns null when the level source is destroyed; the bars then stand
        // at their minimum of 4.
        const QList<double> heights = barHeights(m_voice ? m_voice->level() : 0);
        // Five bars of 3 and four gaps of 3 make 27, hence the step of 6 below.
        const double total = 5 * 3 + 4 * 3;
        double x = glyph.center().x() - total / 2;
        for (double h : heights) {
            QPainterPath bar;
            const QRectF r(x, glyph.center().y() - h / 2, 3, h);
            bar.addRoundedRect(r, 1.5, 1.5);
            painter.fillPath(bar, RoundColors::navy());
            x += 6;
        }
    }
    if (translating()) {
        // The badge runs from 20 + 24 + 10 = 54 to 88, which leaves 10 of the pill's 98.
        const QRectF badge(glyph.right() + 10, (bounds.height() - (badgeIcon + 10)) / 2, 9 + badgeIcon + 9,
                           badgeIcon + 10);
        QPainterPath capsule;
        capsule.addRoundedRect(badge, badge.height() / 2, badge.height() / 2);
        painter.fillPath(capsule, RoundColors::orange());
        Symbols::paint(painter, u"translate"_s,
                       QRectF(badge.left() + 9, badge.top() + 5, badgeIcon, badgeIcon), Qt::white);
    }
}

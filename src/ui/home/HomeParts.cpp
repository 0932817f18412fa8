/*
 * Draws and runs the pieces of the home tab: statistics cards, a capsule naming the talk key, a
 * bar chart, a list of recent dictations and an update footer. Setters store what they are given,
 * or build child widgets from it, and most of the drawing is done by hand in paintEvent from that
 * stored state. Sizes are worked out apart from the painting, so heightForWidth, sizeHint and
 * layoutBars have to use the same paddings and fonts as the matching paint code. The chart
 * computes its bars once in layoutBars, and painting and tooltips both read that list. User
 * actions leave through signals or, in the footer, through a callback; the footer itself follows
 * the signals of the update object.
 */
#include "ui/home/HomeParts.h"

#include "BuildInfo.h"
#include "core/AppUpdate.h"
#include "core/InterfaceLanguage.h"
#include "core/Symbols.h"
#include "ui/history/HistoryLabels.h"
#include "ui/kit/ButtonKeys.h"
#include "ui/kit/FocusRing.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"

#include <QDateTime>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QTimeZone>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

// The result is a plain string in the language in force at the call. Text set in a constructor
// therefore keeps that choice, while text built in paintEvent or sizeHint is looked up again each
// time.
QString tr2(const QString& english, const QString& chinese) {
    return InterfaceLanguage::localized(english, chinese);
}

// The border is inset by half a unit because a pen of width 1 is centred on its path: with the
// left edge at 0.5 it covers 0 to 1 and is not clipped by the widget. The radius shrinks by the
// same 0.5 to keep the corner curves concentric with the fill.
void drawCard(QPainter& painter, const QRectF& rect, double radius) {
    painter.fillPath(roundedRect(rect, radius), Palette::cardBackground.color());
    painter.setPen(QPen(Palette::cardBorder.color(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(roundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5));
}

// `text` on at most `lines` lines of `width`, the last one elided.
QStringList wrapped(const QString& text, const QFont& font, double width, int lines) {
    const QFontMetricsF metrics(font);
    QStringList out;
    QString rest = text;
    while (!rest.isEmpty() && out.size() < lines) {
        // The last permitted line takes the whole remainder, and the elision cuts what does not
        // fit. An earlier line ends the loop too once the remainder fits; elidedText then leaves
        // it unchanged. Empty text never enters the loop and gives an empty list, so callers that
        // need a height count at least one line.
        if (out.size() == lines - 1 || metrics.horizontalAdvance(rest) <= width) {
            out.append(metrics.elidedText(rest, Qt::ElideRight, width));
            break;
        }
        // Break before the last space that fits, else at the last character that fits.
        qsizetype cut = 0;
        // Measures growing prefixes instead of adding up single characters, since kerning and
        // shaping make the width of a string differ from the sum of its parts.
        for (qsizetype i = 1; i <= rest.size(); ++i) {
            if (metrics.horizontalAdvance(rest.left(i)) > width) {
                break;
            }
            cut = i;
        }
        // Looks one character past the fit, so a word that ends exactly at the edge stays whole.
        // For "one two three" with room for "one two", cut is 7 and the space at index 7 is found;
        // without the extra character the line would break at index 3.
        const qsizetype space = rest.left(cut + 1).lastIndexOf(u' ');
        // A space at index 0 is not used, as it would give an empty line. The minimum of 1 takes
        // at least one character even when none fits the width, so the loop moves forward. Text
        // without spaces, such as Chinese, breaks at the last character that fits.
        const qsizetype end = space > 0 ? space : std::max<qsizetype>(cut, 1);
        out.append(rest.left(end));
        rest = rest.mid(end).trimmed();
    }
    return out;
}

// Shrinks in steps of 0.05 of the original size until the text fits or the minimum is reached: 26
// pt goes to 24.7, 23.4 and so on down to 18.2 at a minimum of 0.7. The result may still be too
// wide, so callers elide afterwards.
QFont scaledToFit(QFont font, const QString& text, double width, double minimumScale) {
    const double size = font.pointSizeF();
    double scale = 1.0;
    while (scale > minimumScale && QFontMetricsF(font).horizontalAdvance(text) > width) {
        scale = std::max(minimumScale, scale - 0.05);
        font.setPointSizeF(size * scale);
    }
    return font;
}

// One override shared by all callers of HomeFormat::number. While it is empty, the system locale
// is read at each call rather than remembered.
std::optional<QLocale>& numberLocale() {
    static std::optional<QLocale> locale;
    return locale;
}

// Shared by heightForWidth and paintEvent of the statistics card, so that the measured and the
// painted insets agree.
const double cardPadX = 16;
const double cardPadY = 14;

} // namespace

namespace HomeFormat {

QString number(qint64 value) {
    QLocale locale = numberLocale().value_or(QLocale::system());
    // Clears only the flag that suppresses grouping and keeps the locale's other options. With a
    // US English locale 12345 becomes "12,345", even if the locale handed in had grouping turned
    // off.
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return locale.toString(value);
}

// Changes what later calls of number return. Strings already formatted, such as the tooltips held
// in the chart's bars, stay as they are until they are built again.
void setNumberLocale(const std::optional<QLocale>& locale) {
    numberLocale() = locale;
}

} // namespace HomeFormat

// HomeStatCard

HomeStatCard::HomeStatCard(const QString& id, QWidget* parent)
    : QWidget(parent) {
    setObjectName(id);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Lets a parent layout ask heightForWidth: title and subtitle may wrap to two lines, so a
    // narrower card can need more height.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void HomeStatCard::setTexts(const QString& title, const QString& value, const QString& unit,
                            const QString& subtitle, bool accentSubtitle) {
    m_title = title;
    m_value = value;
    m_unit = unit;
    m_subtitle = subtitle;
    m_accentSubtitle = accentSubtitle;
    // The texts are painted by hand and no child label exposes them, so a screen reader depends on
    // this name.
    setAccessibleName(title + u' ' + value + u' ' + unit + u", "_s + subtitle);
    // New texts can change the number of wrapped lines and with it the height, so the layout has
    // to ask again; update alone would only repaint.
    updateGeometry();
    update();
}

// Adds up the same vertical steps that paintEvent walks: 14, title lines, 6, value line, 6,
// subtitle lines, 14. The value counts at its full 26 pt even if painting shrinks it, so a long
// number does not alter the height. An empty title or subtitle still reserves one line. Change the
// gaps or fonts here and in paintEvent together.
int HomeStatCard::heightForWidth(int width) const {
    const double inner = std::max(1.0, width - 2 * cardPadX);
    const QFont titleFont = Fonts::system(12);
    const QFont valueFont = Fonts::system(26, QFont::Bold);
    const QFont subtitleFont = Fonts::system(11.5);
    const double titleHeight = std::max<qsizetype>(1, wrapped(m_title, titleFont, inner, 2).size()) *
                               QFontMetricsF(titleFont).height();
    const double subtitleHeight = std::max<qsizetype>(1, wrapped(m_subtitle, subtitleFont, inner, 2).size()) *
                                  QFontMetricsF(subtitleFont).height();
    return int(
        std::ceil(2 * cardPadY + titleHeight + 6 + QFontMetricsF(valueFont).height() + 6 + subtitleHeight));
}

void HomeStatCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    drawCard(painter, QRectF(rect()), 12);
    const double inner = width() - 2 * cardPadX;
    double y = cardPadY;
    const QFont titleFont = Fonts::system(12);
    painter.setFont(titleFont);
    painter.setPen(Palette::secondaryLabel());
    const QFontMetricsF titleMetrics(titleFont);
    for (const QString& line : wrapped(m_title, titleFont, inner, 2)) {
        painter.drawText(QPointF(cardPadX, y + titleMetrics.ascent()), line);
        y += titleMetrics.height();
    }
    y += 6;
    // The value and its unit share a baseline; both shrink to 0.7 before they are cut.
    const double unitWidth = QFontMetricsF(Fonts::system(12)).horizontalAdvance(m_unit);
    // The value shrinks to leave room for the unit at full size plus a 4-point gap. If it is still
    // too wide at 0.7, the elision below allows it the whole inner width, so the value takes
    // precedence over the unit.
    const QFont valueFont = scaledToFit(Fonts::system(26, QFont::Bold), m_value, inner - 4 - unitWidth, 0.7);
    // Uses the metrics of the unshrunk font, so a shrunk value stands on the same baseline as a
    // full-size one and the subtitle below does not move.
    const QFontMetricsF valueMetrics(Fonts::system(26, QFont::Bold));
    const double baseline = y + valueMetrics.ascent();
    painter.setFont(valueFont);
    painter.setPen(Palette::label());
    const QString value = QFontMetricsF(valueFont).elidedText(m_value, Qt::ElideRight, inner);
    painter.drawText(QPointF(cardPadX, baseline), value);
    const double valueWidth = QFontMetricsF(valueFont).horizontalAdvance(value);
    // The unit gets only what the value left over. The floor of 1 keeps the width passed on
    // positive when the value fills the line.
    const QFont unitFont = scaledToFit(Fonts::system(12), m_unit, std::max(1.0, inner - valueWidth - 4), 0.7);
    painter.setFont(unitFont);
    painter.setPen(Palette::secondaryLabel());
    painter.drawText(
        QPointF(cardPadX + valueWidth + 4, baseline),
        QFontMetricsF(unitFont).elidedText(m_unit, Qt::ElideRight, std::max(0.0, inner - valueWidth - 4)));
    y += valueMetrics.height() + 6;
    const QFont subtitleFont = Fonts::system(11.5);
    painter.setFont(subtitleFont);
    painter.setPen(m_accentSubtitle ? Palette::accentText.color() : Palette::secondaryLabel());
    const QFontMetricsF subtitleMetrics(subtitleFont);
    for (const QString& line : wrapped(m_subtitle, subtitleFont, inner, 2)) {
        painter.drawText(QPointF(cardPadX, y + subtitleMetrics.ascent()), line);
        y += subtitleMetrics.height();
    }
}

// HomeShortcutHint

namespace {

// The words on either side of the key cap. They are kept apart because the cap is drawn between
// them in its own font and box.
struct HintParts {
    QString press;
    QString rest;
};

// sizeHint, paintEvent and the accessible name all take their words from here, so the measured,
// the painted and the spoken text stay the same.
HintParts hintTexts(bool command) {
    if (command) {
        return {tr2(u"Bind"_s, u"给"_s),
                tr2(u"to a key, then press it to talk"_s, u"绑定一个键，按它说话"_s)};
    }
    return {tr2(u"Press"_s, u"按一下"_s),
            tr2(u"to start talking, press again to stop"_s, u"开始说话，再按一下结束"_s)};
}

} // namespace

HomeShortcutHint::HomeShortcutHint(QWidget* parent)
    : QWidget(parent) {
    setObjectName(u"home-shortcut-hint"_s);
    // Fixed in both directions: the capsule is exactly as large as sizeHint says, which is why the
    // setters call updateGeometry when the text changes.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void HomeShortcutHint::setKeyText(const QString& keys) {
    m_keys = keys;
    m_command = false;
    // Removes the help left by an earlier setCommand, which would otherwise still show over a
    // plain key.
    setToolTip(QString());
    setAccessibleDescription(QString());
    const HintParts parts = hintTexts(false);
    setAccessibleName(parts.press + u' ' + keys + u' ' + parts.rest);
    updateGeometry();
    update();
}

void HomeShortcutHint::setCommand(const QString& command, const QString& help) {
    m_keys = command;
    m_command = true;
    setToolTip(help);
    setAccessibleDescription(help);
    const HintParts parts = hintTexts(true);
    setAccessibleName(parts.press + u' ' + command + u' ' + parts.rest);
    updateGeometry();
    update();
}

// Repeats from left to right the advances of paintEvent: padding 12, icon 11, gap 6, first words,
// gap 6, key cap (text plus 14), gap 6, last words, padding 12. A gap changed in one place must
// change in the other, or the last words run over the edge or leave a hole.
QSize HomeShortcutHint::sizeHint() const {
    const HintParts parts = hintTexts(m_command);
    const QFontMetricsF small(Fonts::system(12));
    const QFontMetricsF key(Fonts::system(11, QFont::DemiBold));
    const double width = 12 + 11 + 6 + small.horizontalAdvance(parts.press) + 6 +
                         key.horizontalAdvance(m_keys) + 14 + 6 + small.horizontalAdvance(parts.rest) + 12;
    const double height = std::max(small.height(), key.height() + 4) + 12;
    return {int(std::ceil(width)), int(std::ceil(height))};
}

void HomeShortcutHint::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF body = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.fillPath(capsule(body), Palette::hintChipBackground.color());
    painter.setPen(QPen(Palette::hintChipBorder.color(), 1));
    painter.drawPath(capsule(body));
    const HintParts parts = hintTexts(m_command);
    const double mid = height() / 2.0;
    double x = 12;
    Symbols::paint(painter, u"mic.fill"_s, QRectF(x, mid - 5.5, 11, 11), Palette::accentOrange());
    x += 11 + 6;
    const QFont small = Fonts::system(12);
    const QFontMetricsF smallMetrics(small);
    // Centres the line box on mid: with an ascent of 12 and a descent of 4 the baseline lies 4
    // below mid and the text spans from 8 above to 8 below.
    const double baseline = mid + (smallMetrics.ascent() - smallMetrics.descent()) / 2;
    painter.setFont(small);
    painter.setPen(Palette::secondaryLabel());
    painter.drawText(QPointF(x, baseline), parts.press);
    x += smallMetrics.horizontalAdvance(parts.press) + 6;
    const QFont keyFont = Fonts::system(11, QFont::DemiBold);
    const QFontMetricsF keyMetrics(keyFont);
    const QRectF cap(x, mid - (keyMetrics.height() + 4) / 2, keyMetrics.horizontalAdvance(m_keys) + 14,
                     keyMetrics.height() + 4);
    painter.fillPath(roundedRect(cap, 5), Palette::keyCapBackground.color());
    painter.setPen(QPen(Palette::keyCapBorder.color(), 1));
    painter.drawPath(roundedRect(cap.adjusted(0.5, 0.5, -0.5, -0.5), 4.5));
    painter.setFont(keyFont);
    painter.setPen(Palette::label());
    painter.drawText(cap, Qt::AlignCenter, m_keys);
    x = cap.right() + 6;
    painter.setFont(small);
    painter.setPen(Palette::secondaryLabel());
    painter.drawText(QPointF(x, baseline), parts.rest);
}

// HomeChartCard

HomeChartCard::HomeChartCard(QWidget* parent)
    : QWidget(parent) {
    setObjectName(u"home-chart-card"_s);
    // The option values 14 and 30 travel through selectionChanged to homeRangeFromRawValue, and
    // setRange sends int(range) back as the selection, so they have to match the numeric values of
    // DesktopHomeRange. The initial 14 agrees with the default of m_range.
    m_switch = new PillFilter({{14, tr2(u"14d"_s, u"14 天"_s), u"home-range-14"_s},
                               {30, tr2(u"30d"_s, u"30 天"_s), u"home-range-30"_s}},
                              14, {}, this);
    connect(m_switch, &PillFilter::selectionChanged, this, [this](const QVariant& value) {
        if (const auto range = homeRangeFromRawValue(value.toInt())) {
            setRange(*range);
        }
    });
    // The sum is 250: padding, header, gap, the smallest bar area and padding, the same numbers
    // that layoutBars uses.
    setMinimumHeight(18 + 34 + 14 + 166 + 18);
}

// Keeps a copy of both ranges' bars, so switching the range needs no new statistics. The bars are
// laid out before the repaint is requested because paintEvent only reads m_bars.
void HomeChartCard::setStats(const DesktopHomeStats& stats) {
    m_stats = stats;
    layoutBars();
    update();
}

// Serves both the switch and callers in code; for the latter, setSelection brings the switch into
// step with the chart.
void HomeChartCard::setRange(DesktopHomeRange range) {
    m_range = range;
    m_switch->setSelection(int(range));
    layoutBars();
    update();
}

// The reference points into m_stats, so it must not be held across a call of setStats.
const QList<DesktopHomeBar>& HomeChartCard::shownBars() const {
    return m_range == DesktopHomeRange::days14 ? m_stats.bars14 : m_stats.bars30;
}

QString HomeChartCard::barTooltip(const DesktopHomeBar& bar) {
    // A key that cannot be parsed is shown as it stands instead of a date.
    QString date = bar.dateKey;
    if (const auto civil = HomeDays::parseKey(bar.dateKey)) {
        // The day's civil date, shown in UTC so that no zone moves it.
        const QDateTime at(QDate(civil->year, civil->month, civil->day), QTime(12, 0), QTimeZone::utc());
        date = InterfaceLanguage::dateFormatter(at, u"yMMMd"_s, {u"gregorian"_s, QByteArray("UTC")});
    }
    return date + u" · "_s + HomeFormat::number(bar.words);
}

// The switch is not in a layout, so it is placed by hand at its hinted size, 18 from the top and
// the trailing edge. The bars depend on the card's size and are computed again here.
void HomeChartCard::resizeEvent(QResizeEvent*) {
    const QSize pill = m_switch->sizeHint();
    m_switch->setGeometry(width() - 18 - pill.width(), 18, pill.width(), pill.height());
    layoutBars();
}

// Rebuilds m_bars from the shown range and the current size. It has to run after a change of the
// statistics, the range or the size; entry i of m_bars belongs to entry i of shownBars, which the
// axis labels rely on.
void HomeChartCard::layoutBars() {
    const double header = std::max(34.0, double(m_switch->sizeHint().height()));
    m_barArea = QRectF(18, 18 + header + 14, width() - 36, std::max(166.0, height() - 18 - header - 14 - 18));
    // The lowest 22 points belong to the axis labels. In a card 250 high with a 34-point header,
    // the area is 166 high and the bars may reach 144.
    m_available = std::max(m_barArea.height() - 22, 80.0);
    const QList<DesktopHomeBar>& bars = shownBars();
    const bool fortnight = m_range == DesktopHomeRange::days14;
    const double spacing = fortnight ? 8 : 3;
    const double maxWidth = fortnight ? 28 : 14;
    // Starts at 1 so that the scale handed to homeBarHeight is above zero even when every day has
    // no words.
    qint64 largest = 1;
    for (const DesktopHomeBar& bar : bars) {
        largest = std::max(largest, bar.words);
    }
    m_bars.clear();
    const int n = int(bars.size());
    if (n == 0) {
        return;
    }
    // Columns share the width left after the gaps, and a bar narrower than its column is centred
    // in it. In a card 636 wide the area is 600: 14 days give (600 - 8 * 13) / 14 = 35.4 per
    // column, so the bar is capped at 28 and starts 3.7 in. In a very narrow card the width stops
    // at 0 rather than going negative.
    const double column = std::max(0.0, (m_barArea.width() - spacing * (n - 1)) / n);
    const double barWidth = std::min(maxWidth, column);
    // Bars stand on one baseline above the axis labels (their line and a 6-point gap).
    const double baseline = m_barArea.bottom() - 22;
    for (int i = 0; i < n; ++i) {
        const DesktopHomeBar& bar = bars[i];
        const double h = homeBarHeight(bar.words, largest, m_available);
        const double x = m_barArea.left() + i * (column + spacing) + (column - barWidth) / 2;
        // Today is tested first, so a day that is both today and high gets the amber.
        const QColor fill = bar.isToday  ? Palette::brandAmber()
                            : bar.isHigh ? Palette::chartBarHigh.color()
                                         : Palette::chartBar.color();
        m_bars.append({QRectF(x, baseline - h, barWidth, h), fill, barTooltip(bar)});
    }
}

void HomeChartCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    drawCard(painter, QRectF(rect()), 14);
    const bool fortnight = m_range == DesktopHomeRange::days14;
    // Header: the title, today's count, and the range switch (a child) at the trailing edge.
    const QFont titleFont = Fonts::system(15, QFont::DemiBold);
    const QString title =
        fortnight ? tr2(u"Last 14 days"_s, u"近 14 天说话量"_s) : tr2(u"Last 30 days"_s, u"近 30 天说话量"_s);
    const double headerMid = 18 + std::max(34.0, double(m_switch->sizeHint().height())) / 2;
    painter.setFont(titleFont);
    painter.setPen(Palette::label());
    const QFontMetricsF titleMetrics(titleFont);
    // The title may run up to 8 points before the switch; the count then gets whatever the title
    // left. In a narrow card the count is thus shortened before the title is.
    const double room = std::max(0.0, double(m_switch->x() - 8 - 18));
    const QString shownTitle = titleMetrics.elidedText(title, Qt::ElideRight, room);
    painter.drawText(QPointF(18, headerMid + (titleMetrics.ascent() - titleMetrics.descent()) / 2),
                     shownTitle);
    const double afterTitle = 18 + titleMetrics.horizontalAdvance(shownTitle) + 8;
    const QFont countFont = Fonts::system(12);
    const QFontMetricsF countMetrics(countFont);
    const QString count =
        tr2(u"Today %1 words"_s, u"今日 %1 字"_s).arg(HomeFormat::number(m_stats.todayWords));
    painter.setFont(countFont);
    painter.setPen(Palette::secondaryLabel());
    painter.drawText(
        QPointF(afterTitle, headerMid + (countMetrics.ascent() - countMetrics.descent()) / 2),
        countMetrics.elidedText(count, Qt::ElideRight, std::max(0.0, m_switch->x() - 8.0 - afterTitle)));

    const double radius = fortnight ? 4 : 3;
    for (const Bar& bar : m_bars) {
        painter.fillPath(roundedRect(bar.rect, radius), bar.fill);
    }
    // Axis labels at their full width, centred under their bars; they may spill over the neighbours.
    const QList<DesktopHomeBar>& bars = shownBars();
    const QFontMetricsF labelMetrics(Fonts::system(10));
    // Taken from the normal weight for all labels, so the bolder "Today" shares the baseline of
    // its neighbours.
    const double labelBaseline = m_barArea.bottom() - 22 + 6 + labelMetrics.ascent();
    for (int i = 0; i < bars.size() && i < m_bars.size(); ++i) {
        if (!bars[i].showAxisLabel) {
            continue;
        }
        const QString text = bars[i].isToday ? tr2(u"Today"_s, u"今天"_s) : bars[i].label;
        const QFont font = Fonts::system(10, bars[i].isToday ? QFont::DemiBold : QFont::Normal);
        painter.setFont(font);
        painter.setPen(bars[i].isToday ? Palette::label() : Palette::secondaryLabel());
        const double w = QFontMetricsF(font).horizontalAdvance(text);
        double x = m_bars[i].rect.center().x() - w / 2;
        // Keeps a label at least 4 points inside the card: in a card 300 wide, a label of 40 may
        // start between 4 and 256. The inner max matters when the label is wider than the card,
        // since std::clamp is undefined if its upper bound lies below the lower one.
        x = std::clamp(x, 4.0, std::max(4.0, width() - 4 - w));
        painter.drawText(QPointF(x, labelBaseline), text);
    }
}

bool HomeChartCard::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        const QPointF at = static_cast<QHelpEvent*>(event)->pos();
        for (const Bar& bar : m_bars) {
            // The margin of 2 makes thin or very low bars easier to hit. In the 30-day range the
            // gap is only 3, so the grown areas of two bars that fill their columns overlap by 1;
            // the left one wins, being tested first.
            if (bar.rect.adjusted(-2, -2, 2, 2).contains(at)) {
                QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), bar.tooltip, this);
                return true;
            }
        }
        // Between bars the last tooltip is taken down at once, so it does not linger over a place
        // it does not describe.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QWidget::event(event);
}

// HomeRecentCard

namespace {

// Derives from QAbstractButton for its click, keyboard and accessibility behaviour and paints
// itself. The row's main text lives in the button's own text property, the second line in
// m_subtitle.
class RecentRow : public QAbstractButton {
public:
    RecentRow(const QString& text, const QString& subtitle, bool cancelled, QWidget* parent)
        : QAbstractButton(parent)
        , m_subtitle(subtitle)
        , m_cancelled(cancelled) {
        ButtonKeys::pressOnReturn(this);
        setText(text);
        setAccessibleName(text);
        setAccessibleDescription(subtitle);
        setCursor(Qt::PointingHandCursor);
        // The row can be reached with Tab, but a mouse click does not move the focus to it.
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // The width is a fixed 200 whatever the text, so a long dictation cannot widen the card; the
    // row expands to the space it gets and paintEvent elides. The height follows the two lines and
    // the paddings used there: 9, text, 3, subtitle, 9.
    QSize sizeHint() const override {
        const double h =
            9 + QFontMetricsF(Fonts::system(13)).height() + 3 + QFontMetricsF(Fonts::system(11)).height() + 9;
        return {200, int(std::ceil(h))};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(roundedRect(QRectF(rect()), 10),
                         isDown() ? Palette::rowBackground.color(0.7) : Palette::rowBackground.color());
        const QFont textFont = Fonts::system(13);
        const QFontMetricsF textMetrics(textFont);
        const double inner = width() - 24;
        painter.setFont(textFont);
        painter.setPen(m_cancelled ? Palette::secondaryLabel() : Palette::label());
        painter.drawText(QPointF(12, 9 + textMetrics.ascent()),
                         textMetrics.elidedText(text(), Qt::ElideRight, inner));
        const QFont subFont = Fonts::system(11);
        const QFontMetricsF subMetrics(subFont);
        painter.setFont(subFont);
        painter.setPen(Palette::secondaryLabel());
        painter.drawText(QPointF(12, 9 + textMetrics.height() + 3 + subMetrics.ascent()),
                         subMetrics.elidedText(m_subtitle, Qt::ElideRight, inner));
        FocusRing::paint(painter, this, QRectF(rect()), 10);
    }
    // QAbstractButton asks this before it takes a mouse press, so the corners cut off by the
    // rounding do not react.
    bool hitButton(const QPoint& pos) const override {
        return roundedRect(QRectF(rect()), 10).contains(QPointF(pos));
    }

private:
    QString m_subtitle;
    bool m_cancelled;
};

// A label whose colour follows the appearance: secondary or primary.
class ThemedLabel : public QLabel {
public:
    ThemedLabel(const QString& text, bool secondary, QWidget* parent)
        : QLabel(text, parent)
        , m_secondary(secondary) {}

protected:
    // The colour is looked up at each paint, so a label needs no notice of an appearance change
    // beyond being repainted.
    void paintEvent(QPaintEvent* event) override {
        QPalette p = palette();
        p.setColor(QPalette::WindowText, m_secondary ? Palette::secondaryLabel() : Palette::label());
        setPalette(p);
        QLabel::paintEvent(event);
    }

private:
    bool m_secondary;
};

} // namespace

HomeRecentCard::HomeRecentCard(QWidget* parent)
    : QWidget(parent) {
    setObjectName(u"home-recent-card"_s);
    m_stack = new QVBoxLayout(this);
    m_stack->setContentsMargins(18, 18, 18, 18);
    m_stack->setSpacing(12);
    auto* header = new QHBoxLayout;
    auto* title = new ThemedLabel(tr2(u"Recent"_s, u"最近说话"_s), false, this);
    title->setFont(Fonts::system(15, QFont::DemiBold));
    header->addWidget(title);
    header->addStretch(1);
    m_all = new TextButton(tr2(u"All"_s, u"全部"_s), this);
    m_all->setObjectName(u"home-recent-all"_s);
    m_all->setAccessibleName(m_all->text());
    m_all->setFont(Fonts::system(12));
    m_all->setTrailingSymbol(u"chevron.right"_s, 10, 2);
    connect(m_all, &QAbstractButton::clicked, this, &HomeRecentCard::allClicked);
    header->addWidget(m_all);
    // The header must stay the first item of m_stack: setEntries treats index 0 as the header and
    // works from index 1.
    m_stack->addLayout(header);
    // Puts the card into its empty state until the page supplies entries. The time 0 is not read,
    // as there is no row to date.
    setEntries({}, 0);
}

QAbstractButton* HomeRecentCard::allButton() const {
    return m_all;
}

QString HomeRecentCard::rowIdentifier(int index) {
    return u"home-recent-row-"_s + QString::number(index);
}

// A cancelled entry shows its raw text even if a clean one exists; otherwise the clean text is
// used unless it is blank. With clean "  " and raw "hello", the row shows "hello". Line feeds
// become spaces because the row paints a single line.
QString HomeRecentCard::rowText(const HistoryEntry& entry) {
    const bool cancelled = entry.cancelled.value_or(false);
    const QString text = cancelled || entry.clean.trimmed().isEmpty() ? entry.raw : entry.clean;
    QString oneLine = text;
    oneLine.replace(u'\n', u' ');
    return oneLine;
}

// Cancelled outranks translated, so an entry with both flags reads "Cancelled". Flags that are not
// set count as false, which leaves "Dictation".
QString HomeRecentCard::rowSubtitle(const HistoryEntry& entry, qint64 now) {
    const QString kind = entry.cancelled.value_or(false)    ? tr2(u"Cancelled"_s, u"已取消"_s)
                         : entry.translated.value_or(false) ? tr2(u"Translate"_s, u"翻译"_s)
                                                            : tr2(u"Dictation"_s, u"听写"_s);
    return HistoryPage::dayTitle(entry.date, now) + u' ' + HistoryPage::formatClockTime(entry.date) +
           u" · "_s + kind;
}

void HomeRecentCard::setEntries(const QList<HistoryEntry>& entries, qint64 now) {
    // Everything below the header is made afresh: three rows at most.
    while (m_stack->count() > 1) {
        QLayoutItem* item = m_stack->takeAt(1);
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    m_rows.clear();
    m_empty = nullptr;
    // The stretches above and below the label centre it vertically. Leaving here keeps m_rows
    // empty, and m_empty is non-null only in this state.
    if (entries.isEmpty()) {
        m_stack->addStretch(1);
        m_empty = new ThemedLabel(tr2(u"No recordings yet"_s, u"还没有说话记录"_s), true, this);
        m_empty->setObjectName(u"home-recent-empty"_s);
        m_empty->setFont(Fonts::system(13));
        m_empty->setAlignment(Qt::AlignCenter);
        m_stack->addWidget(m_empty);
        m_stack->addStretch(1);
        return;
    }
    auto* rows = new QVBoxLayout;
    rows->setSpacing(8);
    for (int i = 0; i < entries.size(); ++i) {
        const HistoryEntry& entry = entries[i];
        auto* row =
            new RecentRow(rowText(entry), rowSubtitle(entry, now), entry.cancelled.value_or(false), this);
        row->setObjectName(rowIdentifier(int(i)));
        // Captures the entry by value: the loop's reference points into the caller's list, which
        // may be gone by the time of the click.
        connect(row, &QAbstractButton::clicked, this, [this, entry] { Q_EMIT entryClicked(entry); });
        rows->addWidget(row);
        m_rows.append(row);
    }
    m_stack->addLayout(rows);
    // Takes up the spare height, so a few rows stay together under the header instead of spreading
    // out.
    m_stack->addStretch(1);
}

void HomeRecentCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    drawCard(painter, QRectF(rect()), 14);
}

// HomeUpdateRow

HomeUpdateRow::HomeUpdateRow(AppUpdate& update, QWidget* parent)
    : QWidget(parent)
    , m_update(update) {
    setObjectName(u"home-update-row"_s);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 0);
    row->setSpacing(8);
    // The leading stretch pushes the whole footer to the trailing edge, so items that appear or
    // vanish on the left do not shift the version and the check button.
    row->addStretch(1);
    const QFont small = Fonts::system(11.5);
    m_message = new ThemedLabel(QString(), true, this);
    m_message->setObjectName(u"home-update-message"_s);
    m_message->setFont(small);
    row->addWidget(m_message);
    m_download = new QLabel(this);
    m_download->setObjectName(u"home-update-download"_s);
    m_download->setFont(Fonts::system(11.5, QFont::DemiBold));
    // The label opens the link itself in the system's handler for the address, so no click signal
    // has to be connected.
    m_download->setOpenExternalLinks(true);
    m_download->setTextFormat(Qt::RichText);
    row->addWidget(m_download);
    m_spinner = new Spinner(12, this);
    m_spinner->setObjectName(u"home-update-progress"_s);
    m_spinner->setFixedSize(12, 12);
    row->addWidget(m_spinner);
    m_version = new ThemedLabel(
        tr2(u"Version v%1"_s, u"版本 v%1"_s).arg(QString::fromLatin1(BuildInfo::version)), true, this);
    m_version->setObjectName(u"home-version"_s);
    m_version->setFont(small);
    row->addWidget(m_version);
    auto* dot = new ThemedLabel(u"·"_s, true, this);
    dot->setFont(small);
    auto* dim = new QGraphicsOpacityEffect(dot);
    dim->setOpacity(0.6);
    dot->setGraphicsEffect(dim);
    row->addWidget(dot);
    m_check = new TextButton(tr2(u"Check for updates"_s, u"检查更新"_s), this);
    m_check->setObjectName(u"home-check-updates"_s);
    m_check->setAccessibleName(m_check->text());
    m_check->setFont(Fonts::system(11.5, QFont::Medium));
    m_check->setUnderline(true);
    m_check->setColor(&Palette::textSecondary);
    connect(m_check, &QAbstractButton::clicked, this, [this] {
        // The callback is a public member that stays empty until someone assigns it, and calling
        // an empty std::function throws.
        if (checkForUpdates) {
            checkForUpdates();
        }
    });
    row->addWidget(m_check);
    connect(&m_update, &AppUpdate::stateChanged, this, &HomeUpdateRow::follow);
    connect(&m_update, &AppUpdate::downloadURLChanged, this, &HomeUpdateRow::follow);
    // Shows the state the update object already has, since the signals report only later changes.
    // It must come after the message, link, spinner and button exist, because follow touches them
    // all.
    follow();
}

QAbstractButton* HomeUpdateRow::checkButton() const {
    return m_check;
}

// Reads the complete state each time instead of what changed, so one slot serves both signals and
// their order does not matter.
void HomeUpdateRow::follow() {
    const std::optional<QString> status = AppUpdate::statusText(m_update.state());
    m_message->setText(status.value_or(QString()));
    m_message->setVisible(status.has_value());
    const QUrl url = m_update.downloadURL();
    m_download->setVisible(!url.isEmpty());
    if (!url.isEmpty()) {
        // The address is percent-encoded and then HTML-escaped because it stands inside a quoted
        // attribute of rich text: "a=1&b=2" is written as "a=1&amp;b=2", and a quotation mark
        // cannot end the attribute early.
        m_download->setText(u"<a href=\""_s + url.toString(QUrl::FullyEncoded).toHtmlEscaped() + u"\">"_s +
                            tr2(u"Download"_s, u"下载"_s).toHtmlEscaped() + u"</a>"_s);
    }
    const bool checking = m_update.state().kind == AppUpdate::State::Kind::checking;
    m_spinner->setVisible(checking);
    // The button is off while a check runs, so a second one cannot be started from here; the next
    // state change that ends the check enables it again.
    m_check->setEnabled(!checking);
}

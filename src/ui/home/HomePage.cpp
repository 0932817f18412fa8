/*
 * Lays out the home page by hand and fills it from the model's statistics and recent entries, the
 * app state's shortcuts and language, and the shortcut route. Changes to these end in code that
 * sets texts and then calls relayout(), because new texts can change the natural height of a row.
 * relayout() measures the rows, asks layoutFor() for the widths and the chart height, and repeats
 * when a measurement or the scroll bar changes the answer. The constructor must therefore create
 * all the widgets before its first showHint().
 */
#include "ui/home/HomePage.h"

#include "core/AppState.h"
#include "core/AppUpdate.h"
#include "core/InterfaceLanguage.h"
#include "core/Shortcut.h"
#include "core/SoftwareUpdater.h"
#include "desktop/ShortcutMonitor.h"
#include "history/HistoryStore.h"
#include "ui/history/HistoryLabels.h"
#include "ui/home/HomeModel.h"
#include "ui/home/HomeParts.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/KitAccessible.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"
#include "ui/kit/WaylandTalkKey.h"

#include <QDateTime>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>

using namespace Qt::Literals::StringLiterals;

namespace {

QString tr2(const QString& english, const QString& chinese) {
    return InterfaceLanguage::localized(english, chinese);
}

constexpr double sidePadding = 28;
constexpr double topPadding = 22;
constexpr double rowGap = 16;
constexpr double statGap = 12;
constexpr double chartGap = 14;

// The page's title in the primary colour of the appearance in force.
class PageTitle : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override {
        QPalette p = palette();
        p.setColor(QPalette::WindowText, Palette::label());
        setPalette(p);
        QLabel::paintEvent(event);
    }
};

} // namespace

DesktopHomePage::Layout DesktopHomePage::layoutFor(QSizeF viewport, double fixedRowsHeight) {
    // The height outside the chart row: 48 is three row gaps, 44 the two vertical paddings, and
    // 162 stands in until the title, statistics and footer rows have been measured. It has to
    // match the total in relayout(), or the page would miss the viewport's height.
    const double reserved = 48 + (fixedRowsHeight > 0 ? fixedRowsHeight : 162) + 44;
    Layout layout;
    // A viewport of 1000 x 700 with nothing measured gives a content width of 944 (56 is both side
    // paddings) and a chart row of 700 - 254 = 446. The columns share 930: 548.7 for the chart and
    // 381.3 for the recent entries.
    layout.contentWidth = std::max(viewport.width() - 56, 560.0);
    layout.chartRowHeight = std::max(viewport.height() - reserved, 248.0);
    const double b = layout.contentWidth - chartGap;
    // At the narrowest content, 560, the shares are 322.14 and 223.86, just above both minimums,
    // so the columns and their gap add up to the content width. A lower minimum content width or a
    // wider gap could break that.
    layout.chartWidth = std::max(0.59 * b, 320.0);
    layout.recentWidth = std::max(b - layout.chartWidth, 220.0);
    return layout;
}

bool DesktopHomePage::takesMeasurement(double current, double measured) {
    // Ignores differences of up to half a pixel; relayout() allows the page the same 0.5 before it
    // makes room for the scroll bar.
    return std::abs(measured - current) > 0.5;
}

QString DesktopHomePage::shortcutKeyText(const AppState& state) {
    // Only the first shortcut is shown; with none set, or one without key names, the Fn key's name
    // takes its place.
    const QList<Shortcut> shortcuts = state.dictateShortcuts();
    if (!shortcuts.isEmpty()) {
        const QStringList names = Shortcut::keyNames(shortcuts.first());
        if (!names.isEmpty()) {
            return names.join(u" + "_s);
        }
    }
    // The Fn key of the design is Right Ctrl here.
    return Shortcut::keyNames(QSet<quint16>{Shortcut::fnKeyCode}).value(0);
}

DesktopHomePage::DesktopHomePage(AppState& state, HistoryStore* store, QWidget* parent)
    : QWidget(parent)
    , m_state(state)
    , m_store(store)
    , m_model(new DesktopHomeModel(this))
    , m_update(new AppUpdate(this)) {
    setObjectName(u"home-page"_s);
    // Replaces the model's default, which reads the interface preference, so that the statistics
    // use the same language test as showStats().
    m_model->isChinese = [&state] {
        return state.language().isChinese();
    };

    m_scroll = new QScrollArea(this);
    m_scroll->setFocusPolicy(Qt::NoFocus); // the controls inside take the focus, not the frame
    m_scroll->setObjectName(u"home-scroll"_s);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // relayout() gives the content a fixed size, so the scroll area must not resize it.
    m_scroll->setWidgetResizable(false);
    useKitScrollBars(m_scroll);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_content = new QWidget;
    m_scroll->setWidget(m_content);
    m_content->setAutoFillBackground(false); // set on by setWidget

    m_titleRow = new QWidget(m_content);
    m_title = new PageTitle(tr2(u"Home"_s, u"首页"_s), m_titleRow);
    KitAccessible::setRole(m_title, QAccessible::Heading);
    m_title->setObjectName(u"page-title"_s);
    m_title->setAccessibleName(m_title->text());
    m_title->setFont(Fonts::system(30, QFont::Bold));
    m_hint = new HomeShortcutHint(m_titleRow);

    m_statRow = new QWidget(m_content);
    // showStats() fills the cards by index, so this order must match: words, time saved, speed,
    // streak.
    for (const char16_t* id :
         {u"home-stat-words", u"home-stat-saved", u"home-stat-wpm", u"home-stat-streak"}) {
        m_cards.append(new HomeStatCard(QString::fromUtf16(id), m_statRow));
    }
    m_chart = new HomeChartCard(m_content);
    m_recent = new HomeRecentCard(m_content);
    m_footer = new HomeUpdateRow(*m_update, m_content);
    m_footer->checkForUpdates = [this] {
        if (QWidget* top = window()) {
            top->activateWindow();
        }
        SoftwareUpdater::shared().checkForUpdates();
    };

    // A child of the page and not of the scrolled content, so it stays put while the page scrolls.
    m_toast = new MacCopiedToast(QString(), this);
    m_toast->hide();
    m_toastTimer.setSingleShot(true);
    m_toastTimer.setInterval(1500);
    connect(&m_toastTimer, &QTimer::timeout, m_toast, &QWidget::hide);

    connect(m_recent, &HomeRecentCard::allClicked, this, [this] { m_state.setTab(AppState::Tab::history); });
    connect(m_recent, &HomeRecentCard::entryClicked, this, &DesktopHomePage::copyEntry);
    connect(m_model, &DesktopHomeModel::statsChanged, this, &DesktopHomePage::showStats);
    connect(m_model, &DesktopHomeModel::recentChanged, this, [this] {
        m_recent->setEntries(m_model->recent(), QDateTime::currentMSecsSinceEpoch());
        relayout();
    });
    connect(&m_state, &AppState::dictateShortcutsChanged, this, &DesktopHomePage::showHint);
    connect(&ShortcutMonitor::shared(), &ShortcutMonitor::routeChanged, this, &DesktopHomePage::showHint);
    // Queued: the interface locale is read from the stored setting, written after the announcement.
    connect(&m_state, &AppState::languageChanged, m_model, &DesktopHomeModel::recompute,
            Qt::QueuedConnection);

    showHint();
    showStats();
    if (m_store) {
        m_model->observe(*m_store);
    }
}

DesktopHomePage::~DesktopHomePage() = default;

void DesktopHomePage::showHint() {
    if (WaylandTalkKey::commandOnly()) {
        m_hint->setCommand(WaylandTalkKey::command(ShortcutAction::dictate), WaylandTalkKey::bindingHelp());
    } else if (const std::optional<QString> key = WaylandTalkKey::portalKey(ShortcutAction::dictate)) {
        m_hint->setKeyText(*key);
    } else {
        m_hint->setKeyText(shortcutKeyText(m_state));
    }
    relayout();
}

void DesktopHomePage::showStats() {
    const DesktopHomeStats& stats = m_model->stats();
    const bool zh = m_state.language().isChinese();
    m_cards[0]->setTexts(
        tr2(u"Total words"_s, u"累计字数"_s), HomeFormat::number(stats.totalWords), tr2(u"words"_s, u"字"_s),
        tr2(u"+%1 this week"_s, u"本周 +%1 字"_s).arg(HomeFormat::number(stats.weekWords)), true);
    const auto [savedValue, savedUnit] = homeMinutesText(stats.totalSavedMinutes, zh);
    // homeMinutesText() picks the unit along with the value; both spellings are tested so the
    // label below agrees with that choice in either language.
    const bool hours = savedUnit == u"hr"_s || savedUnit == u"小时"_s;
    m_cards[1]->setTexts(
        tr2(u"Time saved"_s, u"累计省时"_s), savedValue,
        hours ? tr2(u"hr"_s, u"小时"_s) : tr2(u"min"_s, u"分钟"_s),
        tr2(u"Saved %1 min today"_s, u"今日省 %1 分钟"_s).arg(QString::number(stats.todaySavedMinutes)),
        false);
    m_cards[2]->setTexts(tr2(u"Average speed"_s, u"平均语速"_s), HomeFormat::number(stats.wpm),
                         tr2(u"WPM"_s, u"字/分"_s),
                         stats.wpm < 1 ? tr2(u"Compared with typing"_s, u"对比打字速度"_s)
                                       : tr2(u"%1x typing speed"_s, u"打字速度的 %1 倍"_s)
                                             .arg(QString::asprintf("%.1f", stats.typingMultiplier)),
                         false);
    m_cards[3]->setTexts(
        tr2(u"Streak"_s, u"连续使用"_s), QString::number(stats.currentStreak), tr2(u"days"_s, u"天"_s),
        tr2(u"Longest %1 days"_s, u"最长连续 %1 天"_s).arg(QString::number(stats.longestStreak)), false);
    m_chart->setStats(stats);
    relayout();
}

void DesktopHomePage::copyEntry(const HistoryEntry& entry) {
    const std::optional<QString> text =
        historyDisplayText(entry.raw, entry.clean, entry.cancelled.value_or(false));
    if (!text) {
        return;
    }
    copyToPasteboard(*text);
    m_toast->setText(tr2(u"Copied"_s, u"已复制"_s));
    m_toast->show();
    m_toast->placeAtBottom();
    // Each copy starts the 1.5 s over, so the toast goes 1.5 s after the last one.
    m_toastTimer.start();
}

void DesktopHomePage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The figures depend on the current time, so a page shown again on a later day needs new ones
    // even when no entry was added.
    m_model->recompute();
    if (m_store) {
        m_store->scheduleSync(false, true);
    }
    relayout();
}

void DesktopHomePage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_scroll->setGeometry(rect());
    relayout();
    if (m_toast->isVisible()) {
        m_toast->placeAtBottom();
    }
}

void DesktopHomePage::relayout() {
    if (!m_scroll) {
        return;
    }
    const QSizeF viewport = size();
    const int scrollbar = m_scroll->verticalScrollBar()->sizeHint().width();
    double titleHeight = 0;
    double statHeight = 0;
    double footerHeight = 0;
    Layout layout;
    double width = viewport.width();
    // Two rounds at most: a measurement of the natural rows may change the chart row once; a page taller
    // than the viewport loses the vertical scroll bar's width.
    for (int round = 0; round < 3; ++round) {
        layout = layoutFor(QSizeF(width, viewport.height()), m_fixedRowsHeight);
        titleHeight = std::max<double>(m_title->sizeHint().height(), m_hint->sizeHint().height());
        const double cardWidth = (layout.contentWidth - 3 * statGap) / 4;
        statHeight = 0;
        // The cards share one row, so the tallest at this width sets the height for all of them.
        for (HomeStatCard* card : m_cards) {
            statHeight = std::max<double>(statHeight, card->heightForWidth(int(cardWidth)));
        }
        footerHeight = m_footer->sizeHint().height();
        const double measured = titleHeight + statHeight + footerHeight;
        const double total = 2 * topPadding + 3 * rowGap + measured + layout.chartRowHeight;
        bool again = false;
        // The chart row was computed from the old height, so a new measurement calls for another
        // round. The field keeps its value between calls, and the next call starts from it.
        if (takesMeasurement(m_fixedRowsHeight, measured)) {
            m_fixedRowsHeight = measured;
            again = true;
        }
        // With rows measured at 170 and a viewport 500 high, the chart row stays at its minimum of
        // 248 and the total is 510, so the scroll bar's width comes off. The test for the full
        // width lets that happen once per call; without it a tall page would ask for another round
        // each time.
        if (total > viewport.height() + 0.5 && width == viewport.width()) {
            width = viewport.width() - scrollbar;
            again = true;
        }
        if (!again) {
            break;
        }
    }

    const double x = sidePadding;
    double y = topPadding;
    m_titleRow->setGeometry(QRectF(x, y, layout.contentWidth, titleHeight).toRect());
    const QSize hint = m_hint->sizeHint();
    // The hint gives way to the title and a gap of 12. Beside a very long title the result can
    // fall below 0, hence the std::max calls.
    const int hintWidth = std::min(hint.width(), int(layout.contentWidth) - m_title->sizeHint().width() - 12);
    m_title->setGeometry(0, 0, m_title->sizeHint().width(), int(titleHeight));
    m_hint->setGeometry(int(layout.contentWidth) - std::max(hintWidth, 0),
                        (int(titleHeight) - hint.height()) / 2, std::max(hintWidth, 0), hint.height());
    y += titleHeight + rowGap;

    m_statRow->setGeometry(QRectF(x, y, layout.contentWidth, statHeight).toRect());
    const double cardWidth = (layout.contentWidth - 3 * statGap) / 4;
    for (int i = 0; i < m_cards.size(); ++i) {
        const double left = i * (cardWidth + statGap);
        // Rounded outwards, so a card is not narrower than the whole-pixel width its height was
        // measured at. With a content width of 944 the cards are 227 wide and start at 0, 239, 478
        // and 717.
        m_cards[i]->setGeometry(QRectF(left, 0, cardWidth, statHeight).toAlignedRect().adjusted(0, 0, 0, 0));
    }
    y += statHeight + rowGap;

    m_chart->setGeometry(QRectF(x, y, layout.chartWidth, layout.chartRowHeight).toRect());
    m_recent->setGeometry(
        QRectF(x + layout.chartWidth + chartGap, y, layout.recentWidth, layout.chartRowHeight).toRect());
    y += layout.chartRowHeight + rowGap;

    m_footer->setGeometry(QRectF(x, y, layout.contentWidth, footerHeight).toRect());
    y += footerHeight + topPadding;

    // From 616 up this comes back to the width the layout was given; below that the content stays
    // 616 wide and scrolls sideways.
    m_content->setFixedSize(int(std::ceil(layout.contentWidth + 2 * sidePadding)), int(std::ceil(y)));
    m_toast->raise();
}

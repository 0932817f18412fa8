/*
 * Draws a history entry in two sizes, a card in the list and the full detail beside it, along with
 * the card's menu and today's totals. The detail builds its buttons first, then looks for the
 * recording file in the pool and, once it is found, adds the playback bar and rebuilds the
 * buttons. Its header places text and buttons itself, by one calculation that serves both the size
 * hints and the placing. Re-clean and retry run as coroutines, and their progress comes back to
 * the detail through runningChanged and showRunning.
 */
#include "ui/history/HistoryRows.h"

#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "core/InterfaceLanguage.h"
#include "history/HistoryCard.h"
#include "history/HistoryReclean.h"
#include "history/HistoryRetry.h"
#include "history/HistoryStore.h"
#include "ui/history/HistoryAudio.h"
#include "ui/history/HistoryLabels.h"
#include "ui/history/PlaybackBar.h"
#include "ui/history/RowTexts.h"
#include "ui/kit/FocusRing.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/KitAccessible.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QCoroTask>
#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextLayout>
#include <QTimeZone>
#include <QtMath>

using namespace Qt::Literals::StringLiterals;

namespace {

QString tr2(const QString& english, const QString& chinese) {
    return InterfaceLanguage::localized(english, chinese);
}

const QString separator = u" · "_s;
// The detail's button symbols: 12 points, as the label's font.
constexpr double buttonSymbolSize = 12;
constexpr int rowPadX = 14;
constexpr int rowPadY = 11;
constexpr int rowSpacing = 4;

bool isCancelled(const HistoryEntry& entry) {
    return entry.cancelled.value_or(false);
}

QString rawCopyTitle(const HistoryEntry& entry) {
    return entry.translated.value_or(false) ? tr2(u"Copy source"_s, u"复制原文"_s)
                                            : tr2(u"Copy original"_s, u"复制原话"_s);
}

// Re-clean and retry report through the store's published entries; only a failed re-clean speaks.
QCoro::Task<void> runReclean(HistoryReclean& reclean, QUuid id, std::function<void(const QString&)> report) {
    // id and report are taken by value because the wait may outlast the menu or the detail that
    // started it; reclean is a reference and must live until the end. report may be empty, as the
    // menu passes it, and a failure then stays silent.
    const bool done = co_await reclean.start(id);
    if (!done && report) {
        report(tr2(u"Cleanup failed"_s, u"整理失败"_s));
    }
}

QCoro::Task<void> runRetry(HistoryRetry& retry, HistoryEntry entry, bool hasAudio) {
    co_await retry.retry(std::move(entry), hasAudio);
}

QString recordingPath(HistoryStore& store, const QUuid& id) {
    return store.audioFolder() + u'/' + HistoryIds::upper(id) + u".vlha"_s;
}

QLabel* secondaryLabel(const QString& text, double size, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(Fonts::system(size));
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

} // namespace

// The detail's header: the meta text, then the buttons. One row (meta text leading, buttons trailing) when
// both fit the width side by side; else the meta text above the buttons, which go on to further lines when
// they do not fit one, a button wider than the whole width narrowed to it. Decided from the header's own
// width at every layout, so a width always gives the same header, whatever the layouts before it were.
class HistoryDetailHeader : public QWidget {
public:
    explicit HistoryDetailHeader(QWidget* parent)
        : QWidget(parent) {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    // The label is measured on one line but may get less than that in a narrow header, hence the
    // word wrap. meta must not be null.
    void setMeta(QLabel* meta) {
        m_meta = meta;
        m_meta->setParent(this);
        m_meta->setWordWrap(true);
        relayout();
    }

    // The buttons already are children of the header; the old ones are gone.
    void setButtons(QList<QWidget*> buttons) {
        // The header keeps bare pointers and deletes nothing, so whoever retires buttons has to
        // pass the new list before the next layout, as rebuildButtons does in one go.
        m_buttons = std::move(buttons);
        relayout();
    }

    bool isRow() const { return arrange(width()).row; }

    QSize sizeHint() const override {
        const int width = metaWidth() + (m_buttons.isEmpty() ? 0 : gap + buttonsWidth());
        return {width, heightForWidth(width)};
    }

    QSize minimumSizeHint() const override { return {minimumWidth, heightForWidth(minimumWidth)}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(width).height; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        place();
    }

private:
    static constexpr int gap = 8;
    static constexpr int columnSpacing = 10;
    static constexpr int minimumWidth = 40;

    // Positions in the header's own coordinates; buttons holds one rectangle for each entry of
    // m_buttons, in the same order, which place() relies on.
    struct Arrangement {
        bool row = true;
        QRect meta;
        QList<QRect> buttons;
        int height = 0;
    };

    // The meta text on one line.
    int metaWidth() const {
        if (!m_meta) {
            return 0;
        }
        const QMargins margins = m_meta->contentsMargins();
        // Rounds the text's advance up and adds a pixel, so that rounding does not leave the label
        // too narrow for its last word: an advance of 120.3 gives 122, plus the label's margins.
        return int(std::ceil(QFontMetricsF(m_meta->font()).horizontalAdvance(m_meta->text()))) + 1 +
               margins.left() + margins.right();
    }

    // A number of n buttons has n - 1 gaps; the max keeps an empty list at 0 rather than -8.
    int buttonsWidth() const {
        int total = 0;
        for (const QWidget* button : m_buttons) {
            total += button->sizeHint().width();
        }
        return total + gap * std::max<int>(0, int(m_buttons.size()) - 1);
    }

    // Works out the geometry for a width and changes nothing, so heightForWidth, isRow and place()
    // agree. With a meta text of 180 and buttons of 120 and 80, one row needs 180 + 8 + 120 + 8 +
    // 80 = 396. At 400 the buttons start at 192 and 320; at 300 they share a line below the text;
    // at 200 the second goes to a line of its own, as 128 + 80 is more than 200.
    Arrangement arrange(int width) const {
        Arrangement result;
        width = std::max(width, 1);
        const int meta = metaWidth();
        int buttonHeight = 0;
        for (const QWidget* button : m_buttons) {
            buttonHeight = std::max(buttonHeight, button->sizeHint().height());
        }
        const int oneLine = meta + (m_buttons.isEmpty() ? 0 : gap + buttonsWidth());
        if (oneLine <= width) {
            const int metaHeight = m_meta ? m_meta->heightForWidth(meta) : 0;
            result.height = std::max(metaHeight, buttonHeight);
            result.meta = QRect(0, (result.height - metaHeight) / 2, meta, metaHeight);
            // Goes from the right edge leftwards, last button first; prepend brings the rectangles
            // back into the order of m_buttons.
            int x = width;
            for (auto button = m_buttons.crbegin(); button != m_buttons.crend(); ++button) {
                const QSize size = (*button)->sizeHint();
                x -= size.width();
                result.buttons.prepend(
                    QRect(x, (result.height - size.height()) / 2, size.width(), size.height()));
                x -= gap;
            }
            return result;
        }
        result.row = false;
        const int metaLine = std::min(meta, width);
        const int metaHeight = m_meta ? m_meta->heightForWidth(metaLine) : 0;
        result.meta = QRect(0, 0, metaLine, metaHeight);
        int y = metaHeight + columnSpacing;
        int x = 0;
        for (const QWidget* button : m_buttons) {
            const QSize hint = button->sizeHint();
            const int w = std::min(hint.width(), width);
            // x already includes the gap after the previous button. A button at the start of a
            // line stays there, since w is at most the width.
            if (x > 0 && x + w > width) {
                x = 0;
                y += buttonHeight + gap;
            }
            result.buttons.append(QRect(x, y + (buttonHeight - hint.height()) / 2, w, hint.height()));
            x += w + gap;
        }
        result.height = m_buttons.isEmpty() ? metaHeight : y + buttonHeight;
        return result;
    }

    void place() {
        const Arrangement arrangement = arrange(width());
        if (m_meta) {
            m_meta->setGeometry(arrangement.meta);
        }
        for (qsizetype i = 0; i < m_buttons.size(); ++i) {
            m_buttons[i]->setGeometry(arrangement.buttons[i]);
        }
    }

    // updateGeometry tells the surrounding layout that the hints changed; place() is still needed,
    // because a header whose size stays the same gets no resizeEvent.
    void relayout() {
        updateGeometry();
        place();
    }

    QLabel* m_meta = nullptr;
    QList<QWidget*> m_buttons;
};

HistoryTodayStats::HistoryTodayStats(HistoryStore* store, QWidget* parent)
    : QLabel(parent)
    , m_store(store) {
    setObjectName(u"today-stats"_s);
    setFont(Fonts::system(13));
    setForegroundRole(QPalette::PlaceholderText);
    if (m_store) {
        connect(m_store, &HistoryStore::daysChanged, this, &HistoryTodayStats::refresh);
    }
    refresh();
}

void HistoryTodayStats::refresh() {
    HistoryDay today;
    if (m_store) {
        // A day without totals yields a default HistoryDay, so the line is written for a day with
        // no entry too. The key is taken from the clock at each refresh, so the first one after
        // midnight reads the new day.
        today = m_store->days().value(HistoryStore::dayKey(Clock::current().nowMs()));
    }
    setText(HistoryRowTexts::todayLine(today.words, today.audioMs, QLocale()));
}

// The texts are made once, here, and the accessible name with them: a change of the entry or of
// the language needs a new row, which the list page makes.
HistoryListRow::HistoryListRow(const HistoryEntry& entry, bool selected, HistoryStore* store, QWidget* parent)
    : QWidget(parent)
    , m_entry(entry)
    , m_selected(selected)
    , m_store(store) {
    KitAccessible::setRole(this, QAccessible::ListItem);
    KitAccessible::setSelected(this, selected);
    setObjectName(u"history-row-"_s + HistoryIds::upper(entry.id));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
    m_preview = HistoryRowTexts::previewText(entry);
    m_second = HistoryPage::formatClockTime(entry.date) + separator + HistoryRowTexts::statusText(entry);
    setAccessibleName(m_preview + u", "_s + m_second);
}

// Returning on an unchanged state limits repaints and focus announcements to the cards that
// changed, as the page calls this for each row it shows.
void HistoryListRow::setSelected(bool selected) {
    if (selected == m_selected) {
        return;
    }
    m_selected = selected;
    KitAccessible::setSelected(this, selected);
    update();
    // The list has the focus as a whole: a screen reader follows the card it now stands on.
    if (selected && parentWidget() && parentWidget()->hasFocus()) {
        QAccessibleEvent event(this, QAccessible::Focus);
        QAccessible::updateAccessibility(&event);
    }
}

void HistoryListRow::activate() {
    Q_EMIT selectRequested(m_entry.id);
}

namespace {

// The preview laid out in at most two lines of `width`, the second elided when text is left over. Line
// heights come from the layout, so fallback fonts (CJK, emoji) keep their full height.
struct PreviewLines {
    QStringList lines;
    int height = 0;
};

// Lets QTextLayout break the text, inside a word if need be. If text is left after the second
// line, that line is made again from its start to the end of the text and cut with an ellipsis at
// width. The height is the sum over the lines, each at least the font's line spacing.
PreviewLines layoutPreview(const QString& text, int width) {
    const QFont font = Fonts::system(14);
    const QFontMetrics metrics(font);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    PreviewLines out;
    layout.beginLayout();
    for (int index = 0; index < 2; ++index) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        const int end = line.textStart() + line.textLength();
        if (index == 1 && end < text.size()) {
            out.lines.append(metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, width));
        } else {
            out.lines.append(text.mid(line.textStart(), line.textLength()));
        }
        out.height += qCeil(std::max<qreal>(line.height(), metrics.lineSpacing()));
    }
    layout.endLayout();
    // paintEvent divides by the number of lines, so there has to be at least one.
    if (out.lines.isEmpty()) {
        out.lines.append(QString());
        out.height = metrics.lineSpacing();
    }
    return out;
}

} // namespace

// The same text width as in paintEvent, so both break the lines alike; at least 1 for a card
// narrower than its padding. A card of 300 gives 300 - 28 = 272.
int HistoryListRow::previewHeight(int width) const {
    return layoutPreview(m_preview, std::max(1, width - 2 * rowPadX)).height;
}

// Padding above and below, the preview, the gap and one line of the small font: the same sum that
// paintEvent draws by.
int HistoryListRow::heightForWidth(int width) const {
    return rowPadY * 2 + previewHeight(width) + rowSpacing + QFontMetrics(Fonts::system(12)).lineSpacing();
}

QSize HistoryListRow::sizeHint() const {
    return {300, heightForWidth(300)};
}

void HistoryListRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half of the 1.5 border, which is drawn centred on the path and would otherwise be
    // cut off at the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    QPainterPath shape;
    shape.addRoundedRect(box, 12, 12);
    painter.fillPath(shape,
                     m_selected ? Palette::selectedRowBackground.color() : Palette::cardBackground.color());
    painter.setPen(m_selected ? QPen(Palette::brandAmber(), 1.5) : QPen(Palette::label(0.08), 1));
    painter.drawPath(shape);

    const bool cancelled = isCancelled(m_entry);
    const int textWidth = width() - 2 * rowPadX;
    const PreviewLines preview = layoutPreview(m_preview, textWidth);
    const int firstHeight = preview.height;
    painter.setFont(Fonts::system(14));
    painter.setPen(Palette::label(cancelled ? 0.4 : 1.0));
    // The preview's height is shared out evenly: lines of 17 and 22 give 39 / 2 = 19 for both, and
    // the text is centred in its share.
    const int lineHeight = firstHeight / static_cast<int>(preview.lines.size());
    for (int index = 0; index < preview.lines.size(); ++index) {
        painter.drawText(QRect(rowPadX, rowPadY + index * lineHeight, textWidth, lineHeight),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, preview.lines[index]);
    }

    painter.setFont(Fonts::system(12));
    QColor secondary = Palette::secondaryLabel();
    secondary.setAlphaF(secondary.alphaF() * (cancelled ? 0.7 : 1.0));
    painter.setPen(secondary);
    const QFontMetrics small(painter.font());
    painter.drawText(QRect(rowPadX, rowPadY + firstHeight + rowSpacing, textWidth, small.lineSpacing()),
                     Qt::AlignLeft | Qt::AlignVCenter, small.elidedText(m_second, Qt::ElideRight, textWidth));
    // The list takes the keyboard focus as a whole and moves the selection: its selected card shows it.
    if (m_selected && parentWidget()) {
        // The ring gets the full rectangle, 0.75 outside the border's path, hence a radius of 12 +
        // 0.75.
        FocusRing::paint(painter, parentWidget(), QRectF(rect()), 12.75);
    }
}

// Selects on the press, not the release. The base call comes after the signal, so a receiver must
// not delete the row; DesktopHistoryPage::select only updates it.
void HistoryListRow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        Q_EMIT selectRequested(m_entry.id);
    }
    QWidget::mousePressEvent(event);
}

void HistoryListRow::contextMenuEvent(QContextMenuEvent* event) {
    // popup returns at once, so the menu cannot live on the stack; it deletes itself when it
    // closes, or goes with the row, its parent.
    QMenu* menu = buildHistoryRowMenu(m_entry, m_store, this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

// What the menu offers is fixed when it is built, including whether a re-clean or retry of the
// entry is running. The actions hold copies of what they need, since the entry reference may not
// outlast this call, and the store is held by a QPointer so that Delete does nothing once the
// store is gone.
QMenu* buildHistoryRowMenu(const HistoryEntry& entry, HistoryStore* store, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(u"history-row-menu"_s);
    const bool hasAudio = store && store->hasAudio(entry.id);
    const bool cancelled = isCancelled(entry);
    const QList<DesktopHistoryActions::Action> actions = DesktopHistoryActions::available(
        entry.raw, entry.clean, cancelled, entry.translated.value_or(false), entry.failure, hasAudio);
    if (const std::optional<QString> text = historyDisplayText(entry.raw, entry.clean, cancelled)) {
        menu->addAction(tr2(u"Copy"_s, u"复制"_s), menu, [text = *text] { copyToPasteboard(text); });
    }
    if (actions.contains(DesktopHistoryActions::Action::copyRaw)) {
        menu->addAction(rawCopyTitle(entry), menu, [raw = entry.raw] { copyToPasteboard(raw); });
    }
    if (actions.contains(DesktopHistoryActions::Action::reclean)) {
        QAction* item = menu->addAction(tr2(u"Redo cleanup"_s, u"重新整理"_s), menu,
                                        [id = entry.id] { runReclean(HistoryReclean::shared(), id, {}); });
        item->setEnabled(!HistoryReclean::shared().running().contains(entry.id));
    }
    if (DesktopHistoryActions::retryOffered(entry, hasAudio)) {
        QAction* item = menu->addAction(tr2(u"Retry"_s, u"重试"_s), menu, [entry, hasAudio] {
            runRetry(HistoryRetry::shared(), entry, hasAudio);
        });
        item->setEnabled(!HistoryRetry::shared().running().contains(entry.id));
    }
    menu->addSeparator();
    QPointer<HistoryStore> target = store;
    menu->addAction(tr2(u"Delete"_s, u"删除"_s), menu, [target, id = entry.id] {
        if (target) {
            target->deleteEntry(id);
        }
    });
    return menu;
}

HistoryDetail::HistoryDetail(const HistoryEntry& entry, HistoryStore* store,
                             std::function<void(const QString&)> onToast, QWidget* parent)
    : HistoryDetail(entry, store, HistoryReclean::shared(), HistoryRetry::shared(), std::move(onToast),
                    parent) {}

// Builds the parts from top to bottom, then the buttons, and starts the search for the recording
// last, when the widgets that finishCheck touches are there. The detail stays with its one entry:
// the page replaces the widget when the entry changes.
HistoryDetail::HistoryDetail(const HistoryEntry& entry, HistoryStore* store, HistoryReclean& reclean,
                             HistoryRetry& retry, std::function<void(const QString&)> onToast,
                             QWidget* parent)
    : QScrollArea(parent)
    , m_entry(entry)
    , m_store(store)
    , m_reclean(reclean)
    , m_retry(retry)
    , m_onToast(std::move(onToast)) {
    setObjectName(u"history-detail"_s);
    setFocusPolicy(Qt::NoFocus); // the controls inside take the focus, not the frame
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    useKitScrollBars(this);
    viewport()->setAutoFillBackground(false);
    m_content = new QWidget(this);
    m_content->setAutoFillBackground(false);
    m_stack = new QVBoxLayout(m_content);
    m_stack->setContentsMargins(24, 24, 24, 24);
    m_stack->setSpacing(18);

    m_header = new HistoryDetailHeader(m_content);
    const qint64 now = Clock::current().nowMs();
    const QDate day = QDateTime::fromMSecsSinceEpoch(entry.date).date();
    // For an entry made today at 14:05 the first part is "Today 14:05" in English; the duration
    // follows if there is one, then the kind, joined by the separator.
    QStringList meta{HistoryPage::dayTitle(day.startOfDay().toMSecsSinceEpoch(), now) + u' ' +
                     HistoryPage::formatClockTime(entry.date)};
    if (const std::optional<QString> duration = HistoryCard::durationText(entry.audioMs)) {
        meta.append(*duration);
    }
    meta.append(HistoryRowTexts::kindText(entry));
    m_meta = secondaryLabel(meta.join(separator), 13, m_header);
    m_meta->setObjectName(u"history-detail-meta"_s);
    m_header->setMeta(m_meta);
    m_stack->addWidget(m_header);

    if (entry.failure) {
        auto* failure = secondaryLabel(HistoryRowTexts::failureLabel(*entry.failure), 12, m_content);
        failure->setObjectName(u"history-detail-failure"_s);
        m_stack->addWidget(failure);
    }

    m_body = new QLabel(HistoryRowTexts::bodyText(entry), m_content);
    m_body->setObjectName(u"history-detail-text"_s);
    m_body->setFont(Fonts::system(15));
    m_body->setWordWrap(true);
    // Plain text, or QLabel could take dictated words that look like tags for markup and not show
    // them as written.
    m_body->setTextFormat(Qt::PlainText);
    m_body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_body->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (isCancelled(entry)) {
        m_body->setForegroundRole(QPalette::PlaceholderText);
    }
    m_stack->addWidget(m_body);

    // Stays hidden, and takes no space in the stack, until finishCheck puts the playback bar in.
    m_playbackSlot = new QWidget(m_content);
    new QVBoxLayout(m_playbackSlot);
    m_playbackSlot->layout()->setContentsMargins(0, 0, 0, 0);
    m_playbackSlot->hide();
    m_stack->addWidget(m_playbackSlot);

    m_source = new QWidget(m_content);
    m_stack->addWidget(m_source);
    m_stack->addStretch(1);
    setWidget(m_content);
    // setWidget turns the fill on; the pane behind draws the background.
    m_content->setAutoFillBackground(false);

    rebuildButtons();
    connect(&m_reclean, &HistoryReclean::runningChanged, this, &HistoryDetail::showRunning);
    connect(&m_retry, &HistoryRetry::runningChanged, this, &HistoryDetail::showRunning);

    // The entry's failure and age decide how often and at what interval a missing file is looked
    // for again.
    const HistoryRowTexts::RecheckSchedule schedule =
        HistoryRowTexts::recheckSchedule(entry.failure, Clock::current().nowMs() - entry.date);
    m_rechecksAllowed = schedule.rechecks;
    m_spacingMs = schedule.spacingMs;
    startCheck();
}

HistoryDetail::~HistoryDetail() = default;

bool HistoryDetail::headerIsRow() const {
    return m_header->isRow();
}

// Asks for visibility relative to m_content, so it works while the page itself is off screen, and
// leaves out retired header buttons, which are hidden but live until deleteLater takes effect.
QList<QAbstractButton*> HistoryDetail::buttons() const {
    QList<QAbstractButton*> shown;
    for (QAbstractButton* button : m_content->findChildren<QAbstractButton*>()) {
        if (button->isVisibleTo(m_content)) {
            shown.append(button);
        }
    }
    return shown;
}

void HistoryDetail::startCheck() {
    if (!m_store) {
        return;
    }
    // The path is worked out here, on the main thread, so that the pool task needs no store; only
    // the file lookup, which may block, runs there.
    const QString path = recordingPath(*m_store, m_entry.id);
    QPointer<HistoryDetail> self(this);
    runInPool([self, path] {
        const bool found = QFileInfo::exists(path);
        // Posted to the application, not to the detail: it may be destroyed on the main thread meanwhile.
        runOn(QCoreApplication::instance(), [self, found] {
            if (self) {
                self->finishCheck(found);
            }
        });
    });
}

void HistoryDetail::finishCheck(bool found) {
    // Happens once at most: a hit schedules no further check, so the slot gets a single playback
    // bar.
    if (found) {
        m_hasAudio = true;
        m_playbackSlot->layout()->addWidget(
            new HistoryPlaybackBar(m_entry, DesktopHistoryAudio::shared(), m_playbackSlot));
        m_playbackSlot->show();
        rebuildButtons();
        Q_EMIT hasAudioChanged(true);
        return;
    }
    // m_checks counts the repeats, not the first look: with two rechecks allowed the file is
    // looked for three times, with a wait of m_spacingMs between them, and then the detail stays
    // without audio.
    if (m_checks >= m_rechecksAllowed) {
        return;
    }
    Clock::current().schedule(m_spacingMs, this, [this] {
        ++m_checks;
        startCheck();
    });
}

void HistoryDetail::copyRaw() {
    copyToPasteboard(m_entry.raw);
    if (m_onToast) {
        m_onToast(tr2(u"Copied"_s, u"已复制"_s));
    }
}

void HistoryDetail::showRunning() {
    // A retry or re-clean of this entry in flight: its button waits, a progress indicator in its icon's
    // place.
    if (m_retryButton) {
        const bool running = m_retry.running().contains(m_entry.id);
        m_retryButton->setEnabled(!running);
        m_retryButton->setBusy(running);
    }
    if (m_recleanButton) {
        const bool running = m_reclean.running().contains(m_entry.id);
        m_recleanButton->setEnabled(!running);
        m_recleanButton->setBusy(running);
    }
}

// Makes the header's buttons and the source section anew from the entry, m_hasAudio and m_showRaw,
// so it has to run again when one of these two flags changes. Buttons go in as retry, re-clean,
// copy, which leaves the primary one at the trailing edge of a one-row header.
void HistoryDetail::rebuildButtons() {
    // The button being clicked may be the one that brought us here: it goes once its signal has returned.
    for (QWidget* button : std::as_const(m_headerButtons)) {
        button->hide();
        button->deleteLater();
    }
    m_headerButtons.clear();
    QList<QWidget*>& row = m_headerButtons;
    const HistoryEntry& entry = m_entry;
    const bool cancelled = isCancelled(entry);
    const QList<DesktopHistoryActions::Action> actions = DesktopHistoryActions::available(
        entry.raw, entry.clean, cancelled, entry.translated.value_or(false), entry.failure, m_hasAudio);
    if (DesktopHistoryActions::retryOffered(entry, m_hasAudio)) {
        auto* retry = new PillButton(PillButton::Style::secondary, tr2(u"Retry recognition"_s, u"重新识别"_s),
                                     34, m_header);
        retry->setObjectName(u"history-retry"_s);
        retry->setSymbol(u"arrow.clockwise.circle"_s, buttonSymbolSize);
        m_retryButton = retry;
        connect(retry, &QAbstractButton::clicked, this, [this] { runRetry(m_retry, m_entry, m_hasAudio); });
        row.append(retry);
    }
    if (actions.contains(DesktopHistoryActions::Action::reclean)) {
        auto* reclean =
            new PillButton(PillButton::Style::secondary, tr2(u"Redo cleanup"_s, u"重新整理"_s), 34, m_header);
        reclean->setObjectName(u"history-reclean"_s);
        reclean->setSymbol(u"arrow.clockwise"_s, buttonSymbolSize);
        m_recleanButton = reclean;
        connect(reclean, &QAbstractButton::clicked, this,
                [this] { runReclean(m_reclean, m_entry.id, m_onToast); });
        row.append(reclean);
    }
    // A cancelled round offers its raw text under the raw title; another one gets the plain Copy
    // if there is text to show.
    if (cancelled) {
        if (actions.contains(DesktopHistoryActions::Action::copyRaw)) {
            auto* copy = new PillButton(PillButton::Style::primary, rawCopyTitle(entry), 34, m_header);
            copy->setObjectName(u"history-copy-raw"_s);
            copy->setSymbol(u"doc.on.doc"_s, buttonSymbolSize);
            connect(copy, &QAbstractButton::clicked, this, &HistoryDetail::copyRaw);
            row.append(copy);
        }
    } else if (historyDisplayText(entry.raw, entry.clean, false)) {
        auto* copy = new PillButton(PillButton::Style::primary, tr2(u"Copy"_s, u"复制"_s), 34, m_header);
        copy->setObjectName(u"history-copy"_s);
        copy->setSymbol(u"doc.on.doc"_s, buttonSymbolSize);
        connect(copy, &QAbstractButton::clicked, this, [this] {
            if (const auto text = historyDisplayText(m_entry.raw, m_entry.clean, isCancelled(m_entry))) {
                copyToPasteboard(*text);
                if (m_onToast) {
                    m_onToast(tr2(u"Copied"_s, u"已复制"_s));
                }
            }
        });
        row.append(copy);
    }

    // A child added to a parent that is already on screen stays hidden until it is shown, and the
    // header has no QLayout to do that.
    for (QWidget* button : row) {
        button->show();
    }
    m_header->setButtons(row);
    // New buttons know nothing of a run already in progress, so its state is put on them here.
    showRunning();

    // The source section follows the same recording state.
    delete m_source->layout();
    // The old layout went first, since a widget takes only one and the new one below would be
    // refused. These children are deleted at once, which is why the toggle among them queues its
    // rebuild instead of calling it.
    for (QWidget* child : m_source->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        delete child;
    }
    if (!DesktopHistoryActions::sourceOffered(entry, m_hasAudio)) {
        m_source->hide();
        return;
    }
    auto* stack = new QVBoxLayout(m_source);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);
    const bool translated = entry.translated.value_or(false);
    const QString toggleText =
        m_showRaw
            ? (translated ? tr2(u"Hide source"_s, u"收起原文"_s) : tr2(u"Hide original"_s, u"收起原话"_s))
            : (translated ? tr2(u"Show source"_s, u"显示原文"_s) : tr2(u"Show original"_s, u"显示原话"_s));
    auto* toggle = new TextButton(toggleText, m_source);
    toggle->setObjectName(u"history-show-raw"_s);
    toggle->setFont(Fonts::system(13));
    toggle->setColor(Palette::brandAmber());
    connect(toggle, &QAbstractButton::clicked, this, [this] {
        m_showRaw = !m_showRaw;
        // Queued so that the click has returned before the rebuild deletes this very button.
        QMetaObject::invokeMethod(this, &HistoryDetail::rebuildButtons, Qt::QueuedConnection);
    });
    stack->addWidget(toggle, 0, Qt::AlignLeft);
    if (m_showRaw) {
        auto* raw = secondaryLabel(entry.raw, 14, m_source);
        raw->setObjectName(u"history-raw-text"_s);
        raw->setWordWrap(true);
        raw->setTextFormat(Qt::PlainText);
        raw->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        stack->addWidget(raw);
        auto* copy = new TextButton(rawCopyTitle(entry), m_source);
        copy->setObjectName(u"history-copy-raw"_s);
        copy->setFont(Fonts::system(13));
        copy->setColor(Palette::brandAmber());
        connect(copy, &QAbstractButton::clicked, this, &HistoryDetail::copyRaw);
        stack->addWidget(copy, 0, Qt::AlignLeft);
    }
    m_source->show();
}

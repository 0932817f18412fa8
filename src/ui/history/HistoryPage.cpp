/*
 * Lays out the history tab and keeps its list, selection and detail in step with the store. A
 * store signal, a search, a filter change or the page being shown goes to scheduleReload, which
 * raises m_token and starts a timer; startBuild then builds a model in the pool and posts it back
 * to apply, which drops it when the token has moved on. From there showList lays out the current
 * page and showDetail the selected entry. Selecting, moving and paging work on the model already
 * in place and start no build.
 */
#include "ui/history/HistoryPage.h"

#include "base/PageRange.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "history/HistoryReclean.h"
#include "history/HistoryRetry.h"
#include "history/HistoryStore.h"
#include "ui/history/HistoryAudio.h"
#include "ui/history/HistoryLabels.h"
#include "ui/history/HistoryRows.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/KitAccessible.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

QString tr2(const QString& english, const QString& chinese) {
    return InterfaceLanguage::localized(english, chinese);
}

constexpr int contentSpacing = 16;

// The rounded pane behind the detail.
class DetailPane : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 14, 14);
        painter.fillPath(shape, Palette::detailBackground.color());
    }
};

} // namespace

// Widgets first, then connections, then a first showList: with an empty model and m_loading still
// true it puts up the spinner, and the build is left to showEvent. A null store is accepted.
DesktopHistoryPage::DesktopHistoryPage(AppState& state, HistoryStore* store, QWidget* parent)
    : QWidget(parent)
    , m_state(state)
    , m_store(store)
    , m_reclean(&HistoryReclean::shared())
    , m_retry(&HistoryRetry::shared()) {
    setObjectName(u"history-page"_s);
    m_root = new QVBoxLayout(this);
    m_root->setContentsMargins(28, 22, 28, 16);
    m_root->setSpacing(16);

    m_header = new PageHeader(tr2(u"History"_s, u"历史"_s), true, this);
    m_root->addWidget(m_header);

    auto* filterRow = new QHBoxLayout;
    filterRow->setSpacing(12);
    std::vector<PillFilter::Option> options;
    // Paired with allFilters() by position, through index: the order must match, and a filter
    // added there needs its title here, or the loop reads past the third row.
    const QString titles[][2] = {
        {u"All"_s, u"所有"_s}, {u"Dictation"_s, u"听写"_s}, {u"Translate"_s, u"翻译"_s}};
    int index = 0;
    for (HistoryPage::Filter filter : HistoryPage::allFilters()) {
        options.push_back({QVariant::fromValue(HistoryPage::rawValue(filter)),
                           tr2(titles[index][0], titles[index][1]),
                           u"history-filter-"_s + HistoryPage::rawValue(filter)});
        ++index;
    }
    m_filter = new PillFilter(std::move(options), HistoryPage::rawValue(m_filter_), {}, this);
    filterRow->addWidget(m_filter);
    filterRow->addStretch(1);
    filterRow->addSpacing(12);
    m_today = new HistoryTodayStats(store, this);
    filterRow->addWidget(m_today);
    m_root->addLayout(filterRow);

    auto* content = new QHBoxLayout;
    content->setSpacing(contentSpacing);
    auto* listColumn = new QVBoxLayout;
    listColumn->setSpacing(8);
    m_listScroll = new QScrollArea(this);
    m_listScroll->setFocusPolicy(Qt::NoFocus); // the controls inside take the focus, not the frame
    m_listScroll->setObjectName(u"history-list"_s);
    m_listScroll->setFrameShape(QFrame::NoFrame);
    m_listScroll->setWidgetResizable(true);
    useKitScrollBars(m_listScroll);
    m_listScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_listScroll->viewport()->setAutoFillBackground(false);
    m_listBody = new QWidget(m_listScroll);
    m_listBody->setAutoFillBackground(false);
    KitAccessible::setRole(m_listBody, QAccessible::List);
    m_listBody->setAccessibleName(tr2(u"History"_s, u"历史"_s));
    m_listBody->setFocusPolicy(Qt::StrongFocus);
    m_listBody->installEventFilter(this);
    m_listStack = new QVBoxLayout(m_listBody);
    m_listStack->setContentsMargins(0, 0, 0, 12);
    m_listStack->setSpacing(8);
    m_listScroll->setWidget(m_listBody);
    m_listBody->setAutoFillBackground(false); // set on by setWidget
    m_listScroll->setFixedWidth(listWidth);
    listColumn->addWidget(m_listScroll, 1);
    m_pageBar = new PageBar(this);
    listColumn->addWidget(m_pageBar, 0, Qt::AlignHCenter);
    content->addLayout(listColumn);
    m_detailPane = new DetailPane(this);
    m_detailPane->setObjectName(u"history-detail-pane"_s);
    new QVBoxLayout(m_detailPane);
    m_detailPane->layout()->setContentsMargins(0, 0, 0, 0);
    content->addWidget(m_detailPane, 1);
    m_root->addLayout(content, 1);

    m_toast = new MacCopiedToast(QString(), this);
    m_toast->hide();
    m_toastTimer.setSingleShot(true);
    m_toastTimer.setInterval(toastMs);
    connect(&m_toastTimer, &QTimer::timeout, m_toast, &QWidget::hide);

    m_reloadTimer.setSingleShot(true);
    connect(&m_reloadTimer, &QTimer::timeout, this, &DesktopHistoryPage::startBuild);
    connect(m_header, &PageHeader::searchTextChanged, this, &DesktopHistoryPage::setSearch);
    connect(m_filter, &PillFilter::selectionChanged, this, [this](const QVariant& value) {
        if (const auto filter = HistoryPage::filterFromRawValue(value.toString())) {
            setFilter(*filter);
        }
    });
    connect(m_pageBar, &PageBar::previousClicked, this, [this] { changePage(-1); });
    connect(m_pageBar, &PageBar::nextClicked, this, [this] { changePage(1); });
    if (m_store) {
        connect(m_store, &HistoryStore::entriesChanged, this, &DesktopHistoryPage::scheduleReload);
        connect(m_store, &HistoryStore::storageFailedChanged, this, &DesktopHistoryPage::scheduleReload);
    }
    DesktopHistoryAudio& audio = DesktopHistoryAudio::shared();
    audio.setStore(store);
    connect(&audio, &DesktopHistoryAudio::failed, this, [this](const QString& message) {
        showToast(message);
        DesktopHistoryAudio::shared().clearFailure();
    });
    showList();
}

DesktopHistoryPage::~DesktopHistoryPage() = default;

QString DesktopHistoryPage::toastText() const {
    return m_toast->isVisible() ? m_toast->text() : QString();
}

// Finds the rows among the list's direct children. showList deletes old rows at once, not with
// deleteLater, so none of a former page turns up here.
QList<HistoryListRow*> DesktopHistoryPage::rows() const {
    return m_listBody->findChildren<HistoryListRow*>(Qt::FindDirectChildrenOnly);
}

// Coming back to the tab reloads even if no entry changed, since the day titles depend on the
// current time: after midnight a section gets another title, which showList notices and redraws.
void DesktopHistoryPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_store) {
        m_store->scheduleSync(false, true);
    }
    scheduleReload();
}

void DesktopHistoryPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    DesktopHistoryAudio::shared().stop();
}

// The list gets what the detail's minimum leaves, held between narrowListWidth and listWidth. At a
// page width of 700 the content is 700 - 28 - 28 - 16 = 628, which leaves 388, so the list stays
// at 300; at 580 it gets 508 - 240 = 268; at 500 it stops at 220 and the detail drops to 208.
void DesktopHistoryPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const QMargins margins = m_root->contentsMargins();
    const int content = width() - margins.left() - margins.right() - contentSpacing;
    const int list = std::clamp(content - detailMinimumWidth, narrowListWidth, listWidth);
    if (m_listScroll->minimumWidth() != list) {
        m_listScroll->setFixedWidth(list);
        m_root->activate();
    }
    if (m_toast->isVisible()) {
        m_toast->placeAtBottom();
    }
}

// m_search is stored before the header's field is written, so a searchTextChanged that comes back
// finds the same text and returns. The page goes back to the first, as the old number means
// nothing in another result.
void DesktopHistoryPage::setSearch(const QString& text) {
    if (text == m_search) {
        return;
    }
    m_search = text;
    m_page = 0;
    if (m_header->searchText() != text) {
        m_header->setSearchText(text);
    }
    scheduleReload();
}

// Works as setSearch does: m_filter_ is set before the pills, so a signal from them ends at the
// first check.
void DesktopHistoryPage::setFilter(HistoryPage::Filter filter) {
    if (filter == m_filter_) {
        return;
    }
    m_filter_ = filter;
    m_page = 0;
    m_filter->setSelection(HistoryPage::rawValue(filter));
    scheduleReload();
}

void DesktopHistoryPage::useOperations(HistoryReclean& reclean, HistoryRetry& retry) {
    m_reclean = &reclean;
    m_retry = &retry;
}

void DesktopHistoryPage::scheduleReload() {
    // A new key supersedes the run in progress: its wait restarts and a late result is dropped by the token.
    ++m_token;
    int delay = 0;
    if (m_loading && m_model.sections.isEmpty()) {
        // The first page comes straight from the store's entries while the whole list is built; only without
        // entries yet is the spinner drawn first.
        if (m_search.isEmpty() && m_store && !m_store->entries().isEmpty()) {
            showFirstPage();
        } else {
            delay = firstLoadDelayMs;
        }
    } else if (!m_search.isEmpty()) {
        delay = searchDelayMs; // each key press restarts the wait
    }
    // Restarting a running timer drops its old wait. Even a delay of 0 waits for the event loop,
    // so several store signals in one pass lead to one build.
    m_reloadTimer.start(delay);
}

// Takes the token and the inputs on the main thread and hands them to the pool by value, so the
// build touches neither the page nor the store. The QList copy is cheap, as its data is shared
// until one side changes it.
void DesktopHistoryPage::startBuild() {
    const quint64 token = m_token;
    QList<HistoryEntry> entries = m_store ? m_store->entries() : QList<HistoryEntry>();
    QPointer<DesktopHistoryPage> self(this);
    runInPool([self, token, entries = std::move(entries), search = m_search, filter = m_filter_] {
        HistoryListModel model = HistoryListModel::build(entries, search, filter);
        // Posted to the application, not to the page: it may be destroyed on the main thread meanwhile.
        runOn(QCoreApplication::instance(), [self, token, model = std::move(model)]() mutable {
            if (self) {
                self->apply(std::move(model), token);
            }
        });
    });
}

// Needs a store with entries and an empty search, which scheduleReload has checked. m_loading
// stays true and the build still runs: apply later puts the whole list in place of this part.
void DesktopHistoryPage::showFirstPage() {
    m_model = HistoryListModel::buildFirstPage(m_store->entries(), m_filter_);
    m_page = 0;
    if (!m_selection || !m_model.contains(*m_selection)) {
        m_selection = m_model.order.isEmpty() ? std::nullopt : std::optional<QUuid>(m_model.order.first());
    }
    showList();
    showDetail();
}

// Runs on the main thread for a finished build. A token behind m_token means that a newer change
// has been scheduled since, so the result is dropped and the page waits for that one.
void DesktopHistoryPage::apply(HistoryListModel model, quint64 token) {
    if (token != m_token) {
        return;
    }
    // The list it replaces may be the last holder of a whole history's entries: let them go off this thread.
    runInPool(
        [previous = std::make_shared<HistoryListModel>(std::move(m_model))]() mutable { previous.reset(); });
    // m_model was moved from above and must be filled again before anything reads it. The old one
    // is released by the explicit reset inside the task, wherever the task object itself dies.
    m_model = std::move(model);
    // A list that got shorter pulls the page back: with 61 entries at 30 a page the last page is
    // 2, so page 4 becomes 2. If the selected entry is gone, the first one takes over on page 0,
    // which also covers an empty list; if it is still listed, the page does not follow it.
    m_page = std::min(m_page, m_model.pageCount() - 1);
    m_loading = false;
    ++m_applied;
    if (!m_selection || !m_model.contains(*m_selection)) {
        m_selection = m_model.order.isEmpty() ? std::nullopt : std::optional<QUuid>(m_model.order.first());
        m_page = 0;
    }
    showList();
    showDetail();
}

void DesktopHistoryPage::showList() {
    // Only the current page is laid out: at most 30 rows and their day titles. A page that looks the same as
    // the one shown keeps its rows, and with them the scroll position (the whole list arriving after its
    // first page, a change elsewhere in the history).
    QList<HistoryDaySection> sections = HistoryPage::pageSections(m_model, m_page);
    QStringList titles;
    titles.reserve(sections.size() + 1);
    // The language goes in front, so a switch of language fails the comparison below even where
    // the day titles are the same, and the rows are made again with their texts. It also shifts
    // the titles: section i has titles[i + 1].
    titles.append(tr2(u"en"_s, u"zh"_s));
    for (const HistoryDaySection& section : sections) {
        titles.append(HistoryPage::sectionTitle(section.date));
    }
    const auto sameSection = [](const HistoryDaySection& a, const HistoryDaySection& b) {
        return a.date == b.date && a.entries == b.entries;
    };
    // An empty page is not kept, since the spinner and the messages may replace each other while
    // the sections stay empty. Entries are compared by value, so an edited one redraws the page.
    if (!sections.isEmpty() && titles == m_shownTitles &&
        std::equal(sections.cbegin(), sections.cend(), m_shownSections.cbegin(), m_shownSections.cend(),
                   sameSection)) {
        for (HistoryListRow* row : rows()) {
            row->setSelected(m_selection == row->entry().id);
        }
        m_pageBar->setPage(static_cast<int>(m_page), static_cast<int>(m_model.pageCount()));
        return;
    }
    const bool hadFocus = m_listBody->hasFocus();
    // takeAt hands over the item but does not delete its widget, so both are deleted here; the
    // stretch at the end has no widget, and deleting null does nothing.
    while (QLayoutItem* item = m_listStack->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_message = nullptr;
    m_spinner = nullptr;
    if (m_model.sections.isEmpty()) {
        if (m_loading) {
            m_spinner = new Spinner(20, m_listBody);
            m_spinner->setObjectName(u"history-loading"_s);
            m_spinner->setMinimumHeight(84);
            m_listStack->addWidget(m_spinner);
        } else {
            const bool storeEmpty = !m_store || m_store->entries().isEmpty();
            QString text = storeEmpty ? tr2(u"No history yet"_s, u"还没有记录"_s)
                                      : tr2(u"Nothing matches."_s, u"没有符合的记录。"_s);
            // A history that could not be opened or saved is not an empty one: say what the store said.
            if (storeEmpty && m_store && m_store->storageFailed() && !m_store->syncMessage().isEmpty()) {
                text = m_store->syncMessage();
            }
            m_message = new QLabel(text, m_listBody);
            m_message->setObjectName(u"history-empty"_s);
            m_message->setFont(Fonts::system(13));
            m_message->setForegroundRole(QPalette::PlaceholderText);
            m_message->setContentsMargins(0, 8, 0, 0);
            m_listStack->addWidget(m_message);
        }
    }
    for (qsizetype i = 0; i < sections.size(); ++i) {
        const HistoryDaySection& section = sections[i];
        auto* title = new QLabel(titles[i + 1], m_listBody);
        title->setObjectName(u"history-day-title"_s);
        title->setFont(Fonts::system(12));
        title->setForegroundRole(QPalette::PlaceholderText);
        title->setContentsMargins(2, 6, 0, 0);
        m_listStack->addWidget(title);
        for (const HistoryEntry& entry : section.entries) {
            auto* row = new HistoryListRow(entry, m_selection == entry.id, m_store, m_listBody);
            connect(row, &HistoryListRow::selectRequested, this, &DesktopHistoryPage::select);
            m_listStack->addWidget(row);
        }
    }
    m_listStack->addStretch(1);
    // The list is a Tab stop while it has cards to move through and show the focus on; an empty one (its
    // message or the spinner) takes none.
    m_listBody->setFocusPolicy(sections.isEmpty() ? Qt::NoFocus : Qt::StrongFocus);
    m_shownSections = std::move(sections);
    m_shownTitles = std::move(titles);
    m_pageBar->setPage(static_cast<int>(m_page), static_cast<int>(m_model.pageCount()));
    if (hadFocus && m_listBody->focusPolicy() != Qt::NoFocus) {
        m_listBody->setFocus();
    } else if (hadFocus) {
        // The last card went: the focus moves on to the page's next control rather than stay unseen.
        for (QWidget* next = m_listBody->nextInFocusChain(); next && next != m_listBody;
             next = next->nextInFocusChain()) {
            if (isAncestorOf(next) && next->isVisible() && next->isEnabled() &&
                (next->focusPolicy() & Qt::TabFocus)) {
                next->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
}

void DesktopHistoryPage::showSelection() {
    for (HistoryListRow* row : rows()) {
        row->setSelected(m_selection == row->entry().id);
    }
    showDetail();
}

// Shows the selected entry, or an empty pane when nothing is selected or the model lacks it. An
// equal entry keeps its widget, and with it the scroll position, an opened source text and a found
// recording.
void DesktopHistoryPage::showDetail() {
    // Playback belongs to the selected entry.
    DesktopHistoryAudio& audio = DesktopHistoryAudio::shared();
    if (audio.playingID() && audio.playingID() != m_selection) {
        audio.stop();
    }
    const HistoryEntry* entry = nullptr;
    if (m_selection) {
        entry = m_model.find(*m_selection);
    }
    // A detail belongs to one entry value: a new entry or an edited one gets a fresh detail.
    if (m_detail && entry && m_detail->entry() == *entry) {
        return;
    }
    delete m_detail;
    m_detail = nullptr;
    if (!entry) {
        return;
    }
    // The callback may be called after the detail has gone, by a re-clean that ends late, so it
    // checks for the page and not for the detail.
    QPointer<DesktopHistoryPage> self(this);
    m_detail = new HistoryDetail(
        *entry, m_store, *m_reclean, *m_retry,
        [self](const QString& text) {
            if (self) {
                self->showToast(text);
            }
        },
        m_detailPane);
    m_detailPane->layout()->addWidget(m_detail);
}

// Called from a row's mouse press. It must not rebuild the rows, as the one that sent the signal
// is still handling its event: showSelection only updates them.
void DesktopHistoryPage::select(const QUuid& id) {
    m_selection = id;
    m_listBody->setFocus();
    showSelection();
}

// Steps through the whole order, not just the page shown. Without a listed selection, Down starts
// at -1 and reaches entry 0, Up starts at count and reaches the last; at either end the clamp
// holds. From entry 29, Down gives 30, and 30 / 30 = 1 turns to the second page.
void DesktopHistoryPage::move(int delta) {
    const qsizetype count = m_model.order.size();
    if (count == 0) {
        return;
    }
    qsizetype current = m_selection ? m_model.byID.value(*m_selection, -1) : -1;
    if (current < 0) {
        current = delta > 0 ? -1 : count;
    }
    const qsizetype target = std::clamp<qsizetype>(current + delta, 0, count - 1);
    m_selection = m_model.order[target];
    const qint64 page = target / HistoryListModel::pageSize;
    if (page != m_page) {
        m_page = page;
        showList();
    }
    showSelection();
    reveal(*m_selection, false);
}

// Turning a page selects its first entry, so the detail and the arrow keys go on from there. With
// 61 entries last is 60 / 30 = 2, and a step past either end changes nothing.
void DesktopHistoryPage::changePage(int delta) {
    // Counted over the entries listed so far: while only the first page is built, it is the last.
    const qint64 last = m_model.order.isEmpty() ? 0 : (m_model.order.size() - 1) / HistoryListModel::pageSize;
    const qint64 page = std::clamp<qint64>(m_page + delta, 0, last);
    if (page == m_page) {
        return;
    }
    m_page = page;
    const PageRange range = pageRange(m_model.order.size(), page, HistoryListModel::pageSize);
    if (!range.isEmpty()) {
        m_selection = m_model.order[range.start];
    }
    showList();
    showDetail();
    if (!range.isEmpty()) {
        reveal(*m_selection, true);
    }
}

// New rows have no position until the layout has run, so it is activated before row->y() is read.
// A page turn puts the row at the top; a key step scrolls only as far as needed. An id that is not
// on the page shown does nothing.
void DesktopHistoryPage::reveal(const QUuid& id, bool atTop) {
    m_listBody->layout()->activate();
    for (HistoryListRow* row : rows()) {
        if (row->entry().id == id) {
            if (atTop) {
                m_listScroll->verticalScrollBar()->setValue(row->y());
            } else {
                m_listScroll->ensureWidgetVisible(row, 0, 0);
            }
            return;
        }
    }
}

void DesktopHistoryPage::copySelection() {
    const HistoryEntry* listed = m_selection ? m_model.find(*m_selection) : nullptr;
    if (!listed) {
        return;
    }
    const HistoryEntry& entry = *listed;
    const std::optional<QString> text =
        historyDisplayText(entry.raw, entry.clean, entry.cancelled.value_or(false));
    if (!text) {
        return;
    }
    copyToPasteboard(*text);
    showToast(tr2(u"Copied"_s, u"已复制"_s));
}

void DesktopHistoryPage::showToast(const QString& text) {
    m_toast->setText(text);
    m_toast->show();
    m_toast->raise();
    m_toast->placeAtBottom();
    // Each toast starts the 1.5 s over.
    m_toastTimer.start();
}

// The list body is a plain QWidget, so its keys and focus are handled here. Copy, Up and Down end
// with true; otherwise the arrow keys would go on to the scroll area and scroll it. Focus events
// are only noticed and still reach the list.
bool DesktopHistoryPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_listBody && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        m_listBody->update(); // the selected card's ring
    }
    if (watched == m_listBody && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Copy)) {
            copySelection();
            return true;
        }
        if (key->key() == Qt::Key_Down || key->key() == Qt::Key_Up) {
            move(key->key() == Qt::Key_Down ? 1 : -1);
            return true;
        }
    }
    // Accepting the override makes Qt send the key on as a plain KeyPress, which the branch above
    // turns into copySelection.
    if (watched == m_listBody && event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The list's own copy wins over the Edit menu's while the list has the focus.
        if (key->matches(QKeySequence::Copy)) {
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

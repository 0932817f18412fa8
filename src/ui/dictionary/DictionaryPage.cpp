/*
 * Draws a searchable, filterable word list as a grid of cards and lets the user pick words and
 * delete them with undo. The page keeps the search text, the filter and the picked ids; a change
 * to these or to the store ends in refresh(), which derives the shown words, chooses between grid,
 * message and spinner, and slides the selection bar in or out. The grid lays out cards for the
 * rows in view and sends clicks back as signals. Picks may include words the filter hides, so
 * counting and deleting go through pickedVisible(). Window keys arrive through an application
 * event filter, installed while the page is shown.
 */
#include "ui/dictionary/DictionaryPage.h"

#include "backend/AccountServices.h"
#include "core/AppearanceService.h"
#include "core/InterfaceLanguage.h"
#include "core/Symbols.h"
#include "ui/dictionary/UndoStackSteps.h"
#include "ui/dictionary/WordCard.h"
#include "ui/history/ListModel.h"
#include "ui/kit/ButtonKeys.h"
#include "ui/kit/FocusRing.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"
#include "ui/settings/PanelState.h"
#include "ui/window/MainWindow.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

using namespace Qt::Literals::StringLiterals;
using Word = DictionaryStore::Word;

namespace {

QString tr2(const QString& english, const QString& chinese) {
    return InterfaceLanguage::localized(english, chinese);
}

// Tells whether typed keys belong to this widget, in which case handleKey() leaves Ctrl+A and Esc
// to it. A null pointer gives false, since qobject_cast passes null through.
bool isTextField(const QWidget* widget) {
    return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
           qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget);
}

// The header's "New word": a plus and the title, white on an ink capsule 36 high.
class NewWordButton : public QAbstractButton {
public:
    explicit NewWordButton(QWidget* parent)
        : QAbstractButton(parent) {
        ButtonKeys::pressOnReturn(this);
        setObjectName(u"dictionary-add"_s);
        setText(tr2(u"New word"_s, u"新词"_s));
        setFont(Fonts::system(13, QFont::DemiBold));
        setCursor(Qt::PointingHandCursor);
        // Reached with Tab but not by a click, so pressing the button with the mouse leaves the
        // focus where it was.
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override {
        // Left margin, plus sign, gap, text and right margin, the same numbers paintEvent() draws
        // with; change them together. Rounded up so the text is not cut: a text 60.2 wide gives
        // 109.2, so 110.
        const double w = 16 + 12 + 5 + QFontMetricsF(font()).horizontalAdvance(text()) + 16;
        return {int(std::ceil(w)), 36};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The capsule keeps its height of 36 and is centred if the widget is taller; hitButton()
        // must use the same rectangle.
        const QRectF body(0, (height() - 36) / 2.0, width(), 36);
        QColor fill = Palette::ink();
        fill.setAlphaF(isDown() ? 0.8f : 1.0f);
        painter.fillPath(capsule(body), fill);
        Symbols::paint(painter, u"plus"_s, QRectF(16, body.center().y() - 6, 12, 12), Qt::white);
        painter.setPen(Qt::white);
        painter.setFont(font());
        painter.drawText(body.adjusted(16 + 12 + 5, 0, -16, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
        FocusRing::paint(painter, this, body, 18);
    }
    // Limits presses to the painted capsule, so a click in the corners outside its round ends does
    // nothing.
    bool hitButton(const QPoint& pos) const override {
        return capsule(QRectF(0, (height() - 36) / 2.0, width(), 36)).contains(QPointF(pos));
    }
};

} // namespace

// ---- The derived lists

namespace DictionaryPage {

QString rawValue(Filter filter) {
    switch (filter) {
    case Filter::all:
        return u"all"_s;
    case Filter::automatic:
        return u"auto"_s;
    case Filter::manual:
        return u"manual"_s;
    }
    // Reached only by a value outside the enumerators, which is treated as no filtering.
    return u"all"_s;
}

// Inverts rawValue() by trying each filter, so the two cannot drift apart. The comparison is
// case-sensitive, and an unknown text gives nullopt, on which the pills' handler leaves the filter
// as it is.
std::optional<Filter> filterFromRawValue(const QString& raw) {
    for (Filter filter : allFilters()) {
        if (rawValue(filter) == raw) {
            return filter;
        }
    }
    return std::nullopt;
}

// One shared list whose order is also the order of the pills; makeFilterPills() pairs its titles
// with it by position.
const QList<Filter>& allFilters() {
    static const QList<Filter> filters = {Filter::all, Filter::automatic, Filter::manual};
    return filters;
}

QList<Word> visibleWords(const QList<Word>& words, Filter filter, const QString& search) {
    QList<Word> shown;
    shown.reserve(words.size());
    for (const Word& word : words) {
        if ((filter == Filter::automatic && !word.automatic) ||
            (filter == Filter::manual && word.automatic)) {
            continue;
        }
        // An empty search admits every word that passed the filter, without calling the matcher.
        if (!search.isEmpty() && !HistoryPage::matchesSearch(word.text, search)) {
            continue;
        }
        shown.append(word);
    }
    return shown;
}

// Walks the shown words rather than the picks, so a picked id that is filtered out or gone from
// the store is left out. Five picks of which a search shows two give two ids.
QSet<QUuid> pickedVisible(const QSet<QUuid>& picked, const QList<Word>& visible) {
    QSet<QUuid> shown;
    if (picked.isEmpty()) {
        return shown;
    }
    for (const Word& word : visible) {
        if (picked.contains(word.id)) {
            shown.insert(word.id);
        }
    }
    return shown;
}

// Looks for the first stale pick and intersects only then; otherwise the given set is returned
// unchanged. Picks {A, B, C} against words {A, C, D} become {A, C}.
QSet<QUuid> prunePicks(const QSet<QUuid>& picked, const QList<Word>& words) {
    QSet<QUuid> all;
    all.reserve(words.size());
    for (const Word& word : words) {
        all.insert(word.id);
    }
    for (const QUuid& id : picked) {
        if (!all.contains(id)) {
            return QSet<QUuid>(picked).intersect(all);
        }
    }
    return picked;
}

} // namespace DictionaryPage

// ---- WordGrid

WordGrid::WordGrid(DictionaryStore* store, QWidget* parent)
    : QAbstractScrollArea(parent)
    , m_store(store) {
    setObjectName(u"dictionary-grid"_s);
    setFocusPolicy(Qt::NoFocus); // the cards take the focus, not the frame; the page hears its keys itself
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(WordCard::cardHeight / 2);
}

// The order is that of the hash, not that of the grid.
QList<WordCard*> WordGrid::cards() const {
    return m_live.values();
}

WordCard* WordGrid::cardFor(const QUuid& id) const {
    return m_live.value(id);
}

// Keeps the scroll position as far as the new content allows, because layoutCards() reads it from
// the scroll bar after setting the range.
void WordGrid::setWords(const QList<Word>& words, const QSet<QUuid>& picked) {
    m_words = words;
    m_picked = picked;
    layoutCards();
}

void WordGrid::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    layoutCards();
}

// The cards are placed from the scroll bar's value, not moved by a distance, so the deltas are not
// needed.
void WordGrid::scrollContentsBy(int, int) {
    layoutCards();
}

// Places cards for the rows in view and recycles the rest. Cards whose word stays in view are kept
// for that word; freed ones go to m_spare, and a new card is made only when that list is empty.
// The number of cards therefore stays at the most that were needed at once, whatever the size of
// the dictionary. Word ids must be unique, since two words with one id would share a card.
void WordGrid::layoutCards() {
    const int rowStep = WordCard::cardHeight + spacing;
    // Rounds up to whole rows: 7 words in 3 columns give (7 + 2) / 3 = 3 rows.
    const int rows = int((m_words.size() + columns - 1) / columns);
    // The last row has no gap below it, so one spacing comes off before the bottom padding is
    // added.
    const int contentHeight = rows == 0 ? 0 : rows * rowStep - spacing + bottomPadding;
    const int viewHeight = viewport()->height();
    QScrollBar* bar = verticalScrollBar();
    {
        const QSignalBlocker quiet(bar); // the range change must not re-enter through scrollContentsBy
        bar->setRange(0, std::max(0, contentHeight - viewHeight));
        bar->setPageStep(viewHeight);
    }
    // Read after setRange(), which may have lowered the value when the list became shorter.
    const int top = bar->value();
    const double columnWidth =
        std::max(10.0, (viewport()->width() - spacing * (columns - 1)) / double(columns));
    const int firstRow = std::max(0, top / rowStep);
    // The row cut by the lower edge counts as in view. Without words this is -1, which makes the
    // range below empty and sends every card to the spare list.
    const int lastRow = std::min(rows - 1, (top + viewHeight) / rowStep);

    // Only the cards in view exist; the others go back to the spare list for the next rows.
    QHash<QUuid, WordCard*> live;
    const qsizetype first = qsizetype(firstRow) * columns;
    const qsizetype end = std::min(m_words.size(), qsizetype(lastRow + 1) * columns);
    // First pass: take out the cards whose words stay in view. It must finish before any card is
    // reused, or a card could be given to another word while its own is still shown. What remains
    // in m_live has left the view.
    for (qsizetype i = first; i < end; ++i) {
        const QUuid& id = m_words.at(i).id;
        if (WordCard* card = m_live.take(id)) {
            live.insert(id, card);
        }
    }
    for (WordCard* card : std::as_const(m_live)) {
        card->hide();
        m_spare.append(card);
    }
    for (qsizetype i = first; i < end; ++i) {
        const Word& word = m_words.at(i);
        WordCard* card = live.value(word.id);
        if (!card) {
            if (!m_spare.isEmpty()) {
                card = m_spare.takeLast();
            } else {
                card = new WordCard(m_store, viewport());
                // Connected once, when the card is made. The handlers ask the card for its word at
                // the moment of the click, because a recycled card shows a different word later.
                connect(card, &WordCard::toggleSelect, this,
                        [this, card] { Q_EMIT toggled(card->word().id); });
                connect(card, &WordCard::deleteRequested, this,
                        [this, card] { Q_EMIT deleteRequested(card->word()); });
            }
            live.insert(word.id, card);
        }
        card->setWord(word, m_picked.contains(word.id));
        const int row = int(i / columns);
        const int column = int(i % columns);
        // Both edges are rounded, not the width, so the columns fill the view exactly. A view 400
        // wide has columns of 125.33: they span 0 to 125, 137 to 263 and 275 to 400, with gaps of
        // 12.
        const int x = int(std::round(column * (columnWidth + spacing)));
        const int right = int(std::round(column * (columnWidth + spacing) + columnWidth));
        // Subtracting the scroll position turns a place in the content into one in the viewport.
        card->setGeometry(x, row * rowStep - top, right - x, WordCard::cardHeight);
        card->show();
    }
    // Until here the old hash still holds the cards that went to m_spare; replacing it leaves each
    // card in just one of the two.
    m_live = std::move(live);
}

// ---- The key monitor

// Hands the page the key presses of its window while the page is on screen. A key the page takes is also
// claimed as a shortcut override, so that the Edit menu's Select All does not take Ctrl+A first; the key
// press that follows the claim is then swallowed.
class DesktopDictionaryPage::KeyMonitor : public QObject {
public:
    explicit KeyMonitor(DesktopDictionaryPage* page)
        : QObject(page)
        , m_page(page) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride) {
            return false;
        }
        // An application filter sees the events of every object, so those for windows that are not
        // widgets and those of other top-level windows, such as an open question box, are let
        // through.
        const auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || widget->window() != m_page->window()) {
            return false;
        }
        auto* key = static_cast<QKeyEvent*>(event);
        const std::pair<int, Qt::KeyboardModifiers> combo{key->key(), key->modifiers()};
        if (type == QEvent::KeyPress) {
            // The claim is cleared by whichever key press comes next, matching or not, so it
            // cannot swallow a later one. Without the swallowing, the press after a claimed Esc
            // would find no picks left and travel on to the focused widget.
            if (std::exchange(m_claimed, std::nullopt) == combo) {
                return true;
            }
        }
        // For a shortcut override the page already acts here, before the key press arrives;
        // accepting the event makes Qt deliver the key as a press instead of running a shortcut.
        if (!m_page->handleKey(*key)) {
            return false;
        }
        if (type == QEvent::ShortcutOverride) {
            key->accept();
            m_claimed = combo;
        }
        return true;
    }

private:
    DesktopDictionaryPage* m_page;
    // Key and modifiers of the last override the page took, until the next key press in its
    // window; empty otherwise.
    std::optional<std::pair<int, Qt::KeyboardModifiers>> m_claimed;
};

// ---- The page

DesktopDictionaryPage::DesktopDictionaryPage(DictionaryStore& dict, SettingsPanelState& panel,
                                             QWidget* parent)
    : QWidget(parent)
    , m_dict(&dict)
    , m_panel(panel) {
    setObjectName(u"dictionary-page"_s);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(28, 22, 28, 16);
    root->setSpacing(16);

    m_header = new PageHeader(tr2(u"Dictionary"_s, u"词典"_s), true, this);
    m_add = new NewWordButton(m_header);
    m_header->setTrailing(m_add);
    root->addWidget(m_header);

    m_filterPills = makeFilterPills();
    root->addWidget(m_filterPills, 0, Qt::AlignLeft);

    // The grid, the message and the spinner share this place in the layout with equal stretch;
    // refresh() shows exactly one of them.
    m_grid = new WordGrid(&dict, this);
    root->addWidget(m_grid, 1);
    m_message = new QLabel(this);
    m_message->setObjectName(u"dictionary-message"_s);
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setWordWrap(true);
    root->addWidget(m_message, 1);
    m_spinner = new Spinner(20, this);
    m_spinner->setObjectName(u"dictionary.loading"_s);
    root->addWidget(m_spinner, 1);

    // Not in the layout: the bar floats over the content, and placeBar() sets its geometry.
    m_bar = new SelectionBar(0, u"dictionary-delete-selected"_s, nullptr, this);
    m_bar->setGraphicsEffect(new QGraphicsOpacityEffect(m_bar));
    m_bar->hide();
    m_barAnimation = new QVariantAnimation(this);
    m_barAnimation->setDuration(barAnimationMs);
    m_barAnimation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_barAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_barProgress = value.toDouble();
        placeBar();
    });
    connect(m_barAnimation, &QVariantAnimation::finished, this, [this] {
        // The bar can be hidden only once it has slid out. The flag is tested because this also
        // runs at the end of sliding in.
        if (!m_barShown) {
            m_bar->hide();
        }
    });

    m_monitor = new KeyMonitor(this);

    connect(m_add, &QAbstractButton::clicked, this, &DesktopDictionaryPage::openSheet);
    connect(m_header, &PageHeader::searchTextChanged, this, &DesktopDictionaryPage::setSearch);
    // The pills' symbol colours are fixed when they are made: a switch of the appearance makes them anew.
    connect(&AppearanceService::shared(), &AppearanceService::darkChanged, this, [this, root] {
        PillFilter* pills = makeFilterPills();
        // replaceWidget() hands back the layout item of the old pills, which the caller owns; the
        // widget itself is deleted separately. The new pills start at m_filter, so the chosen
        // filter survives.
        delete root->replaceWidget(m_filterPills, pills);
        m_filterPills->deleteLater();
        m_filterPills = pills;
        refresh();
    });
    connect(m_grid, &WordGrid::toggled, this, &DesktopDictionaryPage::togglePick);
    connect(m_grid, &WordGrid::deleteRequested, this, &DesktopDictionaryPage::deleteWord);
    connect(m_bar, &SelectionBar::cancelClicked, this, &DesktopDictionaryPage::clearPicks);
    connect(m_bar, &SelectionBar::deleteClicked, this, &DesktopDictionaryPage::deletePicked);
    connect(&dict, &DictionaryStore::wordsChanged, this, [this] {
        // Prune before redrawing, so that ids of words gone from the store do not stay among the
        // picks.
        m_picked = DictionaryPage::prunePicks(m_picked, m_dict->words());
        refresh();
    });
    connect(&dict, &DictionaryStore::isLoadingChanged, this, &DesktopDictionaryPage::refresh);
    connect(&dict, &DictionaryStore::loadingErrorChanged, this, &DesktopDictionaryPage::refresh);
    refresh();
}

DesktopDictionaryPage::~DesktopDictionaryPage() {
    // A page destroyed while shown does not get its own hideEvent(), since the override is gone by
    // the time the base destructor runs. The filter calls into the page, so it has to be removed
    // here.
    if (m_monitorInstalled) {
        qApp->removeEventFilter(m_monitor);
    }
    if (m_sheet) {
        m_sheet->hide(); // it lies over the window, which may outlive the page
        m_sheet->deleteLater();
    }
    // The box is a child of the window, not of the page, so it would otherwise stay open after the
    // page is gone.
    if (m_confirmation) {
        m_confirmation->deleteLater();
    }
}

PillFilter* DesktopDictionaryPage::makeFilterPills() {
    std::vector<PillFilter::Option> options;
    // In the order of allFilters(), which indexes it below: a filter added there needs its titles
    // here. Index 1 is the automatic filter, giving the value "auto" and the object name
    // "dictionary-filter-auto".
    const QString titles[][2] = {
        {u"All"_s, u"所有"_s}, {u"Auto-added"_s, u"自动添加"_s}, {u"Manually added"_s, u"手动添加"_s}};
    int index = 0;
    for (DictionaryPage::Filter filter : DictionaryPage::allFilters()) {
        const QString raw = DictionaryPage::rawValue(filter);
        options.push_back({raw, tr2(titles[index][0], titles[index][1]), u"dictionary-filter-"_s + raw});
        ++index;
    }
    auto* pills = new PillFilter(std::move(options), DictionaryPage::rawValue(m_filter),
                                 {{u"auto"_s, u"sparkle"_s, Palette::accentOrange()},
                                  {u"manual"_s, u"pencil"_s, Palette::secondaryLabel()}},
                                 this);
    connect(pills, &PillFilter::selectionChanged, this, [this](const QVariant& value) {
        if (const auto filter = DictionaryPage::filterFromRawValue(value.toString())) {
            setFilter(*filter);
        }
    });
    return pills;
}

MacNewWordSheet* DesktopDictionaryPage::sheet() const {
    return qobject_cast<MacNewWordSheet*>(m_sheet.data());
}

QMessageBox* DesktopDictionaryPage::confirmation() const {
    return qobject_cast<QMessageBox*>(m_confirmation.data());
}

QList<Word> DesktopDictionaryPage::visibleWords() const {
    return m_dict ? DictionaryPage::visibleWords(m_dict->words(), m_filter, m_search) : QList<Word>{};
}

QSet<QUuid> DesktopDictionaryPage::pickedVisible() const {
    return DictionaryPage::pickedVisible(m_picked, visibleWords());
}

void DesktopDictionaryPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) {
        return; // the window came back; the page did not come on screen anew
    }
    if (!m_monitorInstalled) {
        qApp->installEventFilter(m_monitor);
        m_monitorInstalled = true;
    }
    // Nothing waits for it: the binding syncs, and the store publishes what comes of it.
    QTimer::singleShot(0, this, [] { Backend::AccountServices::verifyBinding(); });
}

void DesktopDictionaryPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A hide from the window system, such as minimising, keeps the filter installed, to match
    // showEvent(), which does not install it again on the way back.
    if (event->spontaneous()) {
        return;
    }
    if (m_monitorInstalled) {
        qApp->removeEventFilter(m_monitor);
        m_monitorInstalled = false;
    }
}

void DesktopDictionaryPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeBar();
}

void DesktopDictionaryPage::setSearch(const QString& text) {
    if (text == m_search) {
        return;
    }
    // Stored before the field is touched, so a change signal coming back from the header ends at
    // the test above. The field is written only if it differs, which leaves it alone while the
    // user types.
    m_search = text;
    if (m_header->searchText() != text) {
        m_header->setSearchText(text);
    }
    refresh();
}

void DesktopDictionaryPage::setFilter(DictionaryPage::Filter filter) {
    if (filter == m_filter) {
        return;
    }
    // Set before the pills are told, so a selectionChanged raised by that ends at the test above.
    m_filter = filter;
    m_filterPills->setSelection(DictionaryPage::rawValue(filter));
    refresh();
}

void DesktopDictionaryPage::openSheet() {
    if (m_sheet || !m_dict) {
        return;
    }
    auto* sheet = new MacNewWordSheet(m_dict, this);
    // Clearing the pointer lets openSheet() work again and gives the keys back to the page, even
    // if the sheet object still exists.
    connect(sheet, &WindowSheet::finished, this, [this] { m_sheet = nullptr; });
    m_sheet = sheet;
    sheet->open();
}

void DesktopDictionaryPage::togglePick(const QUuid& id) {
    // remove() reports whether the id was there, so an unpicked word is the one that gets
    // inserted.
    if (!m_picked.remove(id)) {
        m_picked.insert(id);
    }
    refresh();
}

void DesktopDictionaryPage::clearPicks() {
    // Drops all picks, including those the filter or search hides, which deletePicked() would
    // spare.
    m_picked.clear();
    refresh();
}

void DesktopDictionaryPage::deletePicked() {
    const QSet<QUuid> ids = pickedVisible();
    // One word is deleted at once and none falls through to deleteIDs(), which ignores an empty
    // set. Two or more are asked about, with one question open at a time.
    if (ids.size() >= 2) {
        if (m_confirmation) {
            return;
        }
        auto* box =
            new QMessageBox(QMessageBox::Warning, QString(), QString(), QMessageBox::NoButton, window());
        box->setObjectName(u"dictionary-delete-confirmation"_s);
        box->setTextFormat(Qt::PlainText);
        box->setWindowModality(Qt::WindowModal);
        // The box is destroyed when it closes, which clears m_confirmation and lets the next
        // question open.
        box->setAttribute(Qt::WA_DeleteOnClose);
        QPushButton* cancel = box->addButton(tr2(u"Cancel"_s, u"取消"_s), QMessageBox::RejectRole);
        QPushButton* confirm = box->addButton(tr2(u"Delete"_s, u"删除"_s), QMessageBox::DestructiveRole);
        cancel->setObjectName(u"confirm-cancel"_s);
        confirm->setObjectName(u"confirm-delete"_s);
        // Pressing Return as the box opens cancels and deletes nothing.
        box->setDefaultButton(cancel);
        connect(confirm, &QAbstractButton::clicked, this, &DesktopDictionaryPage::deleteConfirmed);
        // Has to be set before refresh(), which finds the box through it.
        m_confirmation = box;
        refresh(); // sets its title
        box->open();
        return;
    }
    deleteIDs(ids);
}

void DesktopDictionaryPage::deleteConfirmed() {
    // Works the picks out again instead of using those from when the question opened. If the store
    // drops one of three picked words meanwhile, refresh() changes the title to two and these two
    // are deleted.
    deleteIDs(pickedVisible());
}

void DesktopDictionaryPage::deleteWord(const Word& word) {
    // Deleting one of several shown picks means all of them, with the question. A word that is not
    // picked, or is the only shown pick, goes alone and leaves the other picks in place.
    if (m_picked.contains(word.id) && pickedVisible().size() > 1) {
        deletePicked();
        return;
    }
    deleteIDs({word.id});
}

void DesktopDictionaryPage::deleteIDs(const QSet<QUuid>& ids) {
    if (ids.isEmpty() || !m_dict) {
        return;
    }
    // The picks go whether the store removes the words now or later.
    m_dict->deleteWords(ids, UndoStackSteps::of(MainWindow::undoStackOf(this)));
    m_picked.subtract(ids);
    refresh();
}

// Acts on the key as well as reporting it, so each key stroke must reach it once; KeyMonitor sees
// to that. It stands aside while the sheet is open, the panel has a route or a text field has the
// focus.
bool DesktopDictionaryPage::handleKey(const QKeyEvent& event) {
    if (m_sheet || m_panel.route()) {
        return false;
    }
    if (const QWidget* focus = window()->focusWidget(); focus && isTextField(focus)) {
        return false;
    }
    // Esc drops the picks with any modifiers held.
    if (event.key() == Qt::Key_Escape) {
        // With nothing picked, Esc is left for whoever else wants it.
        if (m_picked.isEmpty()) {
            return false;
        }
        clearPicks();
        return true;
    }
    // Exactly Ctrl, so Ctrl+Shift+A is not taken. The shown words replace the picks, so hidden
    // ones are dropped. The key counts as used even when no word is shown.
    if (event.key() == Qt::Key_A && event.modifiers() == Qt::ControlModifier) {
        m_picked.clear();
        for (const Word& word : visibleWords()) {
            m_picked.insert(word.id);
        }
        refresh();
        return true;
    }
    return false;
}

// Rebuilds everything that depends on the store, filter, search and picks, so callers change their
// state first and then call this.
void DesktopDictionaryPage::refresh() {
    const QList<Word> all = m_dict ? m_dict->words() : QList<Word>{};
    const QList<Word> shown = DictionaryPage::visibleWords(all, m_filter, m_search);
    const bool loading = m_dict && m_dict->isLoading();
    const QString error = m_dict ? m_dict->loadingError() : QString();

    QWidget* content = m_grid;
    // Loading and errors take over the page only while there are no words; with words present the
    // grid stays through a reload or a failure. Loading comes before an error, and an error before
    // the empty texts.
    if (loading && all.isEmpty()) {
        content = m_spinner;
    } else if (!error.isEmpty() && all.isEmpty()) {
        m_message->setText(error);
        m_message->setFont(font());
        content = m_message;
    } else if (shown.isEmpty()) {
        m_message->setText(all.isEmpty() ? tr2(u"No words yet"_s, u"还没有词条"_s)
                                         : tr2(u"No matching words"_s, u"没有匹配的词条"_s));
        m_message->setFont(Fonts::system(13));
        content = m_message;
    }
    // Set on each run because the colour depends on the appearance, whose change also ends here.
    QPalette colours = m_message->palette();
    colours.setColor(QPalette::WindowText, Palette::secondaryLabel());
    m_message->setPalette(colours);
    m_spinner->setVisible(content == m_spinner);
    m_message->setVisible(content == m_message);
    m_grid->setVisible(content == m_grid);
    // A hidden grid gets an empty list, which returns its cards to the spare list.
    m_grid->setWords(content == m_grid ? shown : QList<Word>{}, m_picked);

    const qsizetype count = DictionaryPage::pickedVisible(m_picked, shown).size();
    if (QMessageBox* box = confirmation()) {
        const QString title = count == 1 ? tr2(u"Delete 1 word?"_s, u"删除选中的 1 个词？"_s)
                                         : tr2(u"Delete %@ words?"_s, u"删除选中的 %@ 个词？"_s)
                                               .replace(u"%@"_s, QString::number(count));
        box->setWindowTitle(title);
        box->setText(title);
    }
    // At zero the old number is kept, so the bar slides out still showing the last count.
    if (count > 0) {
        m_bar->setCount(int(count));
    }
    if ((count > 0) != m_barShown) {
        m_barShown = count > 0;
        m_barAnimation->stop();
        // Starts from where the bar is now, so a change of direction at 0.4 goes on from 0.4
        // without a jump. Stopping does not emit finished, so the bar is not hidden in between.
        m_barAnimation->setStartValue(m_barProgress);
        m_barAnimation->setEndValue(m_barShown ? 1.0 : 0.0);
        if (m_barShown) {
            m_bar->show();
            m_bar->raise();
        }
        m_barAnimation->start();
    }
}

void DesktopDictionaryPage::placeBar() {
    const QSize size = m_bar->sizeHint();
    const int x = (width() - size.width()) / 2;
    const int resting = height() - 22 - size.height();
    // At progress 0 the top of the bar lies on the page's lower edge, just out of view. With a
    // page 600 high and a bar of 44, resting is 534 and the offset 66 gives 600; at 0.5 the bar is
    // at 567.
    const int offset = int(std::round((1.0 - m_barProgress) * (size.height() + 22)));
    m_bar->setGeometry(x, resting + offset, size.width(), size.height());
    if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(m_bar->graphicsEffect())) {
        fade->setOpacity(m_barProgress);
        fade->setEnabled(m_barProgress < 1.0); // at rest the bar draws as itself
    }
}

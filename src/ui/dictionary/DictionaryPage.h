#pragma once

#include "learning/DictionaryStore.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <functional>
#include <optional>

class MacNewWordSheet;
class QAbstractButton;
class PageHeader;
class PillFilter;
class QKeyEvent;
class QLabel;
class QMessageBox;
class QVariantAnimation;
class SelectionBar;
class SettingsPanelState;
class WordCard;

namespace DictionaryPage {

// The filter pills, in order. Raw values "all", "auto", "manual".
enum class Filter { all, automatic, manual };

QString rawValue(Filter filter);
// Only the exact raw values make a filter.
std::optional<Filter> filterFromRawValue(const QString& raw);
const QList<Filter>& allFilters();

// The words shown, in the store's order: those the filter admits whose text contains `search` (as typed,
// untrimmed) ignoring case.
QList<DictionaryStore::Word> visibleWords(const QList<DictionaryStore::Word>& words, Filter filter,
                                          const QString& search);
// The picks among the shown words: what the selection bar counts and what deleting removes.
QSet<QUuid> pickedVisible(const QSet<QUuid>& picked, const QList<DictionaryStore::Word>& visible);
// The picks that still name a word of the list.
QSet<QUuid> prunePicks(const QSet<QUuid>& picked, const QList<DictionaryStore::Word>& words);

} // namespace DictionaryPage

// The grid of word cards, three to a row, 12 apart; only the cards in view exist, so a dictionary of any size
// scrolls and filters at once. Its scroll indicators are hidden; the last row can scroll 72 clear of the
// selection bar.
class WordGrid : public QAbstractScrollArea {
    Q_OBJECT

public:
    static constexpr int columns = 3;
    static constexpr int spacing = 12;
    static constexpr int bottomPadding = 72;

    explicit WordGrid(DictionaryStore* store, QWidget* parent = nullptr);

    void setWords(const QList<DictionaryStore::Word>& words, const QSet<QUuid>& picked);
    const QList<DictionaryStore::Word>& words() const { return m_words; }
    // The cards that exist now (those in view), and the one of a word when it is in view.
    QList<WordCard*> cards() const;
    WordCard* cardFor(const QUuid& id) const;

Q_SIGNALS:
    void toggled(const QUuid& id);
    void deleteRequested(const DictionaryStore::Word& word);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void layoutCards();

    DictionaryStore* m_store;
    QList<DictionaryStore::Word> m_words;
    QSet<QUuid> m_picked;
    QHash<QUuid, WordCard*> m_live;
    QList<WordCard*> m_spare;
};

// The Dictionary tab: header with search and "New word", filter pills, and the grid of the store's words;
// a click picks a word, Ctrl+A picks every shown word and Esc drops the picks; the selection bar deletes the
// shown picks (asking first for two or more), undoable through the main window's undo history. While the page
// is on screen one application event filter hands it the main window's key presses. Main thread only.
class DesktopDictionaryPage : public QWidget {
    Q_OBJECT

public:
    static constexpr int barAnimationMs = 150;

    DesktopDictionaryPage(DictionaryStore& dict, SettingsPanelState& panel, QWidget* parent = nullptr);
    ~DesktopDictionaryPage() override;

    QString search() const { return m_search; }
    DictionaryPage::Filter filter() const { return m_filter; }
    const QSet<QUuid>& picked() const { return m_picked; }
    QList<DictionaryStore::Word> visibleWords() const;
    QSet<QUuid> pickedVisible() const;
    bool isAdding() const { return m_sheet != nullptr; }
    bool keyMonitorInstalled() const { return m_monitorInstalled; }

    PageHeader* header() const { return m_header; }
    QAbstractButton* addButton() const { return m_add; }
    PillFilter* filterPills() const { return m_filterPills; }
    WordGrid* grid() const { return m_grid; }
    QLabel* message() const { return m_message; }
    QWidget* spinner() const { return m_spinner; }
    SelectionBar* selectionBar() const { return m_bar; }
    // Whether the selection bar is shown (or coming in).
    bool selectionBarShown() const { return m_barShown; }
    MacNewWordSheet* sheet() const;
    QMessageBox* confirmation() const;

    void setSearch(const QString& text);
    void setFilter(DictionaryPage::Filter filter);
    void openSheet();
    void togglePick(const QUuid& id);
    void clearPicks();
    void deletePicked();
    void deleteConfirmed();
    void deleteWord(const DictionaryStore::Word& word);
    // A key press of the window: true when the page used it.
    bool handleKey(const QKeyEvent& event);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class KeyMonitor;

    PillFilter* makeFilterPills();
    void deleteIDs(const QSet<QUuid>& ids);
    void refresh();
    void placeBar();

    QPointer<DictionaryStore> m_dict;
    SettingsPanelState& m_panel;
    QString m_search;
    DictionaryPage::Filter m_filter = DictionaryPage::Filter::all;
    QSet<QUuid> m_picked;
    bool m_monitorInstalled = false;
    bool m_barShown = false;
    double m_barProgress = 0; // 0 out of view, 1 in place

    PageHeader* m_header = nullptr;
    QAbstractButton* m_add = nullptr;
    PillFilter* m_filterPills = nullptr;
    WordGrid* m_grid = nullptr;
    QLabel* m_message = nullptr;
    QWidget* m_spinner = nullptr;
    SelectionBar* m_bar = nullptr;
    QVariantAnimation* m_barAnimation = nullptr;
    KeyMonitor* m_monitor = nullptr;
    QPointer<QWidget> m_sheet;
    QPointer<QWidget> m_confirmation;
};

#pragma once

#include "history/HistoryEntry.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QTimeZone>
#include <QUuid>
#include <optional>

// The entries of one calendar day, in display order; `date` is the start of that day.
struct HistoryDaySection {
    qint64 date = 0;
    QList<HistoryEntry> entries;
};

namespace HistoryPage {

// Which entries the history page lists. Raw values "all", "dictate", "translate".
enum class Filter { all, dictate, translate };

QString rawValue(Filter filter);
std::optional<Filter> filterFromRawValue(const QString& raw);
const QList<Filter>& allFilters();
bool admits(Filter filter, const HistoryEntry& entry);

// Whether `text` contains `search`, case-insensitively (full case folding on both sides), diacritics kept.
bool matchesSearch(const QString& text, const QString& search);

} // namespace HistoryPage

// What the history page shows: the entries after the filter and the search, newest first, in day sections of
// the given time zone, with their order and an index by id. A plain value; `build` runs on any thread. It
// keeps the entries it was built from (a shared copy of the caller's list, not a copy of each entry) and
// lists them by position, so a list of 100,000 entries costs little more than its ids.
struct HistoryListModel {
    static constexpr qint64 pageSize = 30;

    // One calendar day of the list: the start of the day, and where its entries lie in display order.
    struct Day {
        qint64 date = 0;
        qsizetype first = 0;
        qsizetype count = 0;
        bool operator==(const Day&) const = default;
    };

    QList<Day> sections;
    QList<QUuid> order;
    QHash<QUuid, qsizetype> byID; // display position of each listed id
    // How many entries the whole list holds: more than `order` while only its first page is built.
    qsizetype listed = 0;

    // The entry at a display position, 0 <= position < order.size().
    const HistoryEntry& at(qsizetype position) const;
    // The listed entry with this id, or null.
    const HistoryEntry* find(const QUuid& id) const;
    bool contains(const QUuid& id) const { return byID.contains(id); }
    // False while only the first page is built.
    bool isComplete() const { return order.size() == listed; }
    // At least one page, counted over the whole list.
    qint64 pageCount() const;

    static HistoryListModel build(const QList<HistoryEntry>& entries, const QString& search,
                                  HistoryPage::Filter filter,
                                  const QTimeZone& zone = QTimeZone::systemTimeZone());
    // The first page of `build` without a search (the same entries and sections) and, in `listed`, the size
    // of the whole list: one pass over the dates, so that a page can show before the whole list is built.
    static HistoryListModel buildFirstPage(const QList<HistoryEntry>& entries, HistoryPage::Filter filter,
                                           const QTimeZone& zone = QTimeZone::systemTimeZone());

private:
    static HistoryListModel listing(const QList<HistoryEntry>& entries, QList<qsizetype> positions,
                                    bool inStoreOrder, qsizetype listed, const QTimeZone& zone);

    QList<HistoryEntry> m_entries;
    // Indexes into m_entries in display order; empty when the list is m_entries itself, in its order.
    QList<qsizetype> m_positions;
};

namespace HistoryPage {

// The sections as they show on one page: a day that straddles a page boundary shows on both pages.
QList<HistoryDaySection> pageSections(const HistoryListModel& model, qint64 page);

} // namespace HistoryPage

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
// the given time zone, with their order and an index by id. A plain value; `build` runs on any thread.
struct HistoryListModel {
    static constexpr qint64 pageSize = 30;

    QList<HistoryDaySection> sections;
    QList<QUuid> order;
    QHash<QUuid, HistoryEntry> byID;

    // At least one page.
    qint64 pageCount() const;

    static HistoryListModel build(const QList<HistoryEntry>& entries, const QString& search,
                                  HistoryPage::Filter filter,
                                  const QTimeZone& zone = QTimeZone::systemTimeZone());
};

namespace HistoryPage {

// The sections as they show on one page: a day that straddles a page boundary shows on both pages.
QList<HistoryDaySection> pageSections(const HistoryListModel& model, qint64 page);

} // namespace HistoryPage

/*
 * Turns a flat list of history entries into the day sections of a paged list. build() filters,
 * searches, sorts and groups once; pageSections() then cuts a page out of the finished model,
 * using order to decide which entries belong to it. This relies on order listing the ids in the
 * same sequence as the entries in sections.
 */
#include "ui/HistoryListModel.h"

#include "base/PageRange.h"

#include <QDateTime>
#include <QSet>
#include <algorithm>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Full case folding (ß matches SS); on failure the text is compared as it is.
QString folded(const QString& text) {
    if (text.isEmpty()) {
        return text;
    }
    const auto* source = reinterpret_cast<const UChar*>(text.utf16());
    const auto length = static_cast<int32_t>(text.size());
    // Folding can lengthen a text. Seventeen ß fold to 34 units but get a buffer of 33, so the
    // second call below runs.
    QString out(text.size() + 16, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    int32_t written = u_strFoldCase(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                    source, length, U_FOLD_CASE_DEFAULT, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(written);
        // After an overflow, written holds the full length needed. The status must be cleared,
        // because ICU does nothing when handed a failed one.
        status = U_ZERO_ERROR;
        written = u_strFoldCase(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                source, length, U_FOLD_CASE_DEFAULT, &status);
    }
    if (U_FAILURE(status)) {
        return text;
    }
    // Cuts off the unused, uninitialised end of the buffer.
    out.resize(written);
    return out;
}

} // namespace

namespace HistoryPage {

QString rawValue(Filter filter) {
    switch (filter) {
    case Filter::all:
        return u"all"_s;
    case Filter::dictate:
        return u"dictate"_s;
    case Filter::translate:
        return u"translate"_s;
    }
    return {};
}

std::optional<Filter> filterFromRawValue(const QString& raw) {
    // Compares exactly, case included, and finds only filters listed in allFilters(), so a new
    // filter has to be added there too.
    for (Filter filter : allFilters()) {
        if (rawValue(filter) == raw) {
            return filter;
        }
    }
    return std::nullopt;
}

const QList<Filter>& allFilters() {
    static const QList<Filter> filters{Filter::all, Filter::dictate, Filter::translate};
    return filters;
}

bool admits(Filter filter, const HistoryEntry& entry) {
    // An entry without the flag counts as dictated.
    const bool translated = entry.translated.value_or(false);
    switch (filter) {
    case Filter::all:
        return true;
    case Filter::dictate:
        return !translated;
    case Filter::translate:
        return translated;
    }
    return true;
}

bool matchesSearch(const QString& text, const QString& search) {
    return search.isEmpty() || folded(text).contains(folded(search));
}

QList<HistoryDaySection> pageSections(const HistoryListModel& model, qint64 page) {
    const PageRange range = pageRange(model.order.size(), page, HistoryListModel::pageSize);
    if (range.isEmpty()) {
        return {};
    }
    QSet<QUuid> ids;
    ids.reserve(range.end - range.start);
    for (qint64 i = range.start; i < range.end; ++i) {
        ids.insert(model.order[i]);
    }
    QList<HistoryDaySection> out;
    for (const HistoryDaySection& section : model.sections) {
        // Keeps the date of the whole day even when only part of its entries fall on this page.
        HistoryDaySection kept{section.date, {}};
        for (const HistoryEntry& entry : section.entries) {
            if (ids.contains(entry.id)) {
                kept.entries.append(entry);
            }
        }
        if (!kept.entries.isEmpty()) {
            out.append(std::move(kept));
        }
    }
    return out;
}

} // namespace HistoryPage

qint64 HistoryListModel::pageCount() const {
    // Rounds up: 60 entries give 2 pages, 61 give 3.
    return order.isEmpty() ? 1 : (order.size() + pageSize - 1) / pageSize;
}

HistoryListModel HistoryListModel::build(const QList<HistoryEntry>& entries, const QString& search,
                                         HistoryPage::Filter filter, const QTimeZone& zone) {
    const QString needle = folded(search);
    // Pointers into the caller's list, which must stay unchanged until the entries are copied into
    // the model below.
    QList<const HistoryEntry*> kept;
    kept.reserve(entries.size());
    for (const HistoryEntry& entry : entries) {
        if (!HistoryPage::admits(filter, entry)) {
            continue;
        }
        if (!needle.isEmpty() && !folded(entry.clean).contains(needle) &&
            !folded(entry.raw).contains(needle)) {
            continue;
        }
        kept.append(&entry);
    }
    // Grouping below needs each day's entries side by side, which sorting by date ensures. Entries
    // with equal dates keep their input order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const HistoryEntry* a, const HistoryEntry* b) { return a->date > b->date; });

    HistoryListModel model;
    model.order.reserve(kept.size());
    model.byID.reserve(kept.size());
    const QTimeZone dayZone = zone.isValid() ? zone : QTimeZone::utc();
    QDate lastDay;
    for (const HistoryEntry* entry : kept) {
        const QDate day = QDateTime::fromMSecsSinceEpoch(entry->date, dayZone).date();
        if (model.sections.isEmpty() || day != lastDay) {
            // The start of the day is asked for rather than assumed to be 00:00, which a clock
            // change can skip in some zones.
            model.sections.append(HistoryDaySection{day.startOfDay(dayZone).toMSecsSinceEpoch(), {}});
            lastDay = day;
        }
        model.sections.last().entries.append(*entry);
        model.order.append(entry->id);
        // For a repeated id the later, older entry replaces the earlier one here, while order and
        // sections keep both.
        model.byID.insert(entry->id, *entry);
    }
    return model;
}

#include "ui/history/ListModel.h"

#include "base/PageRange.h"

#include <QDateTime>
#include <QStringMatcher>
#include <algorithm>
#include <array>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Full case folding (ß matches SS) of one text, the same as ICU's u_strFoldCase over the whole text: folding
// is decided code point by code point, so the common code units come from a table and only the few whose
// folding is longer than one unit (and surrogates) go through ICU. Keeps its buffer between texts, so a
// search over many texts allocates nothing per text.
class Folder {
public:
    QStringView fold(QStringView text) {
        const Table& table = Table::shared();
        m_out.resize(text.size());
        char16_t* out = reinterpret_cast<char16_t*>(m_out.data());
        qsizetype written = 0;
        const char16_t* in = text.utf16();
        const qsizetype size = text.size();
        for (qsizetype i = 0; i < size; ++i) {
            const char16_t unit = table.units[in[i]];
            if (unit != Table::special) {
                out[written++] = unit;
                continue;
            }
            const qsizetype length =
                QChar::isHighSurrogate(in[i]) && i + 1 < size && QChar::isLowSurrogate(in[i + 1]) ? 2 : 1;
            UChar folded[8];
            UErrorCode status = U_ZERO_ERROR;
            int32_t count = u_strFoldCase(folded, 8, reinterpret_cast<const UChar*>(in + i), int32_t(length),
                                          U_FOLD_CASE_DEFAULT, &status);
            if (U_FAILURE(status)) {
                std::copy_n(reinterpret_cast<const UChar*>(in + i), length, folded);
                count = int32_t(length);
            }
            // A unit may grow to three: make room for the rest of the text after it.
            if (written + count + (size - i - length) > m_out.size()) {
                m_out.resize(written + count + (size - i - length) + 16);
                out = reinterpret_cast<char16_t*>(m_out.data());
            }
            std::copy_n(folded, count, out + written);
            written += count;
            i += length - 1;
        }
        return QStringView(m_out).first(written);
    }

private:
    struct Table {
        // No code unit folds to a lone surrogate, so that value marks the units ICU has to fold.
        static constexpr char16_t special = 0xD800;
        std::array<char16_t, 0x10000> units{};

        Table() {
            for (char32_t c = 0; c < 0x10000; ++c) {
                const auto unit = UChar(c);
                units[c] = special;
                if (QChar::isSurrogate(c)) {
                    continue;
                }
                UChar folded[8];
                UErrorCode status = U_ZERO_ERROR;
                const int32_t count = u_strFoldCase(folded, 8, &unit, 1, U_FOLD_CASE_DEFAULT, &status);
                if (U_SUCCESS(status) && count == 1) {
                    units[c] = folded[0];
                }
            }
        }

        static const Table& shared() {
            static const Table table;
            return table;
        }
    };

    QString m_out;
};

// Case-insensitive containment of one search text in many texts.
class Search {
public:
    explicit Search(const QString& search)
        : m_needle(Folder().fold(search).toString())
        , m_matcher(m_needle) {}

    bool isEmpty() const { return m_needle.isEmpty(); }

    bool foundIn(const QString& text) {
        return m_needle.isEmpty() || m_matcher.indexIn(m_folder.fold(text)) >= 0;
    }

private:
    QString m_needle;
    QStringMatcher m_matcher;
    Folder m_folder;
};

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
    return search.isEmpty() || Search(search).foundIn(text);
}

QList<HistoryDaySection> pageSections(const HistoryListModel& model, qint64 page) {
    const PageRange range = pageRange(model.order.size(), page, HistoryListModel::pageSize);
    if (range.isEmpty()) {
        return {};
    }
    // The first day that reaches into the page, then the days up to its end.
    auto day =
        std::upper_bound(model.sections.cbegin(), model.sections.cend(), range.start,
                         [](qint64 start, const HistoryListModel::Day& day) { return start < day.first; });
    if (day != model.sections.cbegin()) {
        --day;
    }
    QList<HistoryDaySection> out;
    for (; day != model.sections.cend() && day->first < range.end; ++day) {
        const qsizetype from = std::max<qsizetype>(day->first, range.start);
        const qsizetype to = std::min<qsizetype>(day->first + day->count, range.end);
        if (from >= to) {
            continue;
        }
        HistoryDaySection kept{day->date, {}};
        kept.entries.reserve(to - from);
        for (qsizetype position = from; position < to; ++position) {
            kept.entries.append(model.at(position));
        }
        out.append(std::move(kept));
    }
    return out;
}

} // namespace HistoryPage

qint64 HistoryListModel::pageCount() const {
    return listed == 0 ? 1 : (listed + pageSize - 1) / pageSize;
}

const HistoryEntry& HistoryListModel::at(qsizetype position) const {
    return m_entries[m_positions.isEmpty() ? position : m_positions[position]];
}

const HistoryEntry* HistoryListModel::find(const QUuid& id) const {
    const auto found = byID.constFind(id);
    return found == byID.constEnd() ? nullptr : &at(*found);
}

HistoryListModel HistoryListModel::build(const QList<HistoryEntry>& entries, const QString& search,
                                         HistoryPage::Filter filter, const QTimeZone& zone) {
    Search needle(search);
    QList<qsizetype> kept;
    kept.reserve(entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const HistoryEntry& entry = entries[i];
        if (!HistoryPage::admits(filter, entry)) {
            continue;
        }
        if (!needle.isEmpty() && !needle.foundIn(entry.clean) && !needle.foundIn(entry.raw)) {
            continue;
        }
        kept.append(i);
    }
    // The store keeps its entries newest first: sorting is the exception.
    const auto newerFirst = [&entries](qsizetype a, qsizetype b) {
        return entries[a].date > entries[b].date;
    };
    const bool sorted = std::is_sorted(kept.cbegin(), kept.cend(), newerFirst);
    if (!sorted) {
        std::stable_sort(kept.begin(), kept.end(), newerFirst);
    }
    const bool inStoreOrder = sorted && kept.size() == entries.size(); // every entry kept, none moved
    const qsizetype listed = kept.size();
    return listing(entries, std::move(kept), inStoreOrder, listed, zone);
}

HistoryListModel HistoryListModel::buildFirstPage(const QList<HistoryEntry>& entries,
                                                  HistoryPage::Filter filter, const QTimeZone& zone) {
    // The newest entries in the order a stable sort leaves them: by date, then by place in the store.
    QList<qsizetype> first;
    first.reserve(pageSize + 1);
    qsizetype listed = 0;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const HistoryEntry& entry = entries[i];
        if (!HistoryPage::admits(filter, entry)) {
            continue;
        }
        ++listed;
        if (first.size() == pageSize && entry.date <= entries[first.last()].date) {
            continue;
        }
        const auto at =
            std::upper_bound(first.begin(), first.end(), entry.date,
                             [&entries](qint64 date, qsizetype kept) { return date > entries[kept].date; });
        first.insert(at, i);
        if (first.size() > pageSize) {
            first.removeLast();
        }
    }
    return listing(entries, std::move(first), false, listed, zone);
}

HistoryListModel HistoryListModel::listing(const QList<HistoryEntry>& entries, QList<qsizetype> positions,
                                           bool inStoreOrder, qsizetype listed, const QTimeZone& zone) {
    HistoryListModel model;
    model.m_entries = entries;
    model.listed = listed;
    if (!inStoreOrder) {
        model.m_positions = std::move(positions);
    }
    const qsizetype count = inStoreOrder ? entries.size() : model.m_positions.size();
    model.order.reserve(count);
    model.byID.reserve(count);
    const QTimeZone dayZone = zone.isValid() ? zone : QTimeZone::utc();
    // The bounds of the current day: an entry inside them belongs to it without converting its date.
    qint64 dayStart = 0;
    qint64 dayEnd = 0;
    QDate lastDay;
    for (qsizetype position = 0; position < count; ++position) {
        const HistoryEntry& entry = model.at(position);
        if (model.sections.isEmpty() || entry.date < dayStart || entry.date >= dayEnd) {
            const QDate day = QDateTime::fromMSecsSinceEpoch(entry.date, dayZone).date();
            const QDateTime start = day.startOfDay(dayZone);
            const QDateTime end = day.addDays(1).startOfDay(dayZone);
            const qint64 date = start.toMSecsSinceEpoch();
            if (model.sections.isEmpty() || day != lastDay) {
                model.sections.append(Day{date, position, 0});
                lastDay = day;
            }
            // Where a day's bounds cannot be told, every entry is converted.
            const bool bounded = start.isValid() && end.isValid() && date <= entry.date &&
                                 entry.date < end.toMSecsSinceEpoch();
            dayStart = bounded ? date : 0;
            dayEnd = bounded ? end.toMSecsSinceEpoch() : 0;
        }
        ++model.sections.last().count;
        model.order.append(entry.id);
        model.byID.insert(entry.id, position);
    }
    return model;
}

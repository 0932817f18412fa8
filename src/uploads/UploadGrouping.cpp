/*
 * Shapes a list of uploads for display: it filters by name, sorts, cuts the result into titled
 * sections and flattens those again into one order with a token index. Day sections and date
 * labels share the same boundaries, local midnights worked out by ICU for the given time zone, so
 * a file's section and its label agree for the same `nowMs`. The one lasting mutable state is the
 * cache of date formatters, guarded by a mutex; everything else works on its arguments or on
 * constant tables.
 */
#include "uploads/UploadGrouping.h"

#include "base/Text.h"

#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/ustring.h>

#include <QLocale>
#include <QTimeZone>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

using namespace Qt::Literals::StringLiterals;
using VelmoraUpload::File;
using VelmoraUpload::Folder;

namespace UploadGrouping {

namespace {

// Both sides hold UTF-16 code units, so the cast only renames the type; the ICU string makes its
// own copy.
icu::UnicodeString toIcu(const QString& text) {
    return icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
}

// The length is passed along because ICU's buffer need not end in a null character.
QString fromIcu(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// An empty zone is resolved to the system's id here, before it enters a cache key, so a change of
// the system zone leads to a new formatter and not to a stale one.
QString zoneId(const Calendar& calendar) {
    return QString::fromUtf8(calendar.timeZone.isEmpty() ? QTimeZone::systemTimeZoneId() : calendar.timeZone);
}

// A Gregorian calendar whose weeks start on Monday, in the calendar's time zone; null when ICU cannot make
// one.
std::unique_ptr<icu::GregorianCalendar> makeCalendar(const Calendar& calendar) {
    UErrorCode status = U_ZERO_ERROR;
    // The calendar takes ownership of the zone. ICU answers an unknown id with a GMT zone and not
    // with an error, so a bad id yields GMT days.
    auto made = std::make_unique<icu::GregorianCalendar>(
        icu::TimeZone::createTimeZone(toIcu(zoneId(calendar))), status);
    if (U_FAILURE(status)) {
        return nullptr;
    }
    made->setFirstDayOfWeek(UCAL_MONDAY);
    return made;
}

// Full case folding of the canonical form, so a search matches canonically equivalent text in any case.
QString folded(const QString& text) {
    const QString composed = Text::nfc(text);
    // Folding can lengthen text ("ß" becomes "ss"), by at most three UTF-16 units for one, so this
    // buffer is large enough for a single pass.
    QString out(composed.size() * 3 + 8, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written = u_strFoldCase(reinterpret_cast<UChar*>(out.data()), int32_t(out.size()),
                                          reinterpret_cast<const UChar*>(composed.utf16()),
                                          int32_t(composed.size()), U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) {
        return composed.toCaseFolded();
    }
    out.truncate(written);
    // Folding can leave text that is no longer composed, so it is normalised again; otherwise two
    // equal names could still differ in their code units.
    return Text::nfc(out);
}

// The text after the last dot of the last path part, without the dot and in its own case:
// "a.b/notes" gives nothing, "x.tar.gz" gives "gz" and ".profile" gives "profile".
QString extension(const QString& name) {
    const QString last = name.section(u'/', -1);
    const qsizetype dot = last.lastIndexOf(u'.');
    return dot < 0 ? QString() : last.mid(dot + 1);
}

// The last tie-break of the sorts, which keeps files with equal times or sizes in the same order
// whatever order the listing came in.
bool tokenBefore(const File& a, const File& b) {
    return Text::compareScalars(a.token, b.token) < 0;
}

// The date of a skeleton ("jm", "yMMMd") in a locale and time zone, through formatters cached for the life of
// the process (making one costs far more than using it).
QString formatDate(double atMs, const QString& skeleton, const QLocale& locale, const Calendar& calendar) {
    struct Key {
        QString locale;
        QString skeleton;
        QString zone;
        bool operator==(const Key&) const = default;
    };
    static std::mutex lock;
    static QList<std::pair<Key, std::shared_ptr<icu::SimpleDateFormat>>> cache;
    const Key key{locale.bcp47Name(), skeleton, zoneId(calendar)};
    // Held until the function returns: it covers the list, whose iterators an append would
    // invalidate, and also the formatting with the shared formatter. Calls from several threads
    // therefore run one after another.
    std::lock_guard guard(lock);
    auto it = std::find_if(cache.begin(), cache.end(), [&](const auto& entry) { return entry.first == key; });
    if (it == cache.end()) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale icuLocale = icu::Locale::forLanguageTag(key.locale.toStdString(), status);
        if (U_FAILURE(status)) {
            // ICU functions do nothing when handed a failed status, so it must be cleared before
            // the root locale can be used in place of the rejected one.
            status = U_ZERO_ERROR;
            icuLocale = icu::Locale::getRoot();
        }
        std::shared_ptr<icu::SimpleDateFormat> formatter;
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(icuLocale, status));
        if (U_SUCCESS(status)) {
            const icu::UnicodeString pattern = generator->getBestPattern(toIcu(skeleton), status);
            if (U_SUCCESS(status)) {
                formatter = std::make_shared<icu::SimpleDateFormat>(pattern, icuLocale, status);
                std::unique_ptr<icu::GregorianCalendar> gregorian = makeCalendar(calendar);
                if (U_FAILURE(status) || !gregorian) {
                    formatter.reset();
                } else {
                    // The formatter takes ownership, hence the release. This calendar carries the
                    // requested zone; without it the text would follow the default zone of the
                    // process.
                    formatter->adoptCalendar(gregorian.release());
                }
            }
        }
        // A failure is stored too, as a null formatter, so the costly setup is not repeated for a
        // key that has already failed.
        cache.append({key, formatter});
        it = cache.end() - 1;
    }
    if (!it->second) {
        return QString::number(atMs);
    }
    icu::UnicodeString text;
    it->second->format(UDate(atMs), text);
    return fromIcu(text);
}

QString timeText(double atMs, const QLocale& locale, const Calendar& calendar) {
    // The "j" asks ICU for the hour form the locale prefers, so the same skeleton gives "14:05" in
    // one locale and "2:05 PM" in another.
    return formatDate(atMs, u"jm"_s, locale, calendar);
}

QString dayText(double atMs, const QLocale& locale, const Calendar& calendar) {
    return formatDate(atMs, u"yMMMd"_s, locale, calendar);
}

// Finds the case whose `rawValue` equals the text, so each spelling is written down in one place
// only. The match is exact, including case, and a case left out of the array passed in can never
// be found.
template <typename Enum, std::size_t N>
std::optional<Enum> fromRaw(const QString& raw, const std::array<Enum, N>& cases) {
    for (Enum value : cases) {
        if (rawValue(value) == raw) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace

// ---- enumerations

QString rawValue(ViewMode mode) {
    return mode == ViewMode::list ? u"list"_s : u"grid"_s;
}

QString rawValue(SortMode mode) {
    switch (mode) {
    case SortMode::size:
        return u"size"_s;
    case SortMode::type:
        return u"type"_s;
    case SortMode::time:
        break;
    }
    // Reached by `time`, and also by a number that matches no enumerator. The switch has no
    // default, so compilers can warn when a new case is not handled.
    return u"time"_s;
}

QString rawValue(DateBucket bucket) {
    switch (bucket) {
    case DateBucket::today:
        return u"today"_s;
    case DateBucket::yesterday:
        return u"yesterday"_s;
    case DateBucket::thisWeek:
        return u"thisWeek"_s;
    case DateBucket::earlier:
        break;
    }
    return u"earlier"_s;
}

QString rawValue(VisualKind kind) {
    switch (kind) {
    case VisualKind::image:
        return u"image"_s;
    case VisualKind::pdf:
        return u"pdf"_s;
    case VisualKind::document:
        return u"document"_s;
    case VisualKind::video:
        return u"video"_s;
    case VisualKind::audio:
        return u"audio"_s;
    case VisualKind::other:
        break;
    }
    return u"other"_s;
}

std::optional<ViewMode> viewModeFromRawValue(const QString& raw) {
    return fromRaw(raw, std::array{ViewMode::grid, ViewMode::list});
}

std::optional<SortMode> sortModeFromRawValue(const QString& raw) {
    return fromRaw(raw, std::array{SortMode::time, SortMode::size, SortMode::type});
}

std::optional<DateBucket> dateBucketFromRawValue(const QString& raw) {
    return fromRaw(
        raw, std::array{DateBucket::today, DateBucket::yesterday, DateBucket::thisWeek, DateBucket::earlier});
}

std::optional<VisualKind> visualKindFromRawValue(const QString& raw) {
    return fromRaw(raw, std::array{VisualKind::image, VisualKind::pdf, VisualKind::document,
                                   VisualKind::video, VisualKind::audio, VisualKind::other});
}

// One shared object, built on the first call; the language makes that initialisation thread-safe.
const Presentation& Presentation::empty() {
    static const Presentation nothing;
    return nothing;
}

// ---- search and orders

QList<File> matchingSearch(const QList<File>& files, const QString& query) {
    const QString trimmed = Text::trimmed(query);
    if (trimmed.isEmpty()) {
        return files;
    }
    // The query and the names must go through the same folding, or equal text would not match. A
    // query of " CAFÉ " finds "café.png" whether its é is one character or an e with a combining
    // accent.
    const QString needle = folded(trimmed);
    QList<File> matching;
    for (const File& file : files) {
        if (folded(file.name).contains(needle)) {
            matching.append(file);
        }
    }
    return matching;
}

// Orders by time, latest first, then by token. Files equal in both keep their incoming order,
// because the sort is stable.
void sortNewestFirst(QList<File>& files) {
    std::stable_sort(files.begin(), files.end(), [](const File& a, const File& b) {
        if (a.at != b.at) {
            return a.at > b.at;
        }
        return tokenBefore(a, b);
    });
}

// Gives the local midnights that begin today, yesterday and the week. If ICU fails, days are cut
// in UTC and the week is made to start today, which leaves the "this week" bucket empty.
DateBoundaries dateBoundaries(qint64 nowMs, const Calendar& calendar) {
    constexpr double dayMs = 86400.0 * 1000.0;
    std::unique_ptr<icu::GregorianCalendar> gregorian = makeCalendar(calendar);
    if (!gregorian) {
        const double today = std::floor(double(nowMs) / dayMs) * dayMs;
        return {today, today - dayMs, today};
    }
    UErrorCode status = U_ZERO_ERROR;
    gregorian->setTime(UDate(nowMs), status);
    gregorian->set(UCAL_HOUR_OF_DAY, 0);
    gregorian->set(UCAL_MINUTE, 0);
    gregorian->set(UCAL_SECOND, 0);
    gregorian->set(UCAL_MILLISECOND, 0);
    // The fields set above take effect only when the time is read, so this is where a failure of
    // any earlier step shows.
    const UDate today = gregorian->getTime(status);
    if (U_FAILURE(status)) {
        const double fallback = std::floor(double(nowMs) / dayMs) * dayMs;
        return {fallback, fallback - dayMs, fallback};
    }
    const int weekday = gregorian->get(UCAL_DAY_OF_WEEK, status); // 1 Sunday ... 7 Saturday
    // Days elapsed since Monday: Monday (2) gives 7 % 7 = 0, Wednesday (4) gives 9 % 7 = 2 and
    // Sunday (1) gives 6.
    const int sinceMonday = U_SUCCESS(status) ? (weekday + 5) % 7 : 0;

    DateBoundaries boundaries{today, today - dayMs, today};
    status = U_ZERO_ERROR;
    // Steps back one calendar day, not 24 hours: a day on which the clocks change can last 23 or
    // 25 hours, and a fixed subtraction would miss midnight.
    gregorian->add(UCAL_DATE, -1, status);
    if (U_SUCCESS(status)) {
        boundaries.startOfYesterday = gregorian->getTime(status);
    }
    status = U_ZERO_ERROR;
    // The step above left the calendar on yesterday, so it goes back to today before the days
    // since Monday are taken off.
    gregorian->setTime(today, status);
    gregorian->add(UCAL_DATE, -sinceMonday, status);
    if (U_SUCCESS(status)) {
        boundaries.startOfWeek = gregorian->getTime(status);
    }
    // Also catches a failure of the last `getTime`, whose result has by then been stored.
    if (U_FAILURE(status)) {
        boundaries.startOfWeek = today;
    }
    return boundaries;
}

// The order of the tests matters. On a Monday the week starts today, yet Sunday must still be
// "yesterday"; on a Tuesday yesterday is the start of the week, so "this week" stays empty. Times
// in the future count as today.
DateBucket bucket(double atMs, const DateBoundaries& boundaries) {
    if (atMs >= boundaries.startOfToday) {
        return DateBucket::today;
    }
    if (atMs >= boundaries.startOfYesterday) {
        return DateBucket::yesterday;
    }
    if (atMs >= boundaries.startOfWeek) {
        return DateBucket::thisWeek;
    }
    return DateBucket::earlier;
}

// Each sort order fills `sections` in its own way; the flat lists are then derived from the
// sections, so both show the same order. Sections without files are left out, and a search with no
// match gives the shared empty presentation.
Presentation makePresentation(const QList<File>& all, const QString& query, SortMode sort, bool ascending,
                              qint64 nowMs, const Calendar& calendar, bool chinese) {
    QList<File> files = matchingSearch(all, query);
    if (files.isEmpty()) {
        return Presentation::empty();
    }
    Presentation presentation;
    switch (sort) {
    case SortMode::size: {
        // `ascending` turns size and time around but not the token tie-break, so files equal in
        // both do not swap places when the direction changes.
        std::stable_sort(files.begin(), files.end(), [ascending](const File& a, const File& b) {
            if (a.size != b.size) {
                return ascending ? a.size < b.size : a.size > b.size;
            }
            if (a.at != b.at) {
                return ascending ? a.at < b.at : a.at > b.at;
            }
            return tokenBefore(a, b);
        });
        presentation.sections.append(Section{u"all"_s, std::nullopt, std::move(files)});
        break;
    }
    case SortMode::time: {
        std::stable_sort(files.begin(), files.end(), [ascending](const File& a, const File& b) {
            if (a.at != b.at) {
                return ascending ? a.at < b.at : a.at > b.at;
            }
            return tokenBefore(a, b);
        });
        const DateBoundaries boundaries = dateBoundaries(nowMs, calendar);
        std::array<QList<File>, 4> buckets;
        for (File& file : files) {
            // The enumerator's number is the array index, so the order of `DateBucket` and the
            // array's length must match. The files are already sorted, and appending keeps that
            // order within each bucket.
            buckets[std::size_t(bucket(file.at, boundaries))].append(std::move(file));
        }
        for (std::size_t i = 0; i < buckets.size(); ++i) {
            // Ascending walks the buckets backwards, from earlier to today, in line with the
            // oldest-first order inside them.
            const std::size_t index = ascending ? buckets.size() - 1 - i : i;
            if (!buckets[index].isEmpty()) {
                const QString id = rawValue(DateBucket(index));
                presentation.sections.append(
                    Section{id, sectionTitle(id, chinese), std::move(buckets[index])});
            }
        }
        break;
    }
    case SortMode::type: {
        std::array<QList<File>, 6> groups;
        for (File& file : files) {
            // As with the dates, the number of the `Folder` value is the index, so the six groups
            // have to cover every value that `folder` can return.
            groups[std::size_t(VelmoraUpload::folder(file))].append(std::move(file));
        }
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const std::size_t index = ascending ? groups.size() - 1 - i : i;
            if (!groups[index].isEmpty()) {
                // The direction turns only the order of the groups; inside a group the newest file
                // comes first either way.
                sortNewestFirst(groups[index]);
                const QString id = VelmoraUpload::rawValue(Folder(index));
                presentation.sections.append(
                    Section{id, sectionTitle(id, chinese), std::move(groups[index])});
            }
        }
        break;
    }
    }

    qsizetype total = 0;
    for (const Section& section : presentation.sections) {
        total += section.files.size();
    }
    presentation.flatFiles.reserve(total);
    presentation.flatTokens.reserve(total);
    presentation.indexByToken.reserve(total);
    for (const Section& section : presentation.sections) {
        presentation.flatFiles.append(section.files);
    }
    for (qsizetype i = 0; i < presentation.flatFiles.size(); ++i) {
        presentation.flatTokens.append(presentation.flatFiles[i].token);
        // Inserting a token again replaces its position, so for tokens [a, b, a] the index holds a
        // at 2 and b at 1.
        presentation.indexByToken.insert(presentation.flatFiles[i].token, i);
    }
    return presentation;
}

// ---- labels

QString sectionTitle(const QString& id, bool chinese) {
    // Day buckets and folders share this table, so their raw values must not clash. A raw value
    // with no entry here gets an empty title.
    static const QHash<QString, std::pair<QString, QString>> titles{
        {u"today"_s, {u"Today"_s, u"今天"_s}},        {u"yesterday"_s, {u"Yesterday"_s, u"昨天"_s}},
        {u"thisWeek"_s, {u"This week"_s, u"本周"_s}}, {u"earlier"_s, {u"Earlier"_s, u"更早"_s}},
        {u"image"_s, {u"Images"_s, u"图片"_s}},       {u"video"_s, {u"Videos"_s, u"视频"_s}},
        {u"audio"_s, {u"Audio"_s, u"音频"_s}},        {u"document"_s, {u"Documents"_s, u"文档"_s}},
        {u"archive"_s, {u"Archives"_s, u"压缩包"_s}}, {u"other"_s, {u"Other"_s, u"其他"_s}},
    };
    const auto it = titles.find(id);
    if (it == titles.end()) {
        return {};
    }
    return chinese ? it->second : it->first;
}

// The PDF test comes first, so a declared PDF type or a .pdf name wins over the folder the file
// belongs to. Archives have no kind of their own and end up as `other`.
VisualKind visualKind(const File& file) {
    if (file.type.toLower() == u"application/pdf"_s || extension(file.name).toLower() == u"pdf"_s) {
        return VisualKind::pdf;
    }
    switch (VelmoraUpload::folder(file)) {
    case Folder::image:
        return VisualKind::image;
    case Folder::video:
        return VisualKind::video;
    case Folder::audio:
        return VisualKind::audio;
    case Folder::document:
        return VisualKind::document;
    case Folder::archive:
    case Folder::other:
        break;
    }
    return VisualKind::other;
}

// "photo.jpg" gives "JPG"; a name with no extension, or with only blanks after its last dot, gives
// the word for a file.
QString typeLabel(const QString& name, bool chinese) {
    const QString label = Text::trimmed(extension(name)).toUpper();
    if (label.isEmpty()) {
        return chinese ? u"文件"_s : u"File"_s;
    }
    return label;
}

QString listDateLabel(qint64 nowMs, const Calendar& calendar, const QLocale& locale, double atMs) {
    const DateBoundaries boundaries = dateBoundaries(nowMs, calendar);
    // Yesterday shows a time as well, even on a Monday when it belongs to the week before, because
    // its bucket is not `earlier`.
    return bucket(atMs, boundaries) == DateBucket::earlier ? dayText(atMs, locale, calendar)
                                                           : timeText(atMs, locale, calendar);
}

QString dateLabel(qint64 nowMs, const Calendar& calendar, bool chinese, const QLocale& locale, double atMs) {
    const QString time = timeText(atMs, locale, calendar);
    // Only today and yesterday have a word of their own; a file from earlier this week gets its
    // full date, unlike in `listDateLabel`.
    switch (bucket(atMs, dateBoundaries(nowMs, calendar))) {
    case DateBucket::today:
        return (chinese ? u"今天"_s : u"Today"_s) + u' ' + time;
    case DateBucket::yesterday:
        return (chinese ? u"昨天"_s : u"Yesterday"_s) + u' ' + time;
    case DateBucket::thisWeek:
    case DateBucket::earlier:
        break;
    }
    return dayText(atMs, locale, calendar) + u' ' + time;
}

QString expiryLabel(qint64 nowMs, bool chinese, double expMs) {
    // Part of a day counts as a whole one: 25 hours left is 1.04 days and becomes 2.
    const double days = std::ceil((expMs / 1000.0 - double(nowMs) / 1000.0) / 86400.0);
    // An absurd expiry (not finite, or beyond any 64-bit count of days) has no label.
    if (!std::isfinite(days) || days >= 9.2e18) {
        return {};
    }
    // The inner bound keeps a hugely negative value within the range of the integer cast, and the
    // outer one lifts the result to 1. A file that expired three days ago goes from -3 to -1 to 1.
    const qint64 count = std::max<qint64>(1, qint64(std::max(days, -1.0)));
    if (chinese) {
        return u"剩 "_s + QString::number(count) + u" 天"_s;
    }
    return count == 1 ? u"1 day left"_s : QString::number(count) + u" days left"_s;
}

} // namespace UploadGrouping

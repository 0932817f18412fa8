/*
 * Checks how uploads are searched, sorted, split into sections and labelled, using plain values
 * with a fixed "now" and an explicit calendar, so neither the machine's clock nor its time zone
 * matters. Small builders make files and timestamps; the tests pass them to the grouping functions
 * and compare tokens, section ids or label texts. Most cases sit in tables walked by one loop,
 * which prints the failing input. No state is shared between tests apart from the constants at the
 * top.
 */
#include "uploads/UploadGrouping.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

using namespace Qt::Literals::StringLiterals;
using namespace UploadGrouping;
using VelmoraUpload::File;

namespace {

const Calendar utc{"UTC"};

// Milliseconds since the epoch for a UTC wall-clock time. The hour defaults to noon, well away
// from the midnight edges, so a test that cares about a day boundary has to name the hour itself.
qint64 at(int year, int month, int day, int hour = 12, int minute = 0) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute), QTimeZone::utc()).toMSecsSinceEpoch();
}

// With no name given, the name is the token plus ".png", so a search test must pass names
// explicitly if token and name are to differ. The expiry is set to 0.
File file(const QString& token, double atMs, const QString& type = u"image/png"_s, qint64 size = 1,
          const QString& name = {}) {
    return File{
        token, name.isEmpty() ? token + u".png"_s : name, size, type, 0, atMs, u"https://x/"_s + token};
}

// "id: token token | id: token" for a presentation.
QString layout(const Presentation& presentation) {
    QStringList sections;
    for (const Section& section : presentation.sections) {
        QStringList tokens;
        for (const File& f : section.files) {
            tokens.append(f.token);
        }
        sections.append(section.id + u": "_s + tokens.join(u' '));
    }
    return sections.join(u" | "_s);
}

// Both instants lie in the same week, Monday 14 to Saturday 19 December 2026. Seen from Saturday
// there are earlier days left in the week; seen from Monday there are none.
const qint64 saturday = at(2026, 12, 19, 15);
const qint64 monday = at(2026, 12, 14, 9);

// The second file has "report" in its token and its type but not in its name, so a search for it
// must return just the first file. Matches keep the order of the input list, and a query of
// nothing but white space matches every file.
TEST(UploadGroupingTest, SearchMatchesNamesOnly) {
    const QList<File> files{
        file(u"a"_s, 1, u"application/pdf"_s, 1, u"annual-REPORT.pdf"_s),
        file(u"report"_s, 2, u"text/report"_s, 1, u"notes.txt"_s),
        file(u"c"_s, 3, u"text/plain"_s, 1, u"Cafe\u0301.txt"_s),
        file(u"d"_s, 4, u"text/plain"_s, 1, u"STRASSE.txt"_s),
    };
    // The third name spells its accent as a separate combining character while the queries use the
    // single composed letter, so plain code point comparison would miss it. Likewise "straße"
    // finds "STRASSE" only if ß folds to "ss".
    const struct {
        QString query;
        QStringList tokens;
    } cases[] = {
        {u"  Report \n"_s, {u"a"_s}},
        {u"café"_s, {u"c"_s}}, // canonically equivalent
        {u"CAFÉ"_s, {u"c"_s}},
        {u"straße"_s, {u"d"_s}}, // full case folding
        {u"cafe."_s, {}},        // accents count
        {u" \n\t"_s, {u"a"_s, u"report"_s, u"c"_s, u"d"_s}},
        {u"zzz"_s, {}},
    };
    for (const auto& c : cases) {
        QStringList tokens;
        for (const File& f : matchingSearch(files, c.query)) {
            tokens.append(f.token);
        }
        EXPECT_EQ(tokens, c.tokens) << c.query.toStdString();
    }
    // A search without hits and an empty listing must both compare equal to the shared empty
    // value, with no sections left over, whatever the sort mode.
    EXPECT_EQ(makePresentation(files, u"zzz"_s, SortMode::time, false, saturday, utc, false),
              Presentation::empty());
    EXPECT_EQ(makePresentation({}, {}, SortMode::size, false, saturday, utc, false), Presentation::empty());
}

// The six files cover four date buckets, three sizes and five folders, so one list exercises all
// sort modes. The file dated 25 December lies after "now" and still counts as today. By size,
// descending, `thu` (9) leads, the three files of size 5 follow from newest to oldest, and the two
// of size 1 come last.
TEST(UploadGroupingTest, SectionsOfEachSortAndDirection) {
    const QList<File> files{
        file(u"today"_s, double(at(2026, 12, 19, 8)), u"image/png"_s, 5),
        file(u"future"_s, double(at(2026, 12, 25)), u"video/mp4"_s, 5),
        file(u"thu"_s, double(at(2026, 12, 17)), u"application/zip"_s, 9),
        file(u"old"_s, double(at(2025, 3, 1)), u"text/plain"_s, 1),
        file(u"old2"_s, double(at(2025, 3, 2)), u"application/x-thing"_s, 1),
        file(u"img2"_s, double(at(2026, 12, 18)), u"image/jpeg"_s, 5),
    };
    const struct {
        SortMode sort;
        bool ascending;
        const char16_t* expected;
    } cases[] = {
        {SortMode::time, false, u"today: future today | yesterday: img2 | thisWeek: thu | earlier: old2 old"},
        {SortMode::time, true, u"earlier: old old2 | thisWeek: thu | yesterday: img2 | today: today future"},
        // Equal sizes fall back to time in the direction, then to the token ascending.
        {SortMode::size, false, u"all: thu future today img2 old2 old"},
        {SortMode::size, true, u"all: old old2 img2 today future thu"},
        // Folders in their order (reversed ascending); newest first inside whatever the direction.
        {SortMode::type, false,
         u"image: today img2 | video: future | document: old | archive: thu | other: old2"},
        {SortMode::type, true,
         u"other: old2 | archive: thu | document: old | video: future | image: today img2"},
    };
    for (const auto& c : cases) {
        const Presentation p = makePresentation(files, {}, c.sort, c.ascending, saturday, utc, false);
        EXPECT_EQ(layout(p), QString::fromUtf16(c.expected)) << int(c.sort) << c.ascending;
        // The flat lists hold the sections' files end to end: position i must name the same file
        // in `flatFiles` and `flatTokens`, and `indexByToken` must lead back to i.
        EXPECT_EQ(p.flatTokens.size(), files.size());
        for (qsizetype i = 0; i < p.flatTokens.size(); ++i) {
            EXPECT_EQ(p.flatFiles[i].token, p.flatTokens[i]);
            EXPECT_EQ(p.indexByToken.value(p.flatTokens[i]), i);
        }
    }
    const Presentation bySize = makePresentation(files, {}, SortMode::size, false, saturday, utc, false);
    ASSERT_EQ(bySize.sections.size(), 1);
    // Sorting by size yields one section without a title, so there is no heading to show above it.
    EXPECT_EQ(bySize.sections[0].title, std::nullopt);
    const Presentation byTime = makePresentation(files, {}, SortMode::time, false, saturday, utc, true);
    // Index 2 is the `thisWeek` section, after today and yesterday. The last argument selects the
    // Chinese titles.
    EXPECT_EQ(byTime.sections[2].title, u"本周"_s);
}

// All three files share one time and are given as b, a, c. Reversing the whole sorted list for the
// ascending direction would give c, b, a; the token order has to stay put.
TEST(UploadGroupingTest, TokensBreakTiesAscendingInEveryDirection) {
    const QList<File> files{file(u"b"_s, 5), file(u"a"_s, 5), file(u"c"_s, 5)};
    for (bool ascending : {false, true}) {
        EXPECT_EQ(makePresentation(files, {}, SortMode::time, ascending, saturday, utc, false).flatTokens,
                  QStringList({u"a"_s, u"b"_s, u"c"_s}));
    }
    // A repeated token keeps its later position.
    const Presentation twice =
        makePresentation({file(u"x"_s, 9), file(u"x"_s, 1)}, {}, SortMode::time, false, saturday, utc, false);
    // Newest first puts the copy dated 9 at position 0 and the one dated 1 at position 1. The map
    // has a single entry for the token, and it holds 1.
    EXPECT_EQ(twice.indexByToken.size(), 1);
    EXPECT_EQ(twice.indexByToken.value(u"x"_s), 1);
}

// Each pair of neighbouring cases lies on both sides of a midnight: 18 December 23:59 is yesterday
// while 19 December 00:00 is today. Yesterday wins over the week, so on a Monday the Sunday before
// is still yesterday, although it belongs to the previous week.
TEST(UploadGroupingTest, DayBucketsStartTheWeekOnMonday) {
    const struct {
        qint64 now;
        qint64 upload;
        DateBucket bucket;
    } cases[] = {
        {saturday, at(2026, 12, 19, 0, 0), DateBucket::today},
        {saturday, at(2026, 12, 18, 23, 59), DateBucket::yesterday},
        {saturday, at(2026, 12, 14, 0, 0), DateBucket::thisWeek},  // Monday of the week
        {saturday, at(2026, 12, 13, 23, 59), DateBucket::earlier}, // the Sunday before
        {monday, at(2026, 12, 14, 0, 1), DateBucket::today},
        {monday, at(2026, 12, 13, 23, 59), DateBucket::yesterday},      // Sunday 23:59
        {monday, at(2026, 12, 12, 23, 59), DateBucket::earlier},        // no thisWeek on a Monday
        {monday, at(2027, 1, 1), DateBucket::today},                    // after now
        {at(2026, 12, 20, 10), at(2026, 12, 15), DateBucket::thisWeek}, // Sunday: Monday to Friday
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bucket(double(c.upload), dateBoundaries(c.now, utc)), c.bucket)
            << QDateTime::fromMSecsSinceEpoch(c.upload, QTimeZone::utc()).toString().toStdString();
    }
    // Days follow the calendar's time zone: 23:30 UTC on Friday is Saturday morning in Tokyo.
    EXPECT_EQ(bucket(double(at(2026, 12, 18, 23, 30)),
                     dateBoundaries(at(2026, 12, 19, 10), Calendar{"Asia/Tokyo"})),
              DateBucket::today);
}

// The kind comes from type and name together: `scan.PDF` is a PDF in spite of its generic type.
// The label comes from the name alone, as the extension in capitals, or a general word where there
// is none. In `dir.pdf/notes` the dot belongs to the folder, so it gives no extension.
TEST(UploadGroupingTest, KindsAndTypeLabels) {
    const struct {
        const char16_t* name;
        const char16_t* type;
        VisualKind kind;
        const char16_t* label;
    } cases[] = {
        {u"scan.PDF", u"application/octet-stream", VisualKind::pdf, u"PDF"},
        {u"report.pdf", u"application/pdf", VisualKind::pdf, u"PDF"},
        {u"a.zip", u"application/zip", VisualKind::other, u"ZIP"},
        {u"data.json", u"application/json", VisualKind::document, u"JSON"},
        {u"Photo.heic", u"image/heic", VisualKind::image, u"HEIC"},
        {u"clip.mov", u"video/quicktime", VisualKind::video, u"MOV"},
        {u"song.mp3", u"audio/mpeg", VisualKind::audio, u"MP3"},
        {u"notes", u"text/plain", VisualKind::document, u"File"},
        {u"dir.pdf/notes", u"text/plain", VisualKind::document, u"File"},
    };
    for (const auto& c : cases) {
        const File f{u"t"_s, QString::fromUtf16(c.name), 1, QString::fromUtf16(c.type), 0, 0, {}};
        EXPECT_EQ(visualKind(f), c.kind) << f.name.toStdString();
        EXPECT_EQ(typeLabel(f.name, false), QString::fromUtf16(c.label)) << f.name.toStdString();
    }
    EXPECT_EQ(typeLabel(u"notes"_s, true), u"文件"_s);
}

// Remaining time is rounded up to whole days and never shown below one: 24 hours give 1 day, one
// second more gives 2, and a file already expired still reads 1 day. An expiry too far off to
// count in days gives an empty label.
TEST(UploadGroupingTest, ExpiryLabels) {
    const double now = double(saturday);
    const double hour = 3600.0 * 1000.0;
    const struct {
        double exp;
        const char16_t* english;
        const char16_t* chinese;
    } cases[] = {
        {now - 48 * hour, u"1 day left", u"剩 1 天"},
        {now, u"1 day left", u"剩 1 天"},
        {now + 10 * hour, u"1 day left", u"剩 1 天"},
        {now + 24 * hour, u"1 day left", u"剩 1 天"},
        {now + 24 * hour + 1000, u"2 days left", u"剩 2 天"},
        {now + 72 * hour, u"3 days left", u"剩 3 天"},
        {now + 24 * hour * 1500, u"1500 days left", u"剩 1500 天"},
        {1e300, u"", u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expiryLabel(saturday, false, c.exp), QString::fromUtf16(c.english)) << c.exp;
        EXPECT_EQ(expiryLabel(saturday, true, c.exp), QString::fromUtf16(c.chinese)) << c.exp;
    }
}

TEST(UploadGroupingTest, DateLabels) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    const double today = double(at(2026, 12, 19, 14, 5));
    const double yesterday = double(at(2026, 12, 18, 9, 41));
    const double thursday = double(at(2026, 12, 17, 9, 41));
    const double old = double(at(2025, 1, 5, 9, 41));
    const QString time = listDateLabel(saturday, utc, english, today);
    // Checking both ends leaves open which space character stands before "PM", since that depends
    // on the locale data.
    EXPECT_TRUE(time.startsWith(u"2:05"_s) && time.endsWith(u"PM"_s)) << time.toStdString();
    // The list label of a file two days old shows the time alone, whereas the full label for the
    // same file, checked last, spells out the date as well.
    EXPECT_TRUE(listDateLabel(saturday, utc, english, thursday).startsWith(u"9:41"_s));
    EXPECT_EQ(listDateLabel(saturday, utc, english, old), u"Jan 5, 2025"_s);
    EXPECT_TRUE(dateLabel(saturday, utc, false, english, today).startsWith(u"Today 2:05"_s));
    EXPECT_EQ(dateLabel(saturday, utc, true, chinese, today), u"今天 14:05"_s);
    EXPECT_EQ(dateLabel(saturday, utc, true, chinese, yesterday), u"昨天 09:41"_s);
    EXPECT_TRUE(dateLabel(saturday, utc, false, english, old).startsWith(u"Jan 5, 2025 9:41"_s));
    EXPECT_TRUE(dateLabel(saturday, utc, false, english, thursday).startsWith(u"Dec 17, 2026 9:41"_s));
}

// Raw values are matched exactly, including case: "Size" gives nothing instead of falling back to
// `size`. Stored settings depend on these spellings, so changing one would orphan what is already
// saved.
TEST(UploadGroupingTest, RawValues) {
    EXPECT_EQ(sortModeFromRawValue(u"size"_s), SortMode::size);
    EXPECT_EQ(sortModeFromRawValue(u"Size"_s), std::nullopt);
    EXPECT_EQ(viewModeFromRawValue(u"list"_s), ViewMode::list);
    EXPECT_EQ(dateBucketFromRawValue(u"thisWeek"_s), DateBucket::thisWeek);
    EXPECT_EQ(visualKindFromRawValue(u"pdf"_s), VisualKind::pdf);
    EXPECT_EQ(rawValue(VisualKind::audio), u"audio"_s);
}

} // namespace

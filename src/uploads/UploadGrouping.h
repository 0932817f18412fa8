#pragma once

#include "uploads/VelmoraUpload.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

class QLocale;

// What the uploads page shows of a listing: the name search, the sort orders, titled sections (by upload day,
// by folder, or one untitled section), the flat display order with its index, and the short per-file labels.
// Pure functions; callable from any thread.
//
// The short labels (section titles, type, date and days-left labels) are English, or Simplified Chinese when
// `chinese` is set, and never go through the translation catalog.
namespace UploadGrouping {

enum class ViewMode { grid, list };
enum class SortMode { time, size, type };
enum class DateBucket { today, yesterday, thisWeek, earlier };
enum class VisualKind { image, pdf, document, video, audio, other };

QString rawValue(ViewMode mode);
QString rawValue(SortMode mode);
QString rawValue(DateBucket bucket);
QString rawValue(VisualKind kind);
std::optional<ViewMode> viewModeFromRawValue(const QString& raw);
std::optional<SortMode> sortModeFromRawValue(const QString& raw);
std::optional<DateBucket> dateBucketFromRawValue(const QString& raw);
std::optional<VisualKind> visualKindFromRawValue(const QString& raw);

// The calendar of the day arithmetic: Gregorian, weeks starting on Monday, in this time zone (an IANA id;
// empty for the system's).
struct Calendar {
    QByteArray timeZone;
    bool operator==(const Calendar&) const = default;
};

struct Section {
    QString id;                   // "all", a DateBucket or a Folder raw value
    std::optional<QString> title; // absent for the single section of the size order
    QList<VelmoraUpload::File> files;
    bool operator==(const Section&) const = default;
};

struct Presentation {
    QList<Section> sections;
    QList<VelmoraUpload::File> flatFiles; // the display order
    QStringList flatTokens;
    QHash<QString, qsizetype> indexByToken; // a repeated token holds its later position
    bool operator==(const Presentation&) const = default;

    static const Presentation& empty();
};

Presentation makePresentation(const QList<VelmoraUpload::File>& files, const QString& query, SortMode sort,
                              bool ascending, qint64 nowMs, const Calendar& calendar, bool chinese);
// The files whose name contains the trimmed query (canonical equivalence, case folded); all when it is blank.
QList<VelmoraUpload::File> matchingSearch(const QList<VelmoraUpload::File>& files, const QString& query);
void sortNewestFirst(QList<VelmoraUpload::File>& files);

struct DateBoundaries {
    double startOfToday = 0; // milliseconds since 1970
    double startOfYesterday = 0;
    double startOfWeek = 0;
};
DateBoundaries dateBoundaries(qint64 nowMs, const Calendar& calendar);
DateBucket bucket(double atMs, const DateBoundaries& boundaries);

QString sectionTitle(const QString& sectionId, bool chinese); // empty for "all"
VisualKind visualKind(const VelmoraUpload::File& file);
QString typeLabel(const QString& name, bool chinese);
// The time of day ("jm") for uploads of this week, the date ("yMMMd") for older ones.
QString listDateLabel(qint64 nowMs, const Calendar& calendar, const QLocale& locale, double atMs);
// "Today 14:05", "Yesterday 9:41 AM" or the date and the time.
QString dateLabel(qint64 nowMs, const Calendar& calendar, bool chinese, const QLocale& locale, double atMs);
// "1 day left" at least, counting whole days up.
QString expiryLabel(qint64 nowMs, bool chinese, double expMs);

} // namespace UploadGrouping

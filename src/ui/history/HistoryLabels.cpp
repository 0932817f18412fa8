/*
 * Turns timestamps in milliseconds into the day, date and clock labels of the history page, and
 * picks which text of an entry to show. Days are compared in the calendar's time zone, and
 * dayTitle is cut from formatDayHeader's result, so both agree on what counts as today.
 */
#include "ui/history/HistoryLabels.h"

#include <QDateTime>
#include <QTimeZone>

using namespace Qt::Literals::StringLiterals;

namespace {

// Both the joint in formatDayHeader and the mark dayTitle cuts at, so the two must use the same
// string.
const QString separator = u" · "_s;

QDate dayOf(qint64 date, const InterfaceLanguage::Calendar& calendar) {
    // An empty zone means the system's; an unknown one falls back to UTC below.
    const QTimeZone zone =
        calendar.timeZone.isEmpty() ? QTimeZone::systemTimeZone() : QTimeZone(calendar.timeZone);
    return QDateTime::fromMSecsSinceEpoch(date, zone.isValid() ? zone : QTimeZone::utc()).date();
}

bool isBlank(const QString& text) {
    return text.trimmed().isEmpty();
}

} // namespace

namespace HistoryPage {

QString formatDateLabel(qint64 date, qint64 now, const InterfaceLanguage::Calendar& calendar) {
    const bool sameYear = dayOf(date, calendar).year() == dayOf(now, calendar).year();
    return InterfaceLanguage::dateFormatter(QDateTime::fromMSecsSinceEpoch(date, QTimeZone::utc()),
                                            sameYear ? u"MMMd"_s : u"yMMMd"_s, calendar);
}

QString formatDayHeader(qint64 date, qint64 now, const InterfaceLanguage::Calendar& calendar) {
    const QString label = formatDateLabel(date, now, calendar);
    const QDate day = dayOf(date, calendar);
    const QDate today = dayOf(now, calendar);
    if (day == today) {
        return InterfaceLanguage::localized(u"Today"_s, u"今天"_s) + separator + label;
    }
    // Two invalid dates compare equal, so the validity check keeps them from passing as yesterday.
    if (const QDate yesterday = today.addDays(-1); yesterday.isValid() && day == yesterday) {
        return InterfaceLanguage::localized(u"Yesterday"_s, u"昨天"_s) + separator + label;
    }
    return label;
}

QString dayTitle(qint64 date, qint64 now, const InterfaceLanguage::Calendar& calendar) {
    const QString header = formatDayHeader(date, now, calendar);
    const qsizetype cut = header.indexOf(separator);
    // "Today · Mar 2" becomes "Today"; an older day has no separator and keeps its whole date.
    return cut < 0 ? header : header.left(cut);
}

QString sectionTitle(qint64 date, const InterfaceLanguage::Calendar& calendar) {
    return dayTitle(date, QDateTime::currentMSecsSinceEpoch(), calendar);
}

QString formatClockTime(qint64 date, const InterfaceLanguage::Calendar& calendar) {
    return InterfaceLanguage::dateFormatter(QDateTime::fromMSecsSinceEpoch(date, QTimeZone::utc()), u"Hm"_s,
                                            calendar);
}

} // namespace HistoryPage

std::optional<QString> historyDisplayText(const QString& raw, const QString& clean, bool cancelled) {
    // A cancelled entry shows raw even when clean has text; otherwise raw only stands in for a
    // blank clean. The chosen text is returned untrimmed.
    const QString& candidate = !cancelled && !isBlank(clean) ? clean : raw;
    if (isBlank(candidate)) {
        return std::nullopt;
    }
    return candidate;
}

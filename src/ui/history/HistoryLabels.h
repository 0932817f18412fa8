#pragma once

#include "core/InterfaceLanguage.h"

#include <QString>
#include <optional>

// The short texts that stand for history data on the desktop pages: day titles, clock times and the text of
// an entry. Dates are in the interface locale and the calendar's time zone. Main thread.
namespace HistoryPage {

// Month and day, with the year when it differs from the year of `now`.
QString formatDateLabel(qint64 date, qint64 now, const InterfaceLanguage::Calendar& calendar = {});
// "Today · <label>" and "Yesterday · <label>" for those days, else the label.
QString formatDayHeader(qint64 date, qint64 now, const InterfaceLanguage::Calendar& calendar = {});
// The day header's part before its first " · ".
QString dayTitle(qint64 date, qint64 now, const InterfaceLanguage::Calendar& calendar = {});
// The title of a day section: `dayTitle` against the current time.
QString sectionTitle(qint64 date, const InterfaceLanguage::Calendar& calendar = {});
// Hour and minute in the locale's 24-hour form.
QString formatClockTime(qint64 date, const InterfaceLanguage::Calendar& calendar = {});

} // namespace HistoryPage

// The text that shows and is copied for an entry: its clean text unless the round was cancelled or the clean
// text is blank, else its raw text; none when that is blank too. Returned untrimmed.
std::optional<QString> historyDisplayText(const QString& raw, const QString& clean, bool cancelled);

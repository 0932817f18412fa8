/*
 * Turns an audio length in milliseconds into short localized text, rounding first and then
 * choosing the seconds or the minutes form.
 */
#include "history/HistoryCard.h"

#include "core/InterfaceLanguage.h"

#include <QStringList>
#include <cmath>

namespace HistoryCard {

namespace {
// Fills each "%@" of a localized format with the next argument, in order.
QString format(QString pattern, const QStringList& arguments) {
    // The search resumes behind the inserted text, so a "%@" inside an argument is not filled
    // again.
    qsizetype from = 0;
    for (const QString& argument : arguments) {
        const qsizetype at = pattern.indexOf(QStringLiteral("%@"), from);
        if (at < 0) {
            break;
        }
        pattern.replace(at, 2, argument);
        from = at + argument.size();
    }
    return pattern;
}
} // namespace

std::optional<QString> durationText(qint64 audioMs) {
    if (audioMs < 1) {
        return std::nullopt;
    }
    // Halves round away from zero: 1,500 ms reads 2 s.
    const qint64 seconds = std::llround(double(audioMs) / 1000.0);
    // Lengths of 1 to 499 ms round to 0 and are shown as 1 s.
    const qint64 shown = std::max<qint64>(seconds, 1);
    // The rounded value decides: 59,499 ms reads "59 s", 59,500 ms "1 min 00 s". Hours are not
    // split off, so 3,600,000 ms reads "60 min 00 s".
    if (seconds >= 60) {
        return format(
            InterfaceLanguage::localized(QStringLiteral("%@ min %@ s"), QStringLiteral("%@ 分 %@ 秒")),
            {QString::number(shown / 60), QStringLiteral("%1").arg(shown % 60, 2, 10, QLatin1Char('0'))});
    }
    return format(InterfaceLanguage::localized(QStringLiteral("%@ s"), QStringLiteral("%@ 秒")),
                  {QString::number(shown)});
}

} // namespace HistoryCard

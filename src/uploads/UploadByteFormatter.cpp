/*
 * Turns a byte count into a short size label: it picks the unit, rounds to that unit's digits,
 * then drops trailing zeros before the locale writes the number. The one-argument overload only
 * adds the interface locale.
 */
#include "uploads/UploadByteFormatter.h"

#include "core/InterfaceLanguage.h"

#include <QLocale>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

QString uploadByteFormatter(qint64 bytes) {
    return uploadByteFormatter(bytes, InterfaceLanguage::locale());
}

QString uploadByteFormatter(qint64 bytes, const QLocale& locale) {
    if (bytes <= 0) {
        return locale.toString(0) + u" KB"_s;
    }
    struct Unit {
        const char16_t* label;
        double size;
        int digits;
    };
    static constexpr Unit units[] = {
        {u"KB", 1024.0, 0},
        {u"MB", 1024.0 * 1024.0, 1},
        {u"GB", 1024.0 * 1024.0 * 1024.0, 2},
    };
    // The largest unit that keeps the rounded number at 1 or more; a rounding that reaches 1,024 moves up.
    std::size_t index = 0;
    double value = 0;
    // Tries GB first and works down, judging the rounded value: 1,000,000 bytes is 0.00 GB, then
    // 0.95 MB, which rounds to 1.0, so the label is "1 MB".
    for (std::size_t i = std::size(units); i-- > 0;) {
        const double scale = std::pow(10.0, units[i].digits);
        value = std::round(double(bytes) / units[i].size * scale) / scale;
        index = i;
        if (value >= 1.0) {
            break;
        }
    }
    if (index + 1 < std::size(units) && value >= 1024.0) {
        ++index;
        const double scale = std::pow(10.0, units[index].digits);
        value = std::round(double(bytes) / units[index].size * scale) / scale;
    }
    // A file that is not empty never reads as zero.
    if (value < 1.0 && index == 0) {
        value = 1.0;
    }
    int digits = units[index].digits;
    // A digit goes only if rounding without it changes nothing: 1.50 becomes 1.5 and stops there,
    // since rounding again would give 2.
    while (digits > 0) {
        const double scale = std::pow(10.0, digits - 1);
        if (std::round(value * scale) / scale != value) {
            break;
        }
        --digits;
    }
    return locale.toString(value, 'f', digits) + u' ' + QString::fromUtf16(units[index].label);
}

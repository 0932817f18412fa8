/*
 * Builds the event's fields from the passed values alone, reading none of the struct's members;
 * numbers out of range move to the nearest bound rather than being dropped.
 */
#include "speech/SpeechUtteranceStats.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

QVariantMap SpeechUtteranceStats::diagnosticFields(qint64 durationMs, const QString& code,
                                                   std::optional<qint64> connectMs,
                                                   std::optional<qint64> firstTextMs, qint64 reconnects) {
    constexpr qint64 hourMs = 3'600'000;
    QVariantMap fields{
        {u"duration_ms"_s, std::clamp<qint64>(durationMs, 0, hourMs)},
        {u"code"_s, code},
        {u"reconnects"_s, std::clamp<qint64>(reconnects, 0, 50)},
    };
    // An unknown time leaves its key out, which keeps it distinct from a measured 0.
    if (connectMs) {
        fields.insert(u"connect_ms"_s, std::clamp<qint64>(*connectMs, 0, hourMs));
    }
    if (firstTextMs) {
        fields.insert(u"first_text_ms"_s, std::clamp<qint64>(*firstTextMs, 0, hourMs));
    }
    return fields;
}

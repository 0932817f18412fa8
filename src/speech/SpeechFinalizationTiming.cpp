/*
 * Turns the recorded times of one finalize request into a map of whole-millisecond spans, leaving
 * out each span for which a time is missing.
 */
#include "speech/SpeechFinalizationTiming.h"

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {
qint64 spanMs(double from, double to) {
    // Truncation drops the fraction, so 1.0 s to 1.2509 s gives 250. NaN and infinite spans must
    // become 0 before the cast, which is undefined for them.
    const double ms = std::trunc((to - from) * 1000.0);
    return ms > 0 && std::isfinite(ms) ? qint64(ms) : 0;
}
} // namespace

QVariantMap SpeechFinalizationTiming::diagnosticFields() const {
    QVariantMap fields;
    if (!startedAt) {
        return fields;
    }
    const std::pair<const char16_t*, const std::optional<double>*> spans[] = {
        {u"request_to_send_ms", &sentAt},
        {u"request_to_send_complete_ms", &sendCompletedAt},
        {u"request_to_ack_ms", &acknowledgedAt},
        {u"request_to_wake_ms", &wokeAt},
    };
    for (const auto& [key, time] : spans) {
        if (*time) {
            fields.insert(QString::fromUtf16(key), spanMs(*startedAt, **time));
        }
    }
    if (sentAt && acknowledgedAt) {
        fields.insert(u"send_to_ack_ms"_s, spanMs(*sentAt, *acknowledgedAt));
    }
    if (wakeReason) {
        fields.insert(u"wake_reason"_s, *wakeReason);
    }
    return fields;
}

/*
 * Gathers what a hedged send needs from one attempt: the task, through which it can be cancelled,
 * and the timings of its last transaction. Session callbacks write them and the accessors return
 * copies taken under the lock. The timings stay unset until usable metrics arrive, so a reader can
 * tell "not yet" from zeros.
 */
#include "backend/RequestProbe.h"

#include <cmath>

using namespace Qt::Literals::StringLiterals;

QVariantMap RequestTimings::fields() const {
    return {{u"dns_ms"_s, dnsMs}, {u"connect_ms"_s, connectMs}, {u"tls_ms"_s, tlsMs}, {u"ttfb_ms"_s, ttfbMs}};
}

void RequestProbe::didCreateTask(const std::shared_ptr<HttpTask>& task) {
    std::lock_guard lock(m_lock);
    m_task = task;
}

void RequestProbe::didFinishCollectingMetrics(const HttpTaskMetrics& metrics) {
    const std::optional<RequestTimings> timings = collect(metrics);
    if (!timings) {
        return;
    }
    std::lock_guard lock(m_lock);
    m_collected = timings;
}

std::shared_ptr<HttpTask> RequestProbe::task() const {
    std::lock_guard lock(m_lock);
    return m_task;
}

std::optional<RequestTimings> RequestProbe::collected() const {
    std::lock_guard lock(m_lock);
    return m_collected;
}

std::optional<RequestTimings> RequestProbe::collect(const HttpTaskMetrics& metrics) {
    if (metrics.transactions.isEmpty()) {
        return std::nullopt;
    }
    const HttpTransactionMetrics& t = metrics.transactions.last();
    RequestTimings timings;
    timings.dnsMs = milliseconds(t.domainLookupEndUs, t.domainLookupStartUs);
    timings.tlsMs = milliseconds(t.secureConnectionEndUs, t.secureConnectionStartUs);
    // TLS is not part of the connect time.
    timings.connectMs = milliseconds(t.secureConnectionStartUs ? t.secureConnectionStartUs : t.connectEndUs,
                                     t.connectStartUs);
    // Counted from the start of the fetch, so it includes DNS, connecting and TLS; adding the four
    // fields together would count those twice.
    timings.ttfbMs = milliseconds(t.responseStartUs, t.fetchStartUs);
    return timings;
}

qint64 RequestProbe::milliseconds(std::optional<qint64> laterUs, std::optional<qint64> earlierUs) {
    if (!laterUs || !earlierUs) {
        // A phase that did not happen, such as DNS on a reused connection, reads the same as one
        // too short to count.
        return 0;
    }
    // Rounds where NetMetricsProbe truncates: 1600 µs is 2 here and 1 there, so the two probes'
    // values can differ by a millisecond.
    const qint64 ms = std::llround(double(*laterUs - *earlierUs) / 1000.0);
    return ms < 1 ? 0 : ms;
}

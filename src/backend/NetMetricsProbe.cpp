/*
 * Turns the metrics of an HTTP task into a map of log fields and holds the latest map for a reader
 * on another thread. The map is built before the lock is taken, so the lock covers just the
 * handover. Metrics without a transaction leave the stored map as it was.
 */
#include "backend/NetMetricsProbe.h"

using namespace Qt::Literals::StringLiterals;

void NetMetricsProbe::didFinishCollectingMetrics(const HttpTaskMetrics& metrics) {
    std::optional<QVariantMap> fields = timingFields(metrics);
    if (!fields) {
        return;
    }
    std::lock_guard lock(m_lock);
    m_fields = std::move(*fields);
}

QVariantMap NetMetricsProbe::fields() const {
    std::lock_guard lock(m_lock);
    return m_fields;
}

std::optional<QVariantMap> NetMetricsProbe::timingFields(const HttpTaskMetrics& metrics) {
    if (metrics.transactions.isEmpty()) {
        return std::nullopt;
    }
    // After a redirect, for example, the phases describe the final transaction alone, while
    // "total_ms" spans the whole task.
    const HttpTransactionMetrics& t = metrics.transactions.last();
    QVariantMap fields{
        {u"reused"_s, t.reusedConnection},
        {u"proto"_s, t.networkProtocol.isEmpty() ? u"-"_s : t.networkProtocol},
        {u"transactions"_s, qint64(metrics.transactions.size())},
        {u"total_ms"_s, metrics.taskIntervalUs / 1000},
    };
    // A phase lacking either end is left out, which tells it apart from one that took less than a
    // millisecond and reads 0.
    const auto phase = [&](const QString& name, std::optional<qint64> endUs, std::optional<qint64> startUs) {
        if (endUs && startUs) {
            fields.insert(name, milliseconds(*endUs, *startUs));
        }
    };
    phase(u"dns_ms"_s, t.domainLookupEndUs, t.domainLookupStartUs);
    phase(u"connect_ms"_s, t.connectEndUs, t.connectStartUs);
    phase(u"tls_ms"_s, t.secureConnectionEndUs, t.secureConnectionStartUs);
    phase(u"send_ms"_s, t.requestEndUs, t.requestStartUs);
    phase(u"wait_ms"_s, t.responseStartUs, t.requestEndUs);
    phase(u"body_ms"_s, t.responseEndUs, t.responseStartUs);
    return fields;
}

qint64 NetMetricsProbe::milliseconds(qint64 laterUs, qint64 earlierUs) {
    // 1999 µs gives 1 and 999 µs gives 0; a negative span also ends as 0.
    const qint64 ms = (laterUs - earlierUs) / 1000; // integer division truncates toward zero
    return ms < 1 ? 0 : ms;
}

#pragma once

#include "net/HttpSession.h"

#include <QVariantMap>
#include <mutex>
#include <optional>

// The fuller breakdown of a clean-up request sent without hedging: reuse, protocol, transactions, total time
// and each phase that happened. Filled on the session's worker thread; read `fields` after the transfer.
class NetMetricsProbe : public HttpTaskDelegate {
public:
    void didFinishCollectingMetrics(const HttpTaskMetrics& metrics) override;
    // Empty until metrics with a transaction arrived.
    QVariantMap fields() const;

    // The diagnostic fields of the last transaction; none when there is no transaction.
    static std::optional<QVariantMap> timingFields(const HttpTaskMetrics& metrics);
    // later - earlier in milliseconds, truncated toward zero; 0 when the result is below 1.
    static qint64 milliseconds(qint64 laterUs, qint64 earlierUs);

private:
    mutable std::mutex m_lock;
    QVariantMap m_fields;
};

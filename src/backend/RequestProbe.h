#pragma once

#include "net/HttpSession.h"

#include <QVariantMap>
#include <memory>
#include <mutex>
#include <optional>

// One attempt's timing breakdown in whole milliseconds.
struct RequestTimings {
    qint64 dnsMs = 0;
    qint64 connectMs = 0;
    qint64 tlsMs = 0;
    qint64 ttfbMs = 0;

    bool operator==(const RequestTimings&) const = default;
    // "dns_ms", "connect_ms", "tls_ms", "ttfb_ms".
    QVariantMap fields() const;
};

// Watches one attempt of a hedged send: keeps the attempt's task (so the loser can be cancelled) and, once
// the transfer's metrics arrive on the session's worker thread, its timings. Both are guarded by the probe's
// lock.
class RequestProbe : public HttpTaskDelegate {
public:
    void didCreateTask(const std::shared_ptr<HttpTask>& task) override;
    void didFinishCollectingMetrics(const HttpTaskMetrics& metrics) override;

    std::shared_ptr<HttpTask> task() const;
    std::optional<RequestTimings> collected() const;

    // The timings of the last transaction; none when there is no transaction.
    static std::optional<RequestTimings> collect(const HttpTaskMetrics& metrics);
    // later - earlier in whole milliseconds, halves rounded away from zero; 0 when either is absent or the
    // result is below 1.
    static qint64 milliseconds(std::optional<qint64> laterUs, std::optional<qint64> earlierUs);

private:
    mutable std::mutex m_lock;
    std::shared_ptr<HttpTask> m_task;
    std::optional<RequestTimings> m_collected;
};

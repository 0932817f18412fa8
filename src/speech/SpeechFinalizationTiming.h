#pragma once

#include <QString>
#include <QVariantMap>
#include <optional>

// The times of one finalize request, in seconds of monotonic uptime. A value; owned by one session.
struct SpeechFinalizationTiming {
    std::optional<double> startedAt;       // the request was made
    std::optional<double> sentAt;          // handed to the socket
    std::optional<double> sendCompletedAt; // the socket reported the send complete
    std::optional<double> acknowledgedAt;  // the recognizer acknowledged it
    std::optional<double> wokeAt;          // the waiting finish was woken
    std::optional<QString> wakeReason;

    // Whole milliseconds from the start to each later time ("request_to_send_ms",
    // "request_to_send_complete_ms", "request_to_ack_ms", "request_to_wake_ms"), "send_to_ack_ms", and
    // "wake_reason"; each only when its times are known, negative spans as 0; empty without a start.
    QVariantMap diagnosticFields() const;
};

#pragma once

#include <QString>
#include <QVariantMap>
#include <optional>

// How one utterance went, as the session reports it to the round controller. A value.
struct SpeechUtteranceStats {
    std::optional<qint64> connectMs;
    std::optional<qint64> firstTextMs;
    qint64 reconnects = 0; // at most 50 reported
    bool tailTimeout = false;
    std::optional<QString> failureReason;

    bool operator==(const SpeechUtteranceStats& other) const = default;

    // The fields of the "speech_done" event: "duration_ms", "code", "reconnects" and, when known,
    // "connect_ms" and "first_text_ms"; times clamped to 0 ... 3,600,000 ms, reconnects to 0 ... 50.
    static QVariantMap diagnosticFields(qint64 durationMs, const QString& code,
                                        std::optional<qint64> connectMs, std::optional<qint64> firstTextMs,
                                        qint64 reconnects);
};

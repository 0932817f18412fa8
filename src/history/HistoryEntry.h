#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QUuid>
#include <optional>

// The stage at which a round failed. Raw values are the case names.
enum class HistoryFailureStage { recognition, cleanup, silence, interrupted };

namespace HistoryFailureStages {
QString rawValue(HistoryFailureStage stage);
std::optional<HistoryFailureStage> fromRawValue(const QString& raw);
// Recognition, silence and interrupted: the round's recording is kept so recognition can run again.
bool isRetryable(std::optional<HistoryFailureStage> stage);
} // namespace HistoryFailureStages

// One dictation round in history. A plain value, safe to hand between threads.
struct HistoryEntry {
    QUuid id;
    qint64 date = 0; // ms since 1970
    QString raw;
    QString clean;
    qint64 audioMs = 0;
    bool flagged = false;
    std::optional<bool> translated;
    std::optional<QString> original;
    std::optional<bool> shared;
    std::optional<bool> synthetic;
    std::optional<bool> cancelled;
    std::optional<QString> app;
    std::optional<HistoryFailureStage> failure;

    bool operator==(const HistoryEntry&) const = default;

    // JSON with sorted keys, absent optionals left out, the date as seconds since 2001-01-01 UTC.
    QByteArray encoded() const;
    // Strict: a missing required member, a bad id or an unknown failure stage throws Json::DecodeError.
    static HistoryEntry decode(const QByteArray& json);
    // The two halves of decode: the quick reader of the encoder's flat form, empty where it gives up, and the
    // JSON tree, which decides everything the quick one leaves. Separate for the tests that compare them.
    static std::optional<HistoryEntry> decodeFlat(const QByteArray& json);
    static HistoryEntry decodeTree(const QByteArray& json);

    // The entry after a second save of the same round: fills what the first save lacked.
    static HistoryEntry merging(const HistoryEntry& existing, const HistoryEntry& incoming);

    // "8-4-4-4-12" hexadecimal text of the id.
    QString lowerId() const;
    QString upperId() const;
};

// Statistics of one calendar day.
struct HistoryDay {
    qint64 words = 0;
    qint64 audioMs = 0;
    qint64 count = 0;
    bool operator==(const HistoryDay&) const = default;
};

// This device's statistics of one owner, as its statistics file holds them.
struct HistoryStatisticState {
    QString component; // lower-case UUID text, made once per file
    QMap<QString, HistoryDay> days;
    bool claimedLegacy = false;

    static HistoryStatisticState fresh();
    QByteArray encoded() const;
    static HistoryStatisticState decode(const QByteArray& json); // throws Json::DecodeError
};

namespace HistoryIds {
QString lower(const QUuid& id);
QString upper(const QUuid& id);
// Any letter case; empty optional unless the text is exactly a 36-character UUID.
std::optional<QUuid> parse(const QString& text);
} // namespace HistoryIds

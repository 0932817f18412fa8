#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <optional>

// Recordings that real dictation rounds keep for the evaluation run: the round's audio as "rec-<UTC
// time>.wav" with its transcripts and latencies beside it as "rec-<UTC time>.json", in the evaluation folder,
// which keeps the newest 100. They hold the user's voice and words in the clear: files 0600, folders 0700.
// Never fails towards the caller; any thread.
namespace EvalRecordings {

inline constexpr int kept = 100;

// "eval" under the data folder ($XDG_DATA_HOME/Velmora/eval).
QString evalDirectory();

// Writes one recording stamped with the current time (Clock::current()), then trims the folder. A recording
// saved within the same second replaces the earlier one, and the baseline the evaluation run wrote for it.
void saveEvalRecording(const QByteArray& pcm, const QVariantMap& info);
// Removes the oldest recordings beyond `kept`: each one's ".wav", ".json" and ".baseline.txt".
void pruneEvalRecordings();

// The same, in a given folder and at a given time (ms since 1970).
void save(const QString& folder, qint64 atMs, const QByteArray& pcm, const QVariantMap& info);
void prune(const QString& folder);

// "rec-2025-03-01T08-15-30Z" for that moment in UTC.
QString stem(qint64 atMs);
// The info map as pretty-printed JSON, one key a line, keys sorted, "/" written "\/"; none when a value
// cannot be written as JSON.
std::optional<QByteArray> infoJSON(const QVariantMap& info);

} // namespace EvalRecordings

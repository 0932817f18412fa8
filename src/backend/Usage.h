#pragma once

#include <QCoroFwd>
#include <QMap>
#include <QString>
#include <optional>

// Usage statistics for the account: recorded audio time, dictations, voice commands and dictated words. They
// are counted in memory as rounds finish and sent in batches; a batch keeps its id and counts until the
// backend has accepted it. Counts belong to the signed-in account, else to the holder of an invite token.
namespace Backend {

// Whose counts these are: an account (by its id) or an invite token.
struct UsageOwner {
    enum class Kind { Account, Invite };
    Kind kind;
    QString value;
    bool operator==(const UsageOwner&) const = default;
    bool operator<(const UsageOwner& other) const {
        return kind != other.kind ? kind < other.kind : value < other.value;
    }
};

struct UsageBatch {
    QString id; // upper-case UUID text, fixed when the batch is formed
    QMap<QString, qint64> counts;
};

struct Usage {
    QMap<QString, qint64> pending;        // counts not yet in a batch
    std::optional<UsageBatch> retryBatch; // the batch being sent, or to be sent again
};

// Adds "audio_ms" and one "commands" (a voice command) or one "dictations". Callable from any thread.
void recordDictationUsage(qint64 audioMs, bool command);
// Adds the words of the delivered text as "words" when there are any. Callable from any thread.
void recordWordUsage(const QString& text);
// Sends the current owner's pending counts (or the batch still waiting) to "v1/usage". With
// `signOutOnUnauthorized`, a 401 for the stored session signs the device out. Never fails; at most one flush
// is in flight in the process, a second one returns at once.
QCoro::Task<void> flushUsage(bool signOutOnUnauthorized);

// Each CJK, kana or hangul scalar is a word of its own; the rest splits at white space, and a piece counts
// when it holds a letter or a number.
qint64 countWords(const QString& text);

// The pending usage of an owner as it stands; for tests and diagnostics.
std::optional<Usage> usageSnapshot(const UsageOwner& owner);
// Forgets every owner's counts and the in-flight mark; for tests.
void resetUsageForTesting();

} // namespace Backend

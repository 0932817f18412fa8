/*
 * Sums usage counts per owner in memory and hands them to the backend in batches. The record
 * functions add to the current owner's pending counts; a flush turns these into a batch, sends it,
 * then drops it or keeps it for another try. The map and the in-flight mark are shared between
 * threads and touched only under authLock(). That lock is let go while a request travels, so
 * recording goes on meanwhile and its counts wait for a later flush.
 */
#include "backend/Usage.h"

#include "backend/Backend.h"
#include "base/LogRedaction.h"
#include "base/SupportDiagnostics.h"
#include "base/Text.h"
#include "core/AuthKeychain.h"
#include "platform/Defaults.h"

#include <unicode/uchar.h>

#include <QList>

#include <QCoroTask>
#include <QJsonObject>
#include <QUuid>

#include <map>
#include <mutex>

using namespace Qt::Literals::StringLiterals;

namespace Backend {

namespace {

// Guarded by authLock().
std::map<UsageOwner, Usage> pendingUsage;
// One mark for all owners: while one owner's batch travels, a flush for another sends nothing.
bool flushInFlight = false;

struct OwnerAndBearer {
    UsageOwner owner;
    QString bearer;
};

// Evaluated anew for every record and flush, so counts follow the account in use at that moment.
std::optional<OwnerAndBearer> usageOwner() {
    if (const auto session = AuthKeychain::string(u"session"_s)) {
        const Defaults& defaults = Defaults::standard();
        auto id = defaults.textValue(u"personalAccountID"_s);
        if (!id) {
            id = defaults.textValue(u"email"_s);
        }
        // Case and outer spaces are dropped, so " AB12 " and "ab12" share one entry. A session
        // whose key comes out empty has no owner at all: the invite token is not tried in its
        // place.
        const QString key = Text::lowercased(Text::trimmed(id.value_or(QString())));
        if (key.isEmpty()) {
            return std::nullopt;
        }
        return OwnerAndBearer{{UsageOwner::Kind::Account, key}, *session};
    }
    if (const auto invite = inviteToken()) {
        return OwnerAndBearer{{UsageOwner::Kind::Invite, *invite}, *invite};
    }
    return std::nullopt;
}

void addUsage(const QMap<QString, qint64>& counts) {
    std::lock_guard lock(authLock());
    const auto owner = usageOwner();
    if (!owner) {
        return;
    }
    Usage& usage = pendingUsage[owner->owner];
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        // Goes to pending even while a batch waits, since a batch must keep its counts as long as
        // it keeps its id.
        usage.pending[it.key()] += it.value();
    }
}

struct Flight {
    UsageOwner owner;
    QString bearer;
    UsageBatch batch;
};

// Call with authLock() held. A returned flight has set flushInFlight, so the caller must end it
// with finishUsageBatch, or no later flush will send.
std::optional<Flight> nextUsageBatch() {
    if (flushInFlight) {
        return std::nullopt;
    }
    const auto owner = usageOwner();
    if (!owner) {
        return std::nullopt;
    }
    const auto it = pendingUsage.find(owner->owner);
    if (it == pendingUsage.end()) {
        return std::nullopt;
    }
    Usage& usage = it->second;
    // A waiting batch goes first, unchanged. If 10 words failed to send and 5 more came since,
    // this flush sends the 10 under their old id and the 5 stay pending.
    if (!usage.retryBatch) {
        const bool anything =
            std::any_of(usage.pending.cbegin(), usage.pending.cend(), [](qint64 count) { return count > 0; });
        if (!anything) {
            return std::nullopt;
        }
        // Emptying pending in the same step means no count can enter two batches.
        usage.retryBatch = UsageBatch{QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                      std::exchange(usage.pending, {})};
    }
    flushInFlight = true;
    return Flight{owner->owner, owner->bearer, *usage.retryBatch};
}

// A batch the backend refused for what it is (a client error other than an expired session, a timeout or a
// rate limit) would be refused again forever; every other failure may pass on a later flush.
bool refusedForGood(const std::exception& error) {
    const auto* refusal = dynamic_cast<const Failure*>(&error);
    if (!refusal) {
        return false;
    }
    const int status = refusal->status();
    return status >= 400 && status < 500 && status != 401 && status != 408 && status != 429;
}

// After a success (or a batch dropped for good) the batch goes; after a failure it stays, with its id.
void finishUsageBatch(const UsageOwner& owner, bool success) {
    if (success) {
        const auto it = pendingUsage.find(owner);
        if (it != pendingUsage.end()) {
            // Counts recorded during the send keep the entry alive: with 3 new words pending, only
            // the batch is removed.
            if (it->second.pending.isEmpty()) {
                pendingUsage.erase(it);
            } else {
                it->second.retryBatch.reset();
            }
        }
    }
    flushInFlight = false;
}

// What the error says of itself, for the log.
QString describe(const std::exception& error) {
    if (const auto* known = dynamic_cast<const Error*>(&error)) {
        return known->description().isEmpty() ? known->domain() + u' ' + QString::number(known->code())
                                              : known->description();
    }
    return QString::fromLocal8Bit(error.what());
}

bool isWordScalar(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2FA1F) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0x1100 && c <= 0x11FF);
}

bool hasLetterOrNumber(char32_t c) {
    return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(UChar32(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

} // namespace

// "Hi, 世界 - 42" gives 4: "Hi," is one, each ideograph is one, the lone dash holds no letter or
// number and adds none, and "42" is closed by the endPiece() after the loop.
qint64 countWords(const QString& text) {
    qint64 words = 0;
    bool inPiece = false;
    bool pieceCounts = false;
    auto endPiece = [&] {
        if (inPiece && pieceCounts) {
            ++words;
        }
        inPiece = false;
        pieceCounts = false;
    };
    for (const char32_t c : text.toUcs4()) {
        // An ideograph, kana or hangul scalar is a word and separates the text around it like a space.
        if (isWordScalar(c)) {
            ++words;
            endPiece();
        } else if (u_hasBinaryProperty(UChar32(c), UCHAR_WHITE_SPACE)) {
            endPiece();
        } else {
            inPiece = true;
            pieceCounts = pieceCounts || hasLetterOrNumber(c);
        }
    }
    endPiece();
    return words;
}

void recordDictationUsage(qint64 audioMs, bool command) {
    // Both counts go in under one lock, so no batch can hold a round's audio time without its
    // count.
    addUsage({{u"audio_ms"_s, audioMs}, {command ? u"commands"_s : u"dictations"_s, 1}});
}

void recordWordUsage(const QString& text) {
    const qint64 words = countWords(text);
    if (words > 0) {
        addUsage({{u"words"_s, words}});
    }
}

QCoro::Task<void> flushUsage(bool signOutOnUnauthorized) {
    std::optional<Flight> flight;
    {
        // Scoped so the lock is free before the co_await; held across it, record calls would block
        // for the whole request.
        std::lock_guard lock(authLock());
        flight = nextUsageBatch();
    }
    if (!flight) {
        co_return;
    }
    QJsonObject body;
    for (auto it = flight->batch.counts.cbegin(); it != flight->batch.counts.cend(); ++it) {
        body.insert(it.key(), it.value());
    }
    body.insert(u"batch_id"_s, flight->batch.id);
    HttpRequest request = authorizedRequest(u"v1/usage"_s, "POST", body);
    // Uses the bearer taken along with the batch, so the counts go out under their own owner even
    // if the account has changed since.
    request.headers.set("Authorization", "Bearer " + flight->bearer.toUtf8());
    bool done = false;
    try {
        SendOptions options;
        options.signOutOnUnauthorized = signOutOnUnauthorized;
        co_await send(std::move(request), options);
        done = true;
    } catch (const std::exception& error) {
        // Stays false for a failure that may pass, which leaves the batch for a later flush.
        done = refusedForGood(error);
        const QString prefix = done ? u"usage batch dropped: "_s : u"usage flush error: "_s;
        SupportDiagnostics::log(u"diagnostic"_s, {{u"message"_s, redactForLog(prefix + describe(error))}});
    }
    std::lock_guard lock(authLock());
    finishUsageBatch(flight->owner, done);
}

std::optional<Usage> usageSnapshot(const UsageOwner& owner) {
    std::lock_guard lock(authLock());
    const auto it = pendingUsage.find(owner);
    return it == pendingUsage.end() ? std::nullopt : std::optional(it->second);
}

void resetUsageForTesting() {
    std::lock_guard lock(authLock());
    pendingUsage.clear();
    flushInFlight = false;
}

} // namespace Backend

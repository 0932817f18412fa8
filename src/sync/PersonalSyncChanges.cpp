#include "sync/PersonalSyncChanges.h"

#include "base/NotificationCenter.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalStorage.h"

#include <QDateTime>
#include <mutex>
#include <syslog.h>

namespace PersonalSync {

namespace {

std::mutex sinkLock;
std::optional<std::function<void(const QString&)>> installedSink;

bool isEnabled(const PersonalSyncState& state, PersonalCategory category) {
    return state.policy.value(PersonalCategories::rawValue(category), false);
}

void quarantineOnce(PersonalSyncState& state, const PersonalOperation& operation) {
    for (const PersonalOperation& held : std::as_const(state.quarantine)) {
        if (held.id == operation.id) {
            return;
        }
    }
    state.quarantine.append(operation);
}

// What is kept of pulled operations that were set aside: a server that keeps sending invalid ones must not
// grow the repository without end. Past the byte budget an operation is kept without its sealed body (its id
// and what describes it still tell what was refused); past the count the oldest pulled ones go.
constexpr qsizetype quarantineLimit = 1000;
constexpr qsizetype quarantineBodyBytes = 256 * 1024;

// Sets a pulled operation aside within the byte budget; `bodyBytes` is what the quarantine holds so far.
void quarantinePulled(PersonalSyncState& state, const PersonalOperation& operation, qsizetype& bodyBytes) {
    for (const PersonalOperation& held : std::as_const(state.quarantine)) {
        if (held.id == operation.id) {
            return;
        }
    }
    PersonalOperation kept = operation;
    if (bodyBytes + kept.payload.size() > quarantineBodyBytes) {
        kept.payload.clear();
    }
    bodyBytes += kept.payload.size();
    state.quarantine.append(std::move(kept));
}

// Drops the oldest operations of other devices while the quarantine is over its count; this device's own
// stay for diagnosis (their number follows the user's own changes).
void boundQuarantine(PersonalSyncState& state, const QString& deviceId) {
    qsizetype excess = state.quarantine.size() - quarantineLimit;
    if (excess <= 0) {
        return;
    }
    state.quarantine.removeIf([&](const PersonalOperation& operation) {
        if (excess > 0 && operation.deviceId != deviceId) {
            --excess;
            return true;
        }
        return false;
    });
}

qsizetype quarantinedBodyBytes(const PersonalSyncState& state) {
    qsizetype bytes = 0;
    for (const PersonalOperation& operation : std::as_const(state.quarantine)) {
        bytes += operation.payload.size();
    }
    return bytes;
}

void removePending(PersonalSyncState& state, const QSet<QString>& ids) {
    if (ids.isEmpty()) {
        return;
    }
    state.pending.removeIf([&](const PersonalOperation& operation) { return ids.contains(operation.id); });
}

} // namespace

PersonalSyncState changeRepository(const PersonalSyncSession& session, const Change& change,
                                   const Cancellation& cancel) {
    return withRepository(session.owner, [&] {
        return mutateRepository(session.owner, change, [&] { return sessionIsActive(session, cancel); });
    });
}

void clearCursor(PersonalSyncState& state) {
    state.cursor.reset();
}

void markSynced(PersonalSyncState& state) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QSet<PersonalCategory> busy;
    for (const PersonalOperation& operation : std::as_const(state.pending)) {
        busy.insert(operation.category);
    }
    for (const PersonalLocalOperation& operation : std::as_const(state.dirty)) {
        busy.insert(operation.category);
    }
    for (PersonalCategory category : PersonalCategories::all) {
        if (isEnabled(state, category) && !busy.contains(category)) {
            if (!state.lastSuccess) {
                state.lastSuccess.emplace();
            }
            const QString name = PersonalCategories::rawValue(category);
            const auto stamp = state.lastSuccess->constFind(name);
            if (stamp == state.lastSuccess->constEnd() || now - *stamp >= stampResolutionMs || *stamp > now) {
                state.lastSuccess->insert(name, now);
            }
        }
    }
}

IsolationCounts prepareRound(PersonalSyncState& state, const QByteArray& key, const QString& deviceId,
                             const QString& owner) {
    const IsolationCounts counts = precheck(state, key, deviceId, owner);
    sealDirty(state, key);
    return counts;
}

void quarantinePending(PersonalSyncState& state, const QString& operationId) {
    for (const PersonalOperation& operation : std::as_const(state.pending)) {
        if (operation.id == operationId) {
            quarantineOnce(state, operation);
            break;
        }
    }
    removePending(state, {operationId});
    state.cursor.reset();
}

void isolateOperation(PersonalSyncState& state, const PersonalOperation& operation,
                      const PersonalSyncFailure& failure, const QByteArray& key,
                      const PersonalSyncSession& session) {
    removePending(state, {operation.id});
    quarantineOnce(state, operation);
    if (failure.serverCode() == u"operation_conflict") {
        if (auto rebound = rebind(operation, key, session.deviceID, session.owner)) {
            state.dirty.append(std::move(*rebound));
        }
    }
}

PullCounts applyPulled(PersonalSyncState& state, const QList<PersonalOperation>& pulled,
                       const QByteArray& key, const PersonalSyncSession& session,
                       const PulledAnswer& context) {
    PullCounts counts;
    std::optional<qint64> latestClock;
    qsizetype bodyBytes = quarantinedBodyBytes(state);
    for (const PersonalOperation& operation : pulled) {
        if (!isEnabled(state, operation.category)) {
            continue;
        }
        // Pulled operations pass the checks pushed ones do; one that fails them, or does not open, is set
        // aside and the rest of the page is still folded. So is one whose clock the owner's clock could not
        // follow: adopting it would leave every later local operation beyond the wire's range.
        std::optional<PersonalValues> fields;
        if (!validateRemote(operation, session.deviceID).invalid &&
            operation.clock <= PersonalStorage::largestAdoptedClock) {
            try {
                fields = openOperation(operation, key);
            } catch (const std::exception&) {
            }
        }
        if (!fields) {
            quarantinePulled(state, operation, bodyBytes);
            ++counts.quarantined;
            continue;
        }
        latestClock = std::max(latestClock.value_or(operation.clock), operation.clock);
        PersonalProjection::fold({operation.id, operation.category, operation.entity, operation.kind,
                                  operation.generation, operation.clock, operation.deviceId,
                                  std::move(*fields)},
                                 state);
        ++counts.folded;
    }
    if (counts.quarantined > 0) {
        boundQuarantine(state, session.deviceID);
    }
    if (latestClock) {
        // Later local clocks exceed every folded one; one step for the page is enough.
        PersonalStorage::nextClock(*latestClock, session.owner);
    }
    if (context.kind != PullKind::LegacyImport) {
        removePending(state, context.confirmed);
    }
    if (context.kind == PullKind::Push) {
        if (state.cursor == context.sentCursor && state.revision == context.sentRevision) {
            const QJsonValue cursor = context.answer.value(QStringLiteral("cursor"));
            state.cursor = cursor.isString() ? std::optional(cursor.toString()) : std::nullopt;
        }
    }
    if (context.kind != PullKind::Isolation) {
        policyChanged(context.answer, state);
    }
    return counts;
}

void logIsolation(const QString& stage, int quarantined, int rebound) {
    if (qint64(quarantined) + rebound < 1) {
        return;
    }
    const QString line = QStringLiteral("personal_sync_isolated stage=%1 quarantined=%2 rebound=%3")
                             .arg(stage)
                             .arg(quarantined)
                             .arg(rebound);
    std::optional<std::function<void(const QString&)>> sink;
    {
        std::lock_guard lock(sinkLock);
        sink = installedSink;
    }
    if (sink) {
        (*sink)(line);
    } else {
        ::syslog(LOG_NOTICE, "%s", line.toUtf8().constData());
    }
    NotificationCenter::instance().post(Notifications::personalSyncIsolated,
                                        {{QStringLiteral("event"), QStringLiteral("personal_sync_isolated")},
                                         {QStringLiteral("stage"), stage},
                                         {QStringLiteral("quarantined"), quarantined},
                                         {QStringLiteral("rebound"), rebound}});
}

void setSystemLogSink(std::optional<std::function<void(const QString&)>> sink) {
    std::lock_guard lock(sinkLock);
    installedSink = std::move(sink);
}

} // namespace PersonalSync

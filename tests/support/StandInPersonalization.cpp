/*
 * Plays the personalization server: an operation log per owner that devices push to and pull from,
 * plus paged reading and import of a legacy dictionary. After install(), requests reach handle(),
 * which resolves the bearer token to an owner and device and then picks the answer. It holds
 * m_lock throughout, so sync(), legacyPage() and legacyImport() take no lock themselves, and the
 * filters also run under it. Sync, import and appendToLog() number operations from one shared
 * counter, which keeps each log in rising seq order; pulls depend on that order.
 */
#include "support/StandInPersonalization.h"

#include <QUrl>

using namespace Qt::Literals::StringLiterals;

namespace {

StandInBackend::Reply refusal(int status, const QString& code, QJsonObject extra = {}) {
    // Inserted last, so the code replaces an "error" key already in extra.
    extra.insert(u"error"_s, code);
    return StandInBackend::Reply::json(extra, status);
}

bool isOperationObject(const QJsonValue& value) {
    // A value that is not an object becomes an empty one and fails on the first key. Numbers must
    // be JSON numbers: a clock of "7" is refused.
    const QJsonObject object = value.toObject();
    for (const auto& key : {u"id"_s, u"category"_s, u"entity"_s, u"kind"_s, u"deviceId"_s, u"payload"_s}) {
        if (!object.value(key).isString()) {
            return false;
        }
    }
    return object.value(u"generation"_s).isDouble() && object.value(u"clock"_s).isDouble();
}

} // namespace

void StandInPersonalization::addAccount(const QString& owner, const Account& account) {
    std::lock_guard lock(m_lock);
    m_accounts.insert(owner, account);
}

void StandInPersonalization::addToken(const QString& token, const QString& owner, const QString& deviceId) {
    std::lock_guard lock(m_lock);
    // Several tokens may name one owner; their devices then share that owner's log.
    m_tokens.insert(token, {owner, deviceId});
}

void StandInPersonalization::revokeToken(const QString& token) {
    std::lock_guard lock(m_lock);
    // addToken() does not undo this, as handle() checks the revoked set as well.
    m_revoked.insert(token);
}

void StandInPersonalization::setPolicy(const QString& owner, const QJsonObject& policy, qint64 revision) {
    std::lock_guard lock(m_lock);
    // An owner not added before gets a default account here; an existing keyId is left alone.
    m_accounts[owner].policy = policy;
    m_accounts[owner].revision = revision;
}

void StandInPersonalization::refuseNextPushes(const QList<Refusal>& refusals) {
    std::lock_guard lock(m_lock);
    // Replaces what is left of an earlier queue, so an empty list cancels the pending refusals.
    m_refusals = refusals;
}

void StandInPersonalization::refuseBatchesHolding(const QSet<QString>& ids, const QString& code) {
    std::lock_guard lock(m_lock);
    m_refusedIds = ids;
    m_refusedCode = code;
}

void StandInPersonalization::setNeverConfirm(bool on) {
    std::lock_guard lock(m_lock);
    m_neverConfirm = on;
}

void StandInPersonalization::setPageSize(int size) {
    std::lock_guard lock(m_lock);
    m_pageSize = size;
}

void StandInPersonalization::setAnswerFilter(std::function<void(QJsonObject&)> filter) {
    std::lock_guard lock(m_lock);
    m_filter = std::move(filter);
}

void StandInPersonalization::setLegacyPages(const QMap<QString, LegacyPage>& pagesByCursor) {
    std::lock_guard lock(m_lock);
    m_legacyPages = pagesByCursor;
}

void StandInPersonalization::setSkipped(const QSet<QString>& ids) {
    std::lock_guard lock(m_lock);
    m_skipped = ids;
}

void StandInPersonalization::setSkipAll(bool on) {
    std::lock_guard lock(m_lock);
    m_skipAll = on;
}

void StandInPersonalization::setImportFilter(std::function<void(QJsonObject&)> filter) {
    std::lock_guard lock(m_lock);
    m_importFilter = std::move(filter);
}

void StandInPersonalization::appendToLog(const QString& owner, const QJsonObject& operation) {
    std::lock_guard lock(m_lock);
    // Skips the checks sync() makes on shape and duplicate ids. Whether a device later pulls the
    // operation depends on its "deviceId".
    QJsonObject stored = operation;
    stored.insert(u"seq"_s, m_nextSeq++);
    m_logs[owner].append(stored);
}

QJsonArray StandInPersonalization::log(const QString& owner) const {
    std::lock_guard lock(m_lock);
    return m_logs.value(owner);
}

QList<QJsonArray> StandInPersonalization::legacyImports() const {
    std::lock_guard lock(m_lock);
    return m_imports;
}

StandInBackend::Reply StandInPersonalization::handle(const StandInBackend::Request& request) {
    std::lock_guard lock(m_lock);
    const QByteArray authorization = request.header("Authorization");
    const QString token =
        QString::fromUtf8(authorization.startsWith("Bearer ") ? authorization.mid(7) : QByteArray());
    // Checked before the path, so an unknown token gets 401 even on an unknown route.
    if (!m_tokens.contains(token) || m_revoked.contains(token)) {
        return refusal(401, u"unauthorized"_s);
    }
    const Identity identity = m_tokens.value(token);
    if (request.method == "GET" && request.path == u"v1/personalization") {
        const Account account = m_accounts.value(identity.owner);
        QJsonObject answer{{u"account"_s, identity.owner},
                           {u"deviceId"_s, identity.deviceId},
                           {u"revision"_s, account.revision},
                           {u"policy"_s, account.policy}};
        // An account without a keyId leaves the field out, and sync() then accepts whatever key
        // the client names.
        if (!account.keyId.isEmpty()) {
            answer.insert(u"keyId"_s, account.keyId);
        }
        return StandInBackend::Reply::json(answer);
    }
    if (request.method == "POST" && request.path == u"v1/personalization/sync") {
        return sync(identity, request.json());
    }
    if (request.method == "GET" && request.path == u"v1/personalization/legacy-dictionary") {
        return legacyPage(identity, request.query);
    }
    if (request.method == "POST" && request.path == u"v1/personalization/legacy-dictionary/import") {
        return legacyImport(identity, request.json());
    }
    return refusal(404, u"not_found"_s);
}

StandInBackend::Reply StandInPersonalization::sync(const Identity& identity, const QJsonObject& body) {
    const Account account = m_accounts.value(identity.owner);
    // Refusals are tried in order: device, key, queued refusal, then the operations. They all
    // return before the log is touched.
    if (body.value(u"deviceId"_s).toString() != identity.deviceId) {
        return refusal(403, u"device_mismatch"_s);
    }
    if (!account.keyId.isEmpty() && body.value(u"keyId"_s).toString() != account.keyId) {
        return refusal(409, u"key_mismatch"_s);
    }
    // One queued refusal is used up per request that gets this far, even when it pushes no
    // operations.
    if (!m_refusals.isEmpty()) {
        const Refusal next = m_refusals.takeFirst();
        return refusal(next.status, next.code, next.extra);
    }
    const QJsonArray sent = body.value(u"operations"_s).toArray();
    // The whole batch is checked before storing starts, so a bad third operation also keeps the
    // first two out of the log.
    for (const QJsonValue& operation : sent) {
        if (!isOperationObject(operation)) {
            return refusal(400, u"invalid_operation"_s);
        }
        if (m_refusedIds.contains(operation.toObject().value(u"id"_s).toString())) {
            return refusal(409, m_refusedCode);
        }
    }
    QJsonArray& log = m_logs[identity.owner];
    QJsonArray accepted;
    // When confirmation is off, the pushed operations are neither stored nor accepted, but the
    // pull below still runs.
    if (!m_neverConfirm) {
        for (const QJsonValue& value : sent) {
            const QJsonObject operation = value.toObject();
            const QString id = operation.value(u"id"_s).toString();
            const bool known = std::any_of(log.begin(), log.end(), [&](const QJsonValue& held) {
                return held.toObject().value(u"id"_s).toString() == id;
            });
            // A resent id is accepted again without a second log entry, so a client can repeat a
            // push whose answer it lost; the first copy and its seq stay.
            if (!known) {
                QJsonObject stored = operation;
                stored.insert(u"seq"_s, m_nextSeq++);
                log.append(stored);
            }
            accepted.append(QJsonObject{{u"id"_s, id}});
        }
    }
    // The cursor is the last seq seen, as decimal text; a missing one reads as 0 and pulls from
    // the start.
    const qint64 after = body.value(u"cursor"_s).toString().toLongLong();
    QJsonArray pulled;
    qint64 last = after;
    bool more = false;
    for (const QJsonValue& value : std::as_const(log)) {
        const QJsonObject operation = value.toObject();
        const qint64 seq = operation.value(u"seq"_s).toInteger();
        if (seq <= after) {
            continue;
        }
        // Only operations actually sent count towards the page. With a page size of 2 and seqs 1
        // to 4, where 2 is the caller's own, the page holds 1 and 3, the cursor is "3" and hasMore
        // is true.
        if (pulled.size() >= m_pageSize) {
            more = true;
            break;
        }
        // Advanced for the caller's own operations too, so the next pull does not go over them
        // again.
        last = seq;
        // A device does not get its own operations back, except imported ones, which it receives
        // like those of others.
        if (operation.value(u"deviceId"_s).toString() != identity.deviceId ||
            m_importedIds.contains(operation.value(u"id"_s).toString())) {
            pulled.append(operation);
        }
    }
    QJsonObject answer{
        {u"operations"_s, pulled}, {u"accepted"_s, accepted},         {u"cursor"_s, QString::number(last)},
        {u"hasMore"_s, more},      {u"revision"_s, account.revision}, {u"policy"_s, account.policy}};
    if (m_filter) {
        m_filter(answer);
    }
    return StandInBackend::Reply::json(answer);
}

StandInBackend::Reply StandInPersonalization::legacyPage(const Identity& identity, const QString& query) {
    QString cursor;
    // The cursor is read only when it comes first in the query, and everything after "cursor="
    // belongs to it: "cursor=a%2Fb" looks up "a/b".
    if (query.startsWith(u"cursor="_s)) {
        cursor = QUrl::fromPercentEncoding(query.mid(7).toUtf8());
    }
    if (!m_legacyPages.contains(cursor)) {
        return refusal(404, u"not_found"_s);
    }
    const LegacyPage page = m_legacyPages.value(cursor);
    QJsonObject answer{{u"account"_s, identity.owner},
                       {u"snapshotId"_s, page.snapshotId},
                       {u"entries"_s, page.entries},
                       {u"hasMore"_s, page.hasMore},
                       {u"complete"_s, page.complete}};
    // An absent cursor leaves the field out, while one that is set but empty is still sent.
    if (page.cursor) {
        answer.insert(u"cursor"_s, *page.cursor);
    }
    return StandInBackend::Reply::json(answer);
}

StandInBackend::Reply StandInPersonalization::legacyImport(const Identity& identity,
                                                           const QJsonObject& body) {
    const QJsonArray sent = body.value(u"operations"_s).toArray();
    // Recorded as received, before sorting into accepted and skipped, so legacyImports() shows
    // each attempt.
    m_imports.append(sent);
    QJsonArray accepted;
    QJsonArray skipped;
    for (const QJsonValue& value : sent) {
        QJsonObject operation = value.toObject();
        const QString id = operation.value(u"id"_s).toString();
        (m_skipAll || m_skipped.contains(id) ? skipped : accepted).append(QJsonObject{{u"id"_s, id}});
        // The accepted or skipped choice shapes the answer alone; either way the operation gets a
        // seq and enters the log.
        operation.insert(u"seq"_s, m_nextSeq++);
        m_logs[identity.owner].append(operation);
        // Lets sync() return the operation to the importing device as well.
        m_importedIds.insert(id);
    }
    QJsonObject answer{{u"account"_s, identity.owner},
                       {u"snapshotId"_s, body.value(u"snapshotId"_s)},
                       {u"accepted"_s, accepted},
                       {u"skipped"_s, skipped}};
    if (m_importFilter) {
        m_importFilter(answer);
    }
    return StandInBackend::Reply::json(answer);
}

void StandInPersonalization::install(StandInBackend& backend) {
    // The routes capture this object by pointer, so it must outlive the requests the backend
    // serves on them.
    const auto route = [this](const StandInBackend::Request& request) {
        return handle(request);
    };
    backend.on("GET", "v1/personalization", route);
    backend.on("POST", "v1/personalization/sync", route);
    backend.on("GET", "v1/personalization/legacy-dictionary", route);
    backend.on("POST", "v1/personalization/legacy-dictionary/import", route);
}

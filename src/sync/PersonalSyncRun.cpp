/*
 * Carries out one sync run, from checking the account to stamping the categories as synced. run
 * compares the owner, device and key with what the backend reports, then works in rounds: prepare
 * the queues, push a batch, fold the answer, and repeat while work is left or the server has more.
 * Refused operations are set aside between rounds, and isolateBatch halves a batch to find them
 * when the server names none. Progress is kept in the repository, which is changed through
 * changeRepository, and decisions are taken from the state it returns. makeRequest checks the
 * session before and after a transfer, so an answer for an ended session is not applied.
 */
#include "sync/PersonalSyncRun.h"

#include "backend/Backend.h"
#include "base/Json.h"
#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalStorageLease.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QJsonArray>
#include <QPointer>
#include <QUuid>
#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

namespace PersonalSync {

namespace {

using namespace Qt::Literals::StringLiterals;

// Bounds one push and one import. It also bounds the depth of isolateBatch: the longest way from
// 80 to a single operation is 40, 20, 10, 5, 3, 2, 1.
constexpr int batchLimit = 80;
constexpr int roundLimit = 1000;
// A run stops after this many answers in a row whose pulled operations were all refused: a broken or hostile
// server would otherwise keep it going for all its rounds. The cursor has moved past them; the next run goes
// on from there.
constexpr int invalidPageLimit = 5;
constexpr double requestTimeoutSeconds = 20.0;

const QString accountPath = u"v1/personalization"_s;
const QString syncPath = u"v1/personalization/sync"_s;
const QString legacyPath = u"v1/personalization/legacy-dictionary"_s;
const QString importPath = u"v1/personalization/legacy-dictionary/import"_s;

std::mutex transportLock;
std::optional<Transport> installedTransport;

// What a request coroutine leaves behind; shared, since a cancelled wait returns before the coroutine ends.
struct Outcome {
    // Both fields empty means that the coroutine has not ended, which is how backendTransport
    // recognises a cancelled wait.
    std::optional<QJsonObject> answer;
    std::exception_ptr failure;
    QEventLoop* waiting = nullptr;
};

// The request and options are taken by value because the coroutine can outlive the call that
// started it.
QCoro::Task<void> sendThroughBackend(Request request, Backend::RequestOptions options,
                                     std::shared_ptr<Outcome> outcome) {
    try {
        // Built outside the co_await: g++ 12 mishandles temporaries inside a co_await operand.
        auto sending =
            Backend::request(request.path, request.method, request.body, request.token, std::move(options));
        outcome->answer = co_await std::move(sending);
    } catch (...) {
        // Stored rather than thrown because nothing awaits this task; backendTransport rethrows it
        // on the waiting side.
        outcome->failure = std::current_exception();
    }
    if (outcome->waiting) {
        outcome->waiting->quit();
    }
}

// Requests whose wait was cancelled go on until their transfer ends within its timeout. They are kept here
// until then, owned rather than left to dangle, and let go at a later cancellation once they have ended.
std::mutex abandonedLock;
std::vector<QCoro::Task<void>>& abandonedRequests() {
    static auto* requests = new std::vector<QCoro::Task<void>>(); // outlives every request on purpose
    return *requests;
}

void keepUntilEnded(QCoro::Task<void> sending) {
    std::lock_guard lock(abandonedLock);
    std::vector<QCoro::Task<void>>& kept = abandonedRequests();
    std::erase_if(kept, [](const QCoro::Task<void>& request) { return request.isReady(); });
    kept.push_back(std::move(sending));
}

// The backend client, waited for in an event loop of the calling thread (the worker's, or a test's). A
// cancellation ends the wait at once; the transfer itself ends on its own within its timeout.
QJsonObject backendTransport(const Request& request, const Cancellation& cancel) {
    Backend::RequestOptions options;
    options.timeoutSeconds = requestTimeoutSeconds;
    // A refused session is revoked by makeRequest first; the account binding signs out once the run failed.
    // Signing out here would end the session before the revocation could be written.
    options.signOutOnUnauthorized = false;
    if (request.epoch) {
        options.headers.append({"X-Velmora-Sync-Epoch", request.epoch->toUtf8()});
    }
    const auto outcome = std::make_shared<Outcome>();
    QEventLoop loop;
    outcome->waiting = &loop;
    QCoro::Task<void> sending = sendThroughBackend(request, std::move(options), outcome);
    // A coroutine that ended without suspending has already called quit() on a loop that was not
    // running, which has no effect. Entering exec() then would wait for a second quit() that does
    // not come.
    if (!sending.isReady()) {
        // Declared after the loop, so it is gone (and any call of it finished) before the loop is.
        const std::stop_callback stop(cancel, [&loop] { runOn(&loop, [&loop] { loop.quit(); }); });
        // A token stopped earlier runs the callback while it is being constructed, before the loop
        // is entered, so the wait is skipped here instead of relying on that quit.
        if (!cancel.stop_requested()) {
            loop.exec();
        }
    }
    // The coroutine reads this pointer when it ends, which after a cancellation can be after the
    // loop has gone out of scope.
    outcome->waiting = nullptr;
    if (!sending.isReady()) {
        keepUntilEnded(std::move(sending));
    }
    if (outcome->failure) {
        std::rethrow_exception(outcome->failure);
    }
    // Neither a failure nor an answer is there, so the wait ended before the request did. An
    // answer that arrived despite a stop is still returned; makeRequest then decides by the
    // session check.
    if (!outcome->answer) {
        throw PersonalCrypto::Failure::account(u"the sync was cancelled while a request was on its way"_s);
    }
    return *outcome->answer;
}

// Returns a copy so that the lock is not held during a request. A replacement installed meanwhile
// takes effect with the next one.
Transport transport() {
    std::lock_guard lock(transportLock);
    return installedTransport ? *installedTransport : Transport(backendTransport);
}

void refuseInExtension() {
    if (!PersonalStorage::isHostApp()) {
        throw PersonalCrypto::Failure::storage(u"personal sync belongs to the host application"_s);
    }
}

// The order decides the error: while storage is closed the caller gets Deferred, even if the
// session has ended too.
void checkStillOpen(const PersonalSyncSession& session, const Cancellation& cancel) {
    if (!PersonalStorageLifecycle::isOpen()) {
        throw PersonalStorageLifecycle::Deferred();
    }
    if (!sessionIsActive(session, cancel)) {
        throw PersonalCrypto::Failure::account(u"the sync session is no longer active"_s);
    }
}

QJsonArray categoryArray() {
    QJsonArray names;
    for (PersonalCategory category : PersonalCategories::all) {
        names.append(PersonalCategories::rawValue(category));
    }
    return names;
}

// A whole number inside the 64-bit range, else none.
std::optional<qint64> wholeNumber(const QJsonValue& value) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    // toInteger returns its default for a number that is not whole or does not fit, so two
    // different defaults expose that case: 2.5 gives 0 and 1, while a real 0 gives 0 twice and a
    // real 1 gives 1 twice.
    const qint64 a = value.toInteger(0);
    const qint64 b = value.toInteger(1);
    if (a != b) {
        return std::nullopt; // not whole, or out of range: each default came back
    }
    return a;
}

// Tests the shape and types only. Ranges, the form of the ids and the payload are left to the wire
// checks when the operation is applied.
std::optional<PersonalOperation> decodeOperation(const QJsonValue& element) {
    if (!element.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = element.toObject();
    const auto text = [&](const QString& key) -> std::optional<QString> {
        const QJsonValue value = object.value(key);
        return value.isString() ? std::optional(value.toString()) : std::nullopt;
    };
    const auto id = text(u"id"_s), category = text(u"category"_s), entity = text(u"entity"_s),
               kind = text(u"kind"_s), deviceId = text(u"deviceId"_s), payload = text(u"payload"_s);
    const auto generation = wholeNumber(object.value(u"generation"_s));
    const auto clock = wholeNumber(object.value(u"clock"_s));
    if (!id || !category || !entity || !kind || !deviceId || !payload || !generation || !clock) {
        return std::nullopt;
    }
    const auto parsedCategory = PersonalCategories::fromRaw(*category);
    // A category this program does not know ends up among the skipped elements, just like a
    // malformed one.
    if (!parsedCategory) {
        return std::nullopt;
    }
    std::optional<qint64> seq;
    // A missing or null `seq` is accepted as none, but one that is present and not a whole number
    // refuses the operation.
    if (object.contains(u"seq"_s) && !object.value(u"seq"_s).isNull()) {
        seq = wholeNumber(object.value(u"seq"_s));
        if (!seq) {
            return std::nullopt;
        }
    }
    return PersonalOperation{*id,    *parsedCategory, *entity,  *kind, *generation,
                             *clock, *deviceId,       *payload, seq};
}

// An element without a string "id" is passed over, and a value that is not an array gives an empty
// set. The operation concerned then counts as unconfirmed and is not removed from its queue.
QSet<QString> acceptedIds(const QJsonObject& answer, const QString& key = u"accepted"_s) {
    QSet<QString> ids;
    const QJsonValue accepted = answer.value(key);
    if (!accepted.isArray()) {
        return ids;
    }
    for (const QJsonValue& element : accepted.toArray()) {
        const QJsonValue id = element.toObject().value(u"id"_s);
        if (id.isString()) {
            ids.insert(id.toString());
        }
    }
    return ids;
}

QJsonArray wireArray(const QList<PersonalOperation>& operations) {
    QJsonArray array;
    for (const PersonalOperation& operation : operations) {
        array.append(wireObject(operation));
    }
    return array;
}

// Keeps only ids that were sent in this batch, so an answer listing other ids cannot take those
// operations out of `pending`.
QSet<QString> confirmedOf(const QList<PersonalOperation>& batch, const QSet<QString>& accepted) {
    QSet<QString> confirmed;
    for (const PersonalOperation& operation : batch) {
        if (accepted.contains(operation.id)) {
            confirmed.insert(operation.id);
        }
    }
    return confirmed;
}

bool anyEnabled(const PersonalSyncState& state) {
    return std::any_of(state.policy.begin(), state.policy.end(), [](bool on) { return on; });
}

// A template because `pending` and `dirty` hold different operation types. A category missing from
// the policy counts as off.
template <typename Operations>
bool anyOfEnabledCategory(const PersonalSyncState& state, const Operations& operations) {
    return std::any_of(operations.begin(), operations.end(), [&](const auto& operation) {
        return state.policy.value(PersonalCategories::rawValue(operation.category), false);
    });
}

QString newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

// The operation of the batch that an "invalid_operation" or "operation_conflict" names by "operationId";
// none for other refusals and for an id that was not sent.
const PersonalOperation* namedRefusal(const PersonalSyncFailure& failure,
                                      const QList<PersonalOperation>& batch) {
    const QString& code = failure.serverCode();
    if (code != u"invalid_operation" && code != u"operation_conflict") {
        return nullptr;
    }
    const QJsonValue id = failure.details().value(u"operationId"_s);
    if (!id.isString()) {
        return nullptr;
    }
    const auto found = std::find_if(batch.begin(), batch.end(), [&](const PersonalOperation& operation) {
        return operation.id == id.toString();
    });
    // Points into `batch`, so the batch has to outlive the pointer and stay unchanged while it is
    // used.
    return found == batch.end() ? nullptr : &*found;
}

} // namespace

// Passing none brings back backendTransport.
void setTransport(std::optional<Transport> replacement) {
    std::lock_guard lock(transportLock);
    installedTransport = std::move(replacement);
}

QJsonObject wireObject(const PersonalOperation& operation) {
    QJsonObject object{{u"id"_s, operation.id},
                       {u"category"_s, PersonalCategories::rawValue(operation.category)},
                       {u"entity"_s, operation.entity},
                       {u"kind"_s, operation.kind},
                       {u"generation"_s, operation.generation},
                       {u"clock"_s, operation.clock},
                       {u"deviceId"_s, operation.deviceId},
                       {u"payload"_s, operation.payload}};
    if (operation.seq) {
        object.insert(u"seq"_s, *operation.seq);
    }
    return object;
}

// A missing "operations" means nothing was sent, whereas a value of another type throws. A bad
// element does not stop the others; it raises `skipped`, which is added to and not reset, so the
// caller starts it at 0.
QList<PersonalOperation> decodeOperations(const QJsonObject& answer, int& skipped) {
    QList<PersonalOperation> operations;
    const QJsonValue value = answer.value(u"operations"_s);
    if (value.isUndefined()) {
        return operations;
    }
    if (!value.isArray()) {
        throw Json::DecodeError("\"operations\" is not an array", Json::DecodeError::Kind::TypeMismatch);
    }
    const QJsonArray array = value.toArray();
    operations.reserve(array.size());
    for (const QJsonValue& element : array) {
        if (auto operation = decodeOperation(element)) {
            operations.append(std::move(*operation));
        } else {
            ++skipped;
        }
    }
    return operations;
}

// Letters, marks and decimal digits of any script stay as they are, and everything else is escaped
// byte by byte from its UTF-8 form: "a-b=" becomes "a%2Db%3D". The walk goes by code point,
// because half of a surrogate pair has no category or UTF-8 form of its own.
QString encodeLegacyCursor(const QString& cursor) {
    QString encoded;
    encoded.reserve(cursor.size());
    for (const char32_t code : cursor.toUcs4()) {
        const QChar::Category category = QChar::category(code);
        // The range tests rely on the order of QChar::Category, in which the three kinds of marks
        // and the five kinds of letters each lie side by side.
        const bool letterMarkDigit =
            (category >= QChar::Mark_NonSpacing && category <= QChar::Mark_Enclosing) ||
            (category >= QChar::Letter_Uppercase && category <= QChar::Letter_Other) ||
            category == QChar::Number_DecimalDigit;
        if (letterMarkDigit) {
            encoded += QString::fromUcs4(&code, 1);
            continue;
        }
        const QByteArray bytes = QString::fromUcs4(&code, 1).toUtf8();
        for (const char byte : bytes) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed. The
            // padding keeps two digits, so a line feed becomes "%0A" and not "%A".
            encoded += u'%' + QString::number(quint8(byte), 16).toUpper().rightJustified(2, u'0');
        }
    }
    return encoded;
}

// The single way to the backend for run, the isolation and the migration. It throws the server's
// refusal as it came, unless the session or storage closed in the meantime; that error then takes
// its place.
QJsonObject makeRequest(const QString& path, const QByteArray& method, const std::optional<QJsonObject>& body,
                        const PersonalSyncSession& session, const Cancellation& cancel) {
    refuseInExtension();
    checkStillOpen(session, cancel);
    Request request{path, method, body, session.token,
                    PersonalKeychain::string(u"sync-epoch."_s + session.owner)};
    // An exact comparison, so pushes, isolation batches and the pull after an import carry the
    // category list, while account and legacy requests do not.
    if (path == syncPath) {
        QJsonObject withCategories = body.value_or(QJsonObject());
        withCategories.insert(u"supportedCategories"_s, categoryArray());
        request.body = std::move(withCategories);
    }
    QJsonObject answer;
    try {
        answer = transport()(request, cancel);
    } catch (const PersonalSyncFailure& failure) {
        // Comes before the look at the status: a session that has already ended is not revoked
        // again, and its own error is reported.
        checkStillOpen(session, cancel);
        // The session is revoked before the failure travels on. Observers are told here because
        // run posts its notification only when it succeeds.
        if (failure.status() == 401) {
            PersonalStorage::withLearningLock(session.owner, [&] { revokeSession(session, cancel); });
            NotificationCenter::instance().post(Notifications::personalSyncChanged);
        }
        throw;
    }
    // The session can end while the transfer is on its way; its answer is then dropped before a
    // caller can apply it.
    checkStillOpen(session, cancel);
    return answer;
}

// Sends the batch and, if it is refused for its content, splits it until the refused operations
// stand alone and the others have gone through. A refused batch of 5 is retried as 2 and 3. The
// batch must not be empty: a refused empty one would split into itself without end. The result
// counts the operations set aside from the batch.
IsolationCounts isolateBatch(const QList<PersonalOperation>& batch, const std::optional<QString>& cursor,
                             const QByteArray& key, const QString& keyId, const PersonalSyncSession& session,
                             const RepositoryChange& change, const Cancellation& cancel) {
    QJsonObject body{
        {u"deviceId"_s, session.deviceID}, {u"keyId"_s, keyId}, {u"operations"_s, wireArray(batch)}};
    if (cursor) {
        body.insert(u"cursor"_s, *cursor);
    }
    try {
        const QJsonObject answer = makeRequest(syncPath, "POST", body, session, cancel);
        int skipped = 0;
        const QList<PersonalOperation> pulled = decodeOperations(answer, skipped);
        // This kind takes the confirmed ids out of `pending` but adopts neither the answer's
        // cursor nor its policy, so the remaining parts can go out with the cursor the round
        // started from.
        PulledAnswer context{PullKind::Isolation, confirmedOf(batch, acceptedIds(answer)), cursor, 0, answer};
        PullCounts counts;
        change([&](PersonalSyncState& state) { counts = applyPulled(state, pulled, key, session, context); });
        logIsolation(u"pulled"_s, skipped + counts.quarantined, 0);
        // Pulled operations that failed are logged above and left out of the result, since run
        // reads the result as the number removed from its own batch.
        return {};
    } catch (const PersonalSyncFailure& failure) {
        // Any other refusal ends the splitting. Parts accepted before it stay applied, because
        // each was a repository change of its own.
        if (!isQuarantinable(failure.serverCode(), failure.details())) {
            throw;
        }
        if (batch.size() == 1) {
            change([&](PersonalSyncState& state) {
                isolateOperation(state, batch.first(), failure, key, session);
            });
            return {1, 0};
        }
        // The first half is sent and stored before the second, so the parts still go out in the
        // clock order of the batch.
        const qsizetype half = batch.size() / 2;
        const IsolationCounts first =
            isolateBatch(batch.first(half), cursor, key, keyId, session, change, cancel);
        const IsolationCounts second =
            isolateBatch(batch.sliced(half), cursor, key, keyId, session, change, cancel);
        return {first.quarantined + second.quarantined, 0};
    }
}

namespace {

void applyLegacyPage(PersonalSyncState& state, const std::optional<QString>& sentCursor,
                     const QJsonObject& page, const PersonalSyncSession& session, const QByteArray& key,
                     const QString& snapshotId) {
    const std::optional<QString> storedCursor =
        state.legacyMigration ? state.legacyMigration->cursor : std::optional<QString>();
    // The page was requested without holding the lock, so it is applied only if the stored
    // migration is still where the request started: same cursor, not complete and nothing waiting
    // for import. For the first page both cursors are none.
    if (sentCursor != storedCursor ||
        (state.legacyMigration &&
         (state.legacyMigration->complete || !state.legacyMigration->operations.isEmpty()))) {
        return; // another writer moved on meanwhile
    }
    QList<PersonalOperation> operations;
    const QJsonValue entries = page.value(u"entries"_s);
    const QString deviceId = PersonalStorage::deviceID();
    ClockSequence clock(session.owner);
    for (const QJsonValue& element : entries.toArray()) {
        const QJsonObject entry = element.toObject();
        // Elements that are not objects and entries in another state are passed over without
        // failing the page.
        if (entry.isEmpty() || !entry.value(u"state"_s).isString() ||
            entry.value(u"state"_s).toString() != u"pending") {
            continue;
        }
        const QJsonValue text = entry.value(u"text"_s);
        const QJsonValue entity = entry.value(u"entity"_s);
        // The entity has to be the one derived from the word itself, otherwise the text would be
        // filed under another word's record. A mismatch throws before `legacyMigration` is
        // assigned, so no part of the page is taken over.
        if (!text.isString() || !entity.isString() ||
            entity.toString() !=
                PersonalStorage::entityID(PersonalCategory::Words, u"word\t"_s + text.toString())) {
            throw PersonalCrypto::Failure::payload(u"a legacy entry does not match its word"_s);
        }
        qint64 updated = 0;
        if (const QJsonValue value = entry.value(u"updated"_s); value.isDouble()) {
            const double number = value.toDouble();
            // The bounds are -2^63 and 2^63, outside of which the cast to qint64 would be
            // undefined; such values leave 0. A fraction is cut: 12.7 is not whole, so toInteger
            // returns its default, 12.
            if (std::isfinite(number) && number > -9223372036854775808.0 && number < 9223372036854775808.0) {
                updated = value.toInteger(qint64(number));
            }
        }
        const QJsonValue autoValue = entry.value(u"auto"_s);
        const bool deleted = entry.value(u"deleted"_s).toBool(false);
        const PersonalLocalOperation local{
            newUuid(),
            PersonalCategory::Words,
            entity.toString(),
            deleted ? u"delete"_s : u"set"_s,
            0,
            clock.next(),
            deviceId,
            {{u"type"_s, PersonalValue::string(u"word"_s)},
             {u"text"_s, PersonalValue::string(text.toString())},
             {u"auto"_s, PersonalValue::boolean(autoValue.isBool() && autoValue.toBool())},
             {u"id"_s, PersonalValue::string(newUuid())},
             {u"updated"_s, PersonalValue::number(updated)}}};
        // Sealed at once and kept with the migration instead of in `dirty`, because these
        // operations go to the import path and not into an ordinary push.
        operations.append(sealOperation(local, key));
    }
    clock.finish();
    const QJsonValue cursor = page.value(u"cursor"_s);
    // Stored even when the page had no pending entries, since the cursor is what leads to the next
    // page. Without a cursor and with `hasMore` false, the migration ends once these operations
    // are imported.
    state.legacyMigration = PersonalLegacyMigration{
        snapshotId, cursor.isString() ? std::optional(cursor.toString()) : std::nullopt,
        page.value(u"hasMore"_s).toBool(false), std::move(operations),
        page.value(u"complete"_s).toBool(false)};
}

void acknowledgeImport(PersonalSyncState& state, const QString& snapshotId, const QSet<QString>& sent,
                       const QJsonObject& answer) {
    // The batch was read before the request. If another snapshot has replaced it since, this
    // answer says nothing about the operations stored now.
    if (!state.legacyMigration || state.legacyMigration->snapshotId != snapshotId) {
        throw PersonalCrypto::Failure::payload(
            u"the legacy migration changed before its import was acknowledged"_s);
    }
    state.legacyMigration->operations.removeIf(
        [&](const PersonalOperation& operation) { return sent.contains(operation.id); });
    state.legacyMigration->complete = answer.value(u"complete"_s).toBool(false);
    // The next round then asks without a cursor, and run takes the cleared cursor as the sign that
    // an import took place.
    state.cursor.reset();
}

} // namespace

// Each pass looks at the stored migration and either returns, imports a waiting batch, or fetches
// a page and imports its first batch. Sealed operations and the page cursor are stored between the
// steps, so a migration that was interrupted goes on from there in a later run.
void migrateLegacyDictionary(const PersonalSyncSession& session, const QByteArray& key,
                             const Cancellation& cancel) {
    refuseInExtension();
    const QString id = keyId(key);
    const auto change = [&](const Change& body) {
        return changeRepository(session, body, cancel);
    };

    // Imports the first batch of the stored migration, acknowledges it and pulls what the server made of it.
    const auto importBatch = [&](const PersonalLegacyMigration& migration) {
        // A page that left 170 operations is imported over three passes, as 80, 80 and 10.
        const QList<PersonalOperation> batch =
            migration.operations.first(std::min<qsizetype>(batchLimit, migration.operations.size()));
        const QString snapshotId = migration.snapshotId;
        const QJsonObject answer = makeRequest(importPath, "POST",
                                               QJsonObject{{u"deviceId"_s, session.deviceID},
                                                           {u"keyId"_s, id},
                                                           {u"snapshotId"_s, snapshotId},
                                                           {u"operations"_s, wireArray(batch)}},
                                               session, cancel);
        // Comparing as QJsonValue also refuses an answer in which a field is missing or not a
        // string.
        if (answer.value(u"account"_s) != QJsonValue(session.owner) ||
            answer.value(u"snapshotId"_s) != QJsonValue(snapshotId)) {
            throw PersonalCrypto::Failure::account(u"the import answer is for another account or snapshot"_s);
        }
        // An operation the server skipped is settled just like an accepted one and need not be
        // sent again.
        const QSet<QString> acknowledged = acceptedIds(answer) + acceptedIds(answer, u"skipped"_s);
        QSet<QString> sent;
        for (const PersonalOperation& operation : batch) {
            sent.insert(operation.id);
            // One missing id throws before anything is acknowledged, so the whole batch stays
            // stored and is sent again later under the same ids.
            if (!acknowledged.contains(operation.id)) {
                throw PersonalCrypto::Failure::payload(u"the import did not acknowledge every operation"_s);
            }
        }
        refuseInExtension();
        change([&](PersonalSyncState& state) { acknowledgeImport(state, snapshotId, sent, answer); });
        const QJsonObject pull = makeRequest(
            syncPath, "POST",
            QJsonObject{{u"deviceId"_s, session.deviceID}, {u"keyId"_s, id}, {u"operations"_s, QJsonArray()}},
            session, cancel);
        int skipped = 0;
        const QList<PersonalOperation> pulled = decodeOperations(pull, skipped);
        refuseInExtension();
        PullCounts counts;
        change([&](PersonalSyncState& state) {
            counts = applyPulled(state, pulled, key, session, {PullKind::LegacyImport, {}, {}, 0, pull});
        });
        logIsolation(u"pulled"_s, skipped + counts.quarantined, 0);
    };

    // Passes no edit; the call serves to get the stored state.
    PersonalSyncState state = change({});
    for (int rereads = 0;; ++rereads) {
        if (rereads > 0) {
            // Bounds the loop at 999 rereads, so a server that keeps handing out pages leads to an
            // error and not to an endless run.
            if (rereads > 999) {
                throw PersonalCrypto::Failure::payload(u"the legacy migration did not finish"_s);
            }
            refuseInExtension();
            state = change({});
        }
        // Tested in each pass, because the pull after an import adopts the server's policy and can
        // switch the category off midway.
        if (!state.policy.value(u"words"_s, false)) {
            return;
        }
        const std::optional<PersonalLegacyMigration>& migration = state.legacyMigration;
        if (migration && migration->complete) {
            return;
        }
        if (migration && !migration->operations.isEmpty()) {
            // `migration` refers into `state`. importBatch changes the repository without
            // assigning `state`, so the reference holds during the call and the next pass rereads.
            importBatch(*migration);
            continue;
        }
        std::optional<QString> cursor;
        // A stored cursor leads to the next page, no migration at all to the first one, and a
        // migration with neither cursor nor `hasMore` is finished.
        if (migration && migration->cursor) {
            cursor = migration->cursor;
        } else if (migration && !migration->hasMore) {
            return;
        }
        const QString path = cursor ? legacyPath + u"?cursor="_s + encodeLegacyCursor(*cursor) : legacyPath;
        QJsonObject page;
        try {
            page = makeRequest(path, "GET", std::nullopt, session, cancel);
        } catch (const PersonalSyncFailure& failure) {
            if (failure.status() == 404) {
                return; // nothing to migrate; what was stored stays
            }
            throw;
        }
        if (page.value(u"account"_s) != QJsonValue(session.owner) ||
            !page.value(u"snapshotId"_s).isString()) {
            throw PersonalCrypto::Failure::account(u"the legacy page is for another account"_s);
        }
        refuseInExtension();
        const QString snapshotId = page.value(u"snapshotId"_s).toString();
        state =
            change([&](PersonalSyncState& s) { applyLegacyPage(s, cursor, page, session, key, snapshotId); });
        // Decided by the returned state and not by the page, since applyLegacyPage may have left
        // the page out in favour of another writer's progress.
        if (state.legacyMigration && state.legacyMigration->complete) {
            return;
        }
        if (state.legacyMigration && !state.legacyMigration->operations.isEmpty()) {
            importBatch(*state.legacyMigration);
        }
    }
}

// The owner and device are compared before the first repository change, so an answer about another
// account leaves the repository as it was. The result is the state after the last change; a
// failure at any step is thrown.
PersonalSyncState run(const PersonalSyncSession& session, const Cancellation& cancel) {
    refuseInExtension();
    const QJsonObject account = makeRequest(accountPath, "GET", std::nullopt, session, cancel);
    if (account.value(u"account"_s) != QJsonValue(session.owner)) {
        throw PersonalCrypto::Failure::account(u"the backend knows this session under another account"_s);
    }
    if (account.value(u"deviceId"_s) != QJsonValue(session.deviceID)) {
        throw PersonalCrypto::Failure::account(u"the backend knows this session under another device"_s);
    }
    PersonalSyncState state;
    // Also keeps `state` current when isolateBatch makes the change, so the next round sees what
    // was removed there.
    const auto change = [&](const Change& body) {
        state = changeRepository(session, body, cancel);
        return state;
    };
    refuseInExtension();
    change([&](PersonalSyncState& s) { policyChanged(account, s); });
    // Comes before the key is read: an account with all categories off finishes without needing a
    // sync key.
    if (!anyEnabled(state)) {
        return state;
    }

    // Unreadable (locked) throws Failure::storage inside secret(); only a certain absence is Failure::key.
    const std::optional<QString> stored = PersonalKeychain::secret(u"sync."_s + session.owner);
    if (!stored) {
        throw PersonalCrypto::Failure::key(u"no sync key for the account"_s);
    }
    const QByteArray key = PersonalCrypto::decodeHexKey(*stored);
    const QString id = keyId(key);
    // Compared only if the account names a key. Going on with a different one would push payloads
    // that holders of the account's key cannot open.
    if (const QJsonValue expected = account.value(u"keyId"_s);
        expected.isString() && expected.toString() != id) {
        throw PersonalCrypto::Failure::key(u"the sync key is not the account's"_s);
    }

    int round = 0;
    // Set after a generation or clock conflict. Rounds then send an empty batch until the server
    // reports nothing more, and pushing resumes after that.
    bool pullOnly = false;
    bool hadCursor = false;
    int invalidPages = 0;
    const auto nextRound = [&](bool flag) {
        // Rounds count from 0, so the round numbered 999 still runs and the attempt to start one
        // more throws.
        if (round + 1 == roundLimit) {
            throw PersonalCrypto::Failure::payload(u"the sync did not settle within its rounds"_s);
        }
        ++round;
        pullOnly = flag;
        refuseInExtension();
    };
    refuseInExtension();
    for (;;) {
        IsolationCounts prechecked;
        // Repeated in each round because `dirty` can gain operations in between, for example a
        // conflicting one that isolateOperation re-issued.
        change([&](PersonalSyncState& s) {
            prechecked = prepareRound(s, key, session.deviceID, session.owner);
        });
        logIsolation(u"precheck"_s, prechecked.quarantined, prechecked.rebound);

        QList<PersonalOperation> batch;
        if (!pullOnly) {
            for (const PersonalOperation& operation : std::as_const(state.pending)) {
                if (state.policy.value(PersonalCategories::rawValue(operation.category), false)) {
                    batch.append(operation);
                }
            }
            // Sorted before the cut, so the 80 with the lowest clocks go first: of 200 pending
            // operations, the other 120 wait for later rounds.
            std::sort(batch.begin(), batch.end(), [](const PersonalOperation& a, const PersonalOperation& b) {
                return a.clock != b.clock ? a.clock < b.clock : a.id < b.id;
            });
            if (batch.size() > batchLimit) {
                batch.resize(batchLimit);
            }
        }
        QJsonObject body{
            {u"deviceId"_s, session.deviceID}, {u"keyId"_s, id}, {u"operations"_s, wireArray(batch)}};
        // Copied before the request because the repository can change while it is on its way.
        // applyPulled adopts the new cursor only if the stored one has not moved from this.
        const std::optional<QString> sentCursor = state.cursor;
        const qint64 sentRevision = state.revision;
        if (sentCursor) {
            body.insert(u"cursor"_s, *sentCursor);
        }

        QJsonObject answer;
        try {
            answer = makeRequest(syncPath, "POST", body, session, cancel);
        } catch (const PersonalSyncFailure& failure) {
            const QString& code = failure.serverCode();
            if (code == u"cursor_policy_changed") {
                // The operations stay pending, so the next round sends them again, this time
                // without a cursor.
                change(clearCursor);
                nextRound(pullOnly);
                continue;
            }
            // Comes before the isolation: when the server names the operation, one change settles
            // it and no halving is needed.
            if (const PersonalOperation* named = namedRefusal(failure, batch)) {
                // Set aside like an isolated one: left where it is, it would head every later batch and
                // hold back everything behind it.
                const PersonalOperation refused = *named;
                change([&](PersonalSyncState& s) { isolateOperation(s, refused, failure, key, session); });
                logIsolation(u"rejected"_s, 1, 0);
                nextRound(pullOnly);
                continue;
            }
            if (isQuarantinable(code, failure.details()) && !batch.isEmpty()) {
                const IsolationCounts isolated =
                    isolateBatch(batch, sentCursor, key, id, session, change, cancel);
                // Nothing was set aside, so the parts went through on their own and the refusal
                // cannot be pinned on an operation. The original failure is passed on.
                if (isolated.quarantined + isolated.rebound <= 0) {
                    throw;
                }
                logIsolation(u"rejected"_s, isolated.quarantined, isolated.rebound);
                nextRound(pullOnly);
                continue;
            }
            // The named operation is set aside and the cursor cleared. The following rounds only
            // pull, so the local state catches up before anything more is pushed.
            if (code == u"generation_conflict" || code == u"clock_conflict") {
                const QJsonValue operationId = failure.details().value(u"operationId"_s);
                if (!operationId.isString()) {
                    throw;
                }
                change([&](PersonalSyncState& s) { quarantinePending(s, operationId.toString()); });
                nextRound(true);
                continue;
            }
            throw;
        }

        int skipped = 0;
        const QList<PersonalOperation> pulled = decodeOperations(answer, skipped);
        const PulledAnswer context{PullKind::Push, confirmedOf(batch, acceptedIds(answer)), sentCursor,
                                   sentRevision, answer};
        refuseInExtension();
        PullCounts counts;
        change([&](PersonalSyncState& s) { counts = applyPulled(s, pulled, key, session, context); });
        logIsolation(u"pulled"_s, skipped + counts.quarantined, 0);
        hadCursor = state.cursor.has_value();
        // Counts answers that brought operations of which none could be folded. Four such answers
        // followed by one with a single folded operation, or by an empty one, put the count back
        // to 0; five in a row end the run.
        invalidPages = counts.folded == 0 && skipped + counts.quarantined > 0 ? invalidPages + 1 : 0;
        if (invalidPages == invalidPageLimit) {
            throw PersonalCrypto::Failure::payload(u"the server keeps sending operations that are refused"_s);
        }

        const QJsonValue hasMore = answer.value(u"hasMore"_s);
        const bool more = hasMore.isBool() && hasMore.toBool();
        const bool keep = pullOnly && more;
        // Also goes on for operations that were added locally during the request. Those of
        // disabled categories are left out, since they are not pushed and would keep the loop
        // going up to its limit.
        if (more || anyOfEnabledCategory(state, state.pending) || anyOfEnabledCategory(state, state.dirty)) {
            nextRound(keep);
            continue;
        }
        if (state.policy.value(u"words"_s, false)) {
            migrateLegacyDictionary(session, key, cancel);
            // The migration changes the repository through its own calls, so `state` has to be
            // fetched again before the cursor is tested.
            change({});
            // A cursor that was there after the last push and is gone now was cleared by an
            // import. Another round then pulls without it and stores a new one.
            if (!state.cursor && hadCursor) {
                nextRound(keep);
                continue;
            }
        }
        break;
    }
    // Reached only when the loop ends normally. A failure throws past it and leaves the earlier
    // stamps in place.
    change(markSynced);
    NotificationCenter::instance().post(Notifications::personalSyncChanged);
    return state;
}

void startRun(SerialQueue& worker, const PersonalSyncSession& session, Cancellation cancel, QObject* context,
              std::function<void(RunResult)> done) {
    // The context may be gone by the time the run ends: its result is then dropped.
    worker.async(
        [session, cancel = std::move(cancel), context = QPointer<QObject>(context), done = std::move(done)] {
            RunResult result;
            try {
                result.state = run(session, cancel);
            } catch (...) {
                // Carried to `done` as part of the result, because an exception leaving the
                // worker's task would not reach whoever started the run.
                result.error = std::current_exception();
            }
            // Checked on the main thread, where the context is destroyed, so it cannot go between test and
            // call.
            runOn(QCoreApplication::instance(), [context, done, result = std::move(result)] {
                if (context) {
                    done(result);
                }
            });
        });
}

} // namespace PersonalSync

#pragma once

#include "sync/PersonalSyncChanges.h"
#include "sync/PersonalSyncSession.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <exception>
#include <functional>
#include <optional>

class QObject;
class SerialQueue;

// The personal sync engine: the requests of the personalization endpoints and the sync run over one owner's
// repository. Everything here is synchronous and blocking: the account binding runs it on a worker queue of
// its own, never on the main thread, and hands the result back by a queued call (startRun does both).
namespace PersonalSync {

// One personalization request as the transport sends it: the path without query, the method, the body as the
// engine built it, the bearer token and the value of "X-Velmora-Sync-Epoch" when the owner has one.
struct Request {
    QString path;
    QByteArray method;
    std::optional<QJsonObject> body;
    QString token;
    std::optional<QString> epoch;
};

// Sends one request and returns the JSON object of a 200 answer (empty when the body is not one); any other
// status throws PersonalSyncFailure, a failed transfer its transfer error. The default is the backend client
// (Backend::request: categories added, 20 s; a 401 is left to makeRequest and the account binding).
using Transport = std::function<QJsonObject(const Request& request, const Cancellation& cancel)>;
// Replaces the transport for the whole process (tests: an in-process stand-in); none restores the default.
void setTransport(std::optional<Transport> transport);

// The one request routine: refuses in an app extension (Failure::storage), while the personal storage is
// not active (PersonalStorageLifecycle::Deferred) and for a session that is not active (Failure::account),
// before sending and again when the answer arrives. A 401 revokes the session under the learning lock and
// posts "velmora.personalSyncChanged" before PersonalSyncFailure is thrown.
QJsonObject makeRequest(const QString& path, const QByteArray& method, const std::optional<QJsonObject>& body,
                        const PersonalSyncSession& session, const Cancellation& cancel = {});

// The legacy dictionary cursor as sent in "?cursor=": every character but a Unicode letter, mark or digit
// becomes "%" escapes of its UTF-8 bytes.
QString encodeLegacyCursor(const QString& cursor);

// One complete synchronisation of the session's owner: checks the account, adopts its policy, pushes the
// sealed operations in batches of at most 80, pulls, handles refusals (one that names an operation sets it
// aside and goes on), runs the legacy dictionary import and stamps what is in sync. Returns the state saved
// by its last repository change; posts "velmora.personalSyncChanged" once when it succeeds. Throws
// PersonalSyncFailure for refused requests, PersonalCrypto::Failure (account: session no longer active or
// cancelled; key: sync key missing or not the account's; payload: 1000 rounds, or five answers in a row whose
// pulled operations were all refused; storage), PersonalStorageLifecycle::Deferred and transfer errors.
PersonalSyncState run(const PersonalSyncSession& session, const Cancellation& cancel = {});

// Sends a refused batch again, splitting it in halves depth first until each refused operation stands alone
// and is isolated; accepted parts are applied as after a push. `change` runs a repository change for the run.
// Returns the operations isolated (rebound is always 0); throws every failure but a quarantinable refusal.
using RepositoryChange = std::function<PersonalSyncState(const Change& change)>;
IsolationCounts isolateBatch(const QList<PersonalOperation>& batch, const std::optional<QString>& cursor,
                             const QByteArray& key, const QString& keyId, const PersonalSyncSession& session,
                             const RepositoryChange& change, const Cancellation& cancel = {});

// Imports the account's legacy dictionary once, page by page, in batches of at most 80 sealed "words"
// operations, each followed by a pull; its progress stays in the repository. A 404 ends it quietly.
void migrateLegacyDictionary(const PersonalSyncSession& session, const QByteArray& key,
                             const Cancellation& cancel = {});

// The operations of an answer's "operations": none when it is missing; an element that does not decode as
// an operation is left out and counted in `skipped`. Throws Json::DecodeError when the value is not an array.
QList<PersonalOperation> decodeOperations(const QJsonObject& answer, int& skipped);
// The wire object of an operation ("seq" only when present).
QJsonObject wireObject(const PersonalOperation& operation);

// What a run started with startRun ended with: the state, or the error it threw.
struct RunResult {
    std::optional<PersonalSyncState> state;
    std::exception_ptr error;
};

// Runs `run` on `worker` and calls `done` on the main thread, unless the main-thread object `context` is gone
// by then.
void startRun(SerialQueue& worker, const PersonalSyncSession& session, Cancellation cancel, QObject* context,
              std::function<void(RunResult)> done);

} // namespace PersonalSync

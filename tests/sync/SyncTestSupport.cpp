#include "SyncTestSupport.h"

#include "base/Crypto.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

using namespace Qt::Literals::StringLiterals;

QString newId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

PersonalSync::Transport inProcessTransport(StandInPersonalization& server,
                                           std::function<void(const StandInBackend::Request&)> record) {
    // The server is held by reference and must outlive the transport; the callback is copied.
    // Cancellation is ignored, so a call runs to its end.
    return [&server, record](const PersonalSync::Request& sent, const PersonalSync::Cancellation&) {
        StandInBackend::Request request;
        request.method = sent.method;
        request.path = sent.path;
        // The path is split at the first question mark: "a/b?c=1" gives path "a/b" and query
        // "c=1". The path comparison below relies on this.
        if (const qsizetype question = sent.path.indexOf(u'?'); question >= 0) {
            request.path = sent.path.left(question);
            request.query = sent.path.mid(question + 1);
        }
        // Replaces whatever query was sent, so that the full read asks for this fixed list of
        // categories.
        if (request.path == u"v1/personalization" && sent.method == "GET") {
            request.query = u"supportedCategories=words,frequency,associations,corrections,expression,"
                            u"settings,learningHistory"_s;
        }
        request.headers.append({QByteArray("Authorization"), "Bearer " + sent.token.toUtf8()});
        if (sent.epoch) {
            request.headers.append({QByteArray("X-Velmora-Sync-Epoch"), sent.epoch->toUtf8()});
        }
        if (sent.body) {
            request.body = QJsonDocument(*sent.body).toJson(QJsonDocument::Compact);
            request.headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
        }
        if (record) {
            record(request);
        }
        const StandInBackend::Reply reply = server.handle(request);
        // A body that is not a JSON object becomes an empty object. With status 200 that is an
        // empty answer; otherwise the failure falls back to the code "network".
        const QJsonDocument document = QJsonDocument::fromJson(reply.body);
        const QJsonObject answer = document.isObject() ? document.object() : QJsonObject();
        if (reply.statusCode == 200) {
            return answer;
        }
        const QJsonValue code = answer.value(u"error"_s);
        throw PersonalSyncFailure(reply.statusCode, code.isString() ? code.toString() : u"network"_s, answer);
    };
}

SyncFixture::SyncFixture() {
    PersonalStorage::setActiveOwner(owner);
    session = PersonalSync::openSession(owner, token);
    key = Crypto::sha256("sync key of acct-1");
    PersonalKeychain::set(u"sync."_s + owner, PersonalStorage::hex(key));
    // The account carries the ID of the key just put in the keychain, and the token is tied to the
    // session's device, so the session and key have to exist first.
    server.addAccount(owner, {PersonalSync::keyId(key), 1, policy()});
    server.addToken(token, owner, session.deviceID);
    PersonalSync::setTransport(inProcessTransport(server, [this](const StandInBackend::Request& request) {
        std::lock_guard lock(m_lock);
        m_requests.append(request);
    }));
}

SyncFixture::~SyncFixture() {
    // The transport refers to this fixture and its server, so it goes before the members are
    // destroyed.
    PersonalSync::setTransport(std::nullopt);
    PersonalSync::setSystemLogSink(std::nullopt);
    PersonalStorage::injectProcessKind(std::nullopt);
}

QJsonObject SyncFixture::policy(bool on) {
    QJsonObject policy;
    for (PersonalCategory category : PersonalCategories::all) {
        policy.insert(PersonalCategories::rawValue(category), on);
    }
    return policy;
}

PersonalLocalOperation SyncFixture::local(const QString& text, qint64 clock,
                                          PersonalCategory category) const {
    // A clock of zero or less takes the owner's next clock. The operation ID is new on every call,
    // while the entity ID is derived from the category and text.
    return {newId(),
            category,
            PersonalStorage::entityID(category, u"word\t"_s + text),
            u"set"_s,
            0,
            clock > 0 ? clock : PersonalStorage::nextClock(0, owner),
            session.deviceID,
            {{u"text"_s, PersonalValue::string(text)}}};
}

void SyncFixture::queue(const PersonalLocalOperation& operation) const {
    PersonalInbox::append(operation, owner);
}

PersonalSyncState SyncFixture::state() const {
    // An empty change takes the same path as a real one, under the repository's lock function.
    return change({});
}

PersonalSyncState SyncFixture::change(const PersonalSync::Change& change) const {
    return PersonalSync::withRepository(owner, [&] { return PersonalSync::mutateRepository(owner, change); });
}

QList<StandInBackend::Request> SyncFixture::requests() const {
    std::lock_guard lock(m_lock);
    // A list of its own: the transport appends to the fixture's list on the run's thread (see
    // StandInBackend::requests).
    return QList<StandInBackend::Request>(m_requests.cbegin(), m_requests.cend());
}

QList<StandInBackend::Request> SyncFixture::pushes() const {
    QList<StandInBackend::Request> found;
    // Works on the snapshot from requests(), so the mutex is free again while filtering. The path
    // matches exactly because the transport has already cut off the query.
    for (const auto& request : requests()) {
        if (request.path == u"v1/personalization/sync") {
            found.append(request);
        }
    }
    return found;
}

void SyncFixture::clearRequests() {
    std::lock_guard lock(m_lock);
    m_requests.clear();
}

QStringList sentIds(const StandInBackend::Request& request) {
    QStringList ids;
    // A body without "operations" gives an empty list; an operation without an ID still adds an
    // empty string, so positions match.
    for (const QJsonValue& operation : request.json().value(u"operations"_s).toArray()) {
        ids.append(operation.toObject().value(u"id"_s).toString());
    }
    return ids;
}

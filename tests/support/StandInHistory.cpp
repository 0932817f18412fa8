/*
 * Answers history pushes, pulls and recent queries from lists of envelopes held in memory. The
 * constructor registers the two routes on the given backend. Their handlers run on the server's
 * thread while tests call stored(), store() and the setters from their own, so each of them locks
 * the mutex in State first. Pushed envelopes and those given to store() go through the same put(),
 * so one conflict rule covers both.
 */
#include "support/StandInHistory.h"

#include "support/StandInBackend.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonValue>
#include <mutex>

using namespace Qt::Literals::StringLiterals;

struct StandInHistory::State {
    mutable std::mutex mutex;
    int pageSize = 100;
    bool indexed = true;
    bool endless = false;
    // account + "\n" + keyId -> envelopes in the order first received
    QHash<QString, QList<QJsonObject>> envelopes;

    // The separator keeps pairs apart: without it, token "ab" with keyId "c" would share a list
    // with token "a" and keyId "bc".
    static QString bucket(const QString& token, const QString& keyId) { return token + u'\n' + keyId; }

    // Strictly newer: with equal "updated" and "version" it returns false, so in put() the
    // incoming envelope replaces the stored one.
    static bool newer(const QJsonObject& a, const QJsonObject& b) {
        const qint64 au = a.value(u"updated"_s).toInteger();
        const qint64 bu = b.value(u"updated"_s).toInteger();
        if (au != bu) {
            return au > bu;
        }
        return a.value(u"version"_s).toString() > b.value(u"version"_s).toString();
    }

    // Stores one envelope; the stored one when it beats the incoming one.
    std::optional<QJsonObject> put(QList<QJsonObject>& list, const QJsonObject& envelope) {
        // Ids match without regard to case. If the stored envelope has updated 5 and version "b",
        // an incoming 5 and "a" loses and the stored one is returned; an incoming 6 replaces it
        // and nothing is returned.
        const QString id = envelope.value(u"id"_s).toString().toLower();
        for (QJsonObject& existing : list) {
            if (existing.value(u"id"_s).toString().toLower() == id) {
                if (newer(existing, envelope)) {
                    return existing;
                }
                // Replacing in place keeps the first-received order, which the pull offsets count
                // on.
                existing = envelope;
                return std::nullopt;
            }
        }
        list.append(envelope);
        return std::nullopt;
    }
};

namespace {

QString bearer(const StandInBackend::Request& request) {
    const QByteArray header = request.header("Authorization");
    return header.startsWith("Bearer ") ? QString::fromUtf8(header.mid(7)) : QString();
}

} // namespace

StandInHistory::StandInHistory(StandInBackend& backend, int pageSize)
    : m_state(std::make_shared<State>()) {
    m_state->pageSize = pageSize;
    // The handlers hold their own reference to the state, so the routes keep working after this
    // object is destroyed.
    backend.on("POST", u"v1/history", [state = m_state](const StandInBackend::Request& request) {
        const QJsonObject body = request.json();
        const QJsonValue keyId = body.value(u"keyId"_s);
        const QJsonValue entries = body.value(u"entries"_s);
        if (!keyId.isString() || !entries.isArray()) {
            return StandInBackend::Reply::json(QJsonObject{{u"error"_s, u"bad_request"_s}}, 400);
        }
        std::lock_guard lock(state->mutex);
        QList<QJsonObject>& list = state->envelopes[State::bucket(bearer(request), keyId.toString())];
        const QJsonArray pushed = entries.toArray();
        QJsonArray answer;
        // An empty "entries" array is what marks a pull; a missing one was refused above.
        if (!pushed.isEmpty()) {
            for (const QJsonValue& envelope : pushed) {
                if (const auto winner = state->put(list, envelope.toObject())) {
                    answer.append(*winner);
                }
            }
            return StandInBackend::Reply::json(QJsonObject{{u"entries"_s, answer}});
        }
        // The cursor is a list offset written as decimal text; a missing or unreadable one becomes
        // 0, the first page.
        const qsizetype offset = body.value(u"cursor"_s).toString().toLongLong();
        for (qsizetype i = offset; i < list.size() && i < offset + state->pageSize; ++i) {
            answer.append(list[i]);
        }
        QJsonObject page{{u"entries"_s, answer}};
        // With 250 envelopes and a page size of 100, the pages carry "100", "200" and then no
        // cursor.
        const qsizetype next = offset + state->pageSize;
        if (state->endless || next < list.size()) {
            // In endless mode the cursor repeats the offset just read, so the client gets the same
            // page again.
            page.insert(u"cursor"_s, QString::number(state->endless ? offset : next));
        }
        return StandInBackend::Reply::json(page);
    });
    backend.on("POST", u"v1/history/recent", [state = m_state](const StandInBackend::Request& request) {
        const QJsonObject body = request.json();
        std::lock_guard lock(state->mutex);
        const QList<QJsonObject> list =
            state->envelopes.value(State::bucket(bearer(request), body.value(u"keyId"_s).toString()));
        const qsizetype limit = body.value(u"limit"_s).toInteger();
        QJsonArray answer;
        // Takes the tail in first-received order: 5 envelopes and a limit of 2 give indexes 3 and
        // 4. A limit above the size gives the whole list, a missing one gives nothing.
        for (qsizetype i = std::max<qsizetype>(0, list.size() - limit); i < list.size(); ++i) {
            answer.append(list[i]);
        }
        return StandInBackend::Reply::json(
            QJsonObject{{u"indexed"_s, state->indexed}, {u"entries"_s, answer}});
    });
}

StandInHistory::~StandInHistory() = default;

QList<QJsonObject> StandInHistory::stored(const QString& token, const QString& keyId) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->envelopes.value(State::bucket(token, keyId));
}

void StandInHistory::store(const QString& token, const QString& keyId, const QList<QJsonObject>& envelopes) {
    std::lock_guard lock(m_state->mutex);
    QList<QJsonObject>& list = m_state->envelopes[State::bucket(token, keyId)];
    for (const QJsonObject& envelope : envelopes) {
        m_state->put(list, envelope);
    }
}

void StandInHistory::setRecentIndexed(bool indexed) {
    std::lock_guard lock(m_state->mutex);
    m_state->indexed = indexed;
}

void StandInHistory::setEndlessCursor(bool endless) {
    std::lock_guard lock(m_state->mutex);
    m_state->endless = endless;
}

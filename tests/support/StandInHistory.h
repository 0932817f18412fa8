#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <memory>

class StandInBackend;

// The history routes of the backend on a stand-in: POST "v1/history" (a push stores the envelopes it is sent
// per account, the bearer token, and keyId, keeping the newer of two by "updated" then "version", and answers
// with the stored ones that beat what was pushed; a pull answers pages of stored envelopes with a "cursor"
// while more follow) and POST "v1/history/recent" (the latest envelopes, with "indexed"). It keeps envelopes
// as it got them and never needs an entry's text.
class StandInHistory {
public:
    explicit StandInHistory(StandInBackend& backend, int pageSize = 100);
    ~StandInHistory();

    // What the stand-in holds for an account and keyId, in the order first received.
    QList<QJsonObject> stored(const QString& token, const QString& keyId) const;
    // Adds envelopes as if another device had pushed them.
    void store(const QString& token, const QString& keyId, const QList<QJsonObject>& envelopes);
    void setRecentIndexed(bool indexed);
    // Every pull page then carries a cursor, so the scan never ends.
    void setEndlessCursor(bool endless);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

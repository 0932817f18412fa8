#pragma once

#include <QByteArray>
#include <QString>
#include <mutex>
#include <optional>

// The server's switches of the clean-up pipeline, as the last health answer set them: the recovery protocol
// every clean-up request announces ("1" or "2"), whether a speculative clean-up is allowed, and whether short
// texts may be cleaned locally. One per process; every read and write holds its lock. Nothing is persisted.
class CleanupRecoveryProtocolState {
public:
    static CleanupRecoveryProtocolState& shared();

    QString selected() const;   // "1" until a health answer says otherwise
    bool speculativeOn() const; // false until then
    bool shortLocalOn() const;  // true until then

    // Applies a health answer (no body and status 0 after a transport failure): speculation and protocol "2"
    // only with a 200 answer that has the boolean true for them; the local switch changes only with a 200
    // answer whose body is a JSON object. Each of the three steps locks on its own.
    void update(const std::optional<QByteArray>& body, int status);

private:
    CleanupRecoveryProtocolState() = default;

    mutable std::mutex m_lock;
    QString m_selected = QStringLiteral("1");
    bool m_speculativeOn = false;
    bool m_shortLocalOn = true;
};

#pragma once

#include <QCoreApplication>
#include <QJsonValue>
#include <QString>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "base/SerialQueue.h"

// What the account personalization's files share: item names, the session read, messages, numbers from
// outside and the hop to its queue. Not for other components.
namespace AccountSteps {

inline const QString local = QStringLiteral("local");

// Personalization keychain items.
inline const QString activeOwnerItem = QStringLiteral("active-owner");
inline const QString bindingTokenItem = QStringLiteral("personal-binding-token");
inline const QString syncSessionItem = QStringLiteral("personal-sync-session");
inline const QString typingClaimItem = QStringLiteral("typing-claim-request");
inline const QString legacyOwnerItem = QStringLiteral("cloud-legacy-owner");
inline QString syncKeyItem(const QString& owner) {
    return QStringLiteral("sync.") + owner;
}
inline QString epochItem(const QString& owner) {
    return QStringLiteral("sync-epoch.") + owner;
}
inline QString serverEnabledItem(const QString& owner) {
    return QStringLiteral("server-enabled.") + owner;
}
inline QString cloudSyncItem(const QString& owner) {
    return QStringLiteral("cloud-sync.") + owner;
}
inline QString historySyncItem(const QString& owner) {
    return QStringLiteral("history-sync.") + owner;
}

// The session as far as the keychain can tell: `known` is false while it cannot answer (locked, refused,
// no Secret Service), when "no token" would not mean signed out.
struct Session {
    bool known = true;
    std::optional<QString> token;
};
Session readSession();

// The account key of a session: "personalAccountID" ("local" when missing) while a token exists, else
// "local".
QString accountKey(const std::optional<QString>& token);

// A number from outside as a 64-bit integer: only a JSON number that is finite, whole and in range.
std::optional<qint64> integerOf(const QJsonValue& value);

// Messages, in the interface language.
QString openFailedMessage();
QString upgradeMessage();
QString signInFirstMessage();
QString cloudOnMessage();
QString cloudOffMessage();
QString waitingMessage();
QString syncedMessage();
// Synced, but the run set aside changes made on this device: they will not reach the other devices.
QString syncedWithoutSomeMessage();
QString syncOffMessage();
QString syncPausedMessage();
QString cloudNotUpdatedMessage();
QString clearedMessage();
QString notClearedMessage();

// `co_await OnQueue<T>{queue, work}` in a main-thread coroutine: runs `work` on the queue and resumes on the
// main thread with its value or its failure. Await a named object (g++ 12).
template <typename T>
struct OnQueue {
    SerialQueue& queue;
    std::function<T()> work;
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        queue.async([state = state, work = work, handle] {
            try {
                state->value.emplace(work());
            } catch (...) {
                state->error = std::current_exception();
            }
            // Resumed through the application object, which outlives every store.
            runOn(QCoreApplication::instance(), [handle] { handle.resume(); });
        });
    }
    T await_resume() {
        if (state->error) {
            std::rethrow_exception(state->error);
        }
        return std::move(*state->value);
    }
};

} // namespace AccountSteps

/*
 * Runs at most one clean-up per history entry at a time, as a coroutine on the main thread. start
 * copies the entry, remembers who is asking, marks the id as running and suspends in the injected
 * clean-up. On resuming it compares owner and session with the remembered ones and looks the entry
 * up again before writing. The set of running ids is the shared state, and setRunning signals its
 * real changes.
 */
#include "history/HistoryReclean.h"

#include "base/ThreadCheck.h"
#include "cleanup/BackendCleanup.h"
#include "core/AuthKeychain.h"
#include "core/CurrentOwnerKey.h"
#include "history/HistoryStore.h"

#include <QCoroTask>
#include <QJsonObject>

HistoryReclean& HistoryReclean::shared() {
    // Never deleted, so no destructor runs during program exit.
    static auto* instance = new HistoryReclean(HistoryStore::shared());
    return *instance;
}

HistoryReclean::HistoryReclean(HistoryStore& store, Cleanup cleanup, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_cleanup(cleanup ? std::move(cleanup) : Cleanup(&HistoryReclean::backendCleanup)) {}

QString HistoryReclean::currentOwner() {
    return currentOwnerKey();
}

std::optional<QString> HistoryReclean::sessionToken() {
    return AuthKeychain::string(QStringLiteral("session"));
}

QCoro::Task<QString> HistoryReclean::backendCleanup(QString text) {
    // No time budget: the timeout follows the text's length and the answer always comes from the server.
    // Built outside the co_await: g++ 12 mishandles temporaries inside a co_await operand.
    QCoro::Task<QString> cleanup =
        BackendCleanup::requestCleanup(std::move(text), QJsonObject(), BackendCleanup::CleanupOptions{});
    co_return co_await cleanup;
}

void HistoryReclean::setRunning(const QUuid& id, bool running) {
    // Computed before the set changes; a repeated call emits nothing.
    const bool changed = running ? !m_running.contains(id) : m_running.contains(id);
    if (running) {
        m_running.insert(id);
    } else {
        m_running.remove(id);
    }
    if (changed) {
        Q_EMIT runningChanged();
    }
}

QCoro::Task<bool> HistoryReclean::start(QUuid id) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (m_running.contains(id)) {
        co_return false;
    }
    // Returns a copy, because the store's list may change while start is suspended.
    const auto find = [&]() -> std::optional<HistoryEntry> {
        for (const HistoryEntry& entry : m_store.entries()) {
            if (entry.id == id) {
                return entry;
            }
        }
        return std::nullopt;
    };
    const std::optional<HistoryEntry> entry = find();
    if (!entry) {
        co_return false;
    }
    // Taken before the first suspension; read later, they could already be those of another
    // account.
    const QString owner = currentOwner();
    const std::optional<QString> token = sessionToken();
    setRunning(id, true);

    std::optional<QString> cleaned;
    try {
        cleaned = co_await m_cleanup(entry->raw);
    } catch (...) {
        cleaned.reset();
    }
    // Whatever came back belongs to the account and session that asked, or to nobody.
    if (currentOwner() != owner || sessionToken() != token || !cleaned || !find() ||
        cleaned->trimmed().isEmpty()) {
        // The id must leave the set on this path too, or start would refuse the entry from then
        // on.
        setRunning(id, false);
        co_return false;
    }
    m_store.updateTexts(id, owner, entry->raw, *cleaned, std::nullopt);
    setRunning(id, false);
    co_return true;
}

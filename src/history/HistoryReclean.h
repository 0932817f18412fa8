#pragma once

#include <QCoro/QCoroFwd>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

class HistoryStore;

// Cleans a stored entry's raw text up again through the backend and, when a usable text comes back for the
// same account and session, replaces the entry's clean text and clears its failure stage. Publishes the ids
// in flight so the history page can show progress and refuse a second start. Main thread.
class HistoryReclean : public QObject {
    Q_OBJECT

public:
    // The backend clean-up of a text without context, time budget or local answer. Throws on failure.
    using Cleanup = std::function<QCoro::Task<QString>(QString text)>;

    // Over the shared history store and the backend's clean-up; made on first use.
    static HistoryReclean& shared();
    explicit HistoryReclean(HistoryStore& store, Cleanup cleanup = {}, QObject* parent = nullptr);

    const QSet<QUuid>& running() const { return m_running; }

    // True when the entry's clean text was replaced; false in every other case.
    QCoro::Task<bool> start(QUuid id);

    // The owner key now ("local" unless signed in).
    static QString currentOwner();
    // The keychain's "session" item now.
    static std::optional<QString> sessionToken();
    // The backend's clean-up with an empty context, the current language variants, no time budget.
    static QCoro::Task<QString> backendCleanup(QString text);

Q_SIGNALS:
    void runningChanged();

private:
    void setRunning(const QUuid& id, bool running);

    HistoryStore& m_store;
    Cleanup m_cleanup;
    QSet<QUuid> m_running;
};

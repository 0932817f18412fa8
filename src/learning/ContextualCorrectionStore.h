#pragma once

#include "learning/ContextualCorrections.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class SerialQueue;

// Contextual corrections learned, per account, from the correction events saved for it (the sealed file
// "contextual-corrections-v1"). The account projection says which owner is current and which texts were
// deleted or are protected (`configure`); history deletions, dictionary edits and session changes drop what
// was learned (`reload`). Each load reads the saved events, drops those that may no longer be used, learns,
// builds the index, saves the kept events back and installs the index; all of it on the queue
// "velmora.contextual-corrections". The fields sit behind a leaf lock that is never held across that work, so
// `reload` is cheap enough for the backend's session hook.
class ContextualCorrectionStore {
public:
    // The persisted form.
    struct Saved {
        QList<ContextualCorrectionEvent> events; // oldest first
        QString deletionStamp;
        std::optional<QString> permissionRevision;

        QByteArray encoded() const;
        // Every member of every event required; throws Json::DecodeError.
        static Saved decode(const QByteArray& json);
    };

    inline static const QString fileName = QStringLiteral("contextual-corrections-v1");
    inline static const QString blocklistFileName = QStringLiteral("auto-discovery-blocked");
    inline static const QString permissionRevisionKey =
        QStringLiteral("contextualCorrectionPermissionRevision");

    static ContextualCorrectionStore& shared();
    // The application uses shared(); tests make their own.
    ContextualCorrectionStore();
    ~ContextualCorrectionStore();

    // The projection's inputs; starts one load unless one is running or installed for equal inputs.
    void configure(const QString& owner, const QString& deletionStamp, const QSet<QString>& blocked,
                   const QSet<QString>& protectedTexts);
    // Drops what was learned; with `clear`, the owner's saved events are emptied as well (on the store's
    // queue): history deletions and dictionary removals pass true, a session change false. Never loads:
    // the next configure does.
    void reload(bool clear);
    // One load on the queue; with an event, that event is recorded first.
    void record(const QString& owner, qint64 epoch, const QString& deletionStamp, qint64 indexRevision,
                const std::optional<ContextualCorrectionEvent>& event);

    qint64 epoch() const;
    bool isLoading() const;
    std::optional<ContextualCorrectionIndex> index() const;

    // For tests: the store's queue and how many loads reached their learning.
    SerialQueue& io() const { return *m_io; }
    int loadsRun() const { return m_loadsRun.load(); }

private:
    void failed(const QString& owner, qint64 epoch);

    std::unique_ptr<SerialQueue> m_io;
    mutable std::mutex m_lock;
    qint64 m_epoch = 0;
    qint64 m_indexRevision = 0;
    QString m_owner;
    QString m_deletionStamp;
    QSet<QString> m_blocked;
    QSet<QString> m_protected;
    bool m_loading = false;
    std::optional<ContextualCorrectionIndex> m_index;
    std::atomic<int> m_loadsRun{0};
};

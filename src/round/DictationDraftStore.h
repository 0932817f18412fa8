#pragma once

#include <QObject>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

class AppState;
class HistoryStore;
class SerialQueue;

// The text of the round in progress, one JSON file per owner, so a crash, a quit or a failed delivery never
// loses what the user said. Owner-only (0600 in a 0700 folder), following the history settings: nothing goes
// to disk while history saving is off, and drafts older than the retention go. An unreadable file is never
// overwritten or deleted here; it blocks new rounds until history saving is turned off. Main thread only.
//
// A write reaches the disk in two steps, so the main thread never waits for the disk: before it returns, the
// newest text is in "<file>.pending" (a temporary renamed into place, not synced), which survives the
// process being killed; the drafts queue then replaces the file itself atomically (a temporary, fsync,
// rename, fsync of the folder), which survives a power loss, and removes the pending file once the two agree.
// A read takes the pending file when it is whole, else the file. A power loss can only cost the pending
// file, never the last synced draft.
class DictationDraftStore : public QObject {
    Q_OBJECT

public:
    struct Draft {
        std::optional<QUuid> id;
        QString raw;
        std::optional<QString> clean;
        std::optional<QString> app;
        qint64 date = 0; // ms since 1970

        bool operator==(const Draft&) const = default;
        bool hasText() const { return !raw.isEmpty() || (clean && !clean->isEmpty()); }

        // Compact JSON, the date as seconds since 2001-01-01 UTC.
        QByteArray encoded() const;
        // Empty when the bytes are not a draft (a missing or mistyped "raw" or "date", a bad id).
        static std::optional<Draft> decode(const QByteArray& json);
    };

    static constexpr qint64 throttleMs = 1000;
    static constexpr qint64 fileLimit = qint64(16) << 20;

    // "Velmora/DictationDrafts" in the application's data folder.
    static QString defaultFolder();

    explicit DictationDraftStore(AppState& settings, std::optional<QString> root = std::nullopt,
                                 QObject* parent = nullptr);
    ~DictationDraftStore() override;

    std::optional<Draft> restore();
    // A new draft for the round `id` (a new id when none is given).
    bool begin(const std::optional<QString>& app, std::optional<QUuid> id = std::nullopt);
    bool update(const QString& raw, bool throttled);
    bool finish(const QString& raw, const QString& clean);
    bool discard();
    bool deleteFile(const QString& owner);
    QString fileURL(const QString& owner) const;
    QString pendingFileURL(const QString& owner) const;
    // What a start after a crash would find on disk for `owner`: the pending text when whole, else the
    // file's.
    std::optional<Draft> readStored(const QString& owner);
    bool write();
    void purgeExpired(const QString& owner, int days);
    static QString ownerID();
    // Waits until every write made so far is synced to disk (the store's destruction waits too).
    static void waitUntilSynced();
    // The queue that syncs drafts to disk ("velmora.drafts").
    static SerialQueue& diskQueue();
    // Moves the owner's file that cannot be read out of the way, under a name of its own beside it, so rounds
    // can start again while the user's text stays on disk. Nothing when it is readable, missing or cannot
    // be moved; the new path otherwise, with lastError the set-aside code.
    std::optional<QString> setAsideUnreadable(const QString& owner);

    // Codes beside the failures of the operations: the unreadable file was set aside; the last write failed
    // for want of space.
    static inline const QString setAsideCode = QStringLiteral("draft_set_aside");
    static inline const QString diskFullCode = QStringLiteral("draft_disk_full");

    const std::optional<Draft>& current() const { return m_current; }
    const std::optional<QString>& lastError() const { return m_lastError; }
    const QString& root() const { return m_root; }

private:
    enum class Read { missing, unreadable, ok };
    Read readFile(const QString& owner, Draft& draft);
    static Read readOne(const QString& file, Draft& draft);
    bool isExpired(const Draft& draft, int days) const;
    bool sessionOwnerCurrent() const;
    void forget();

    AppState& m_settings;
    QString m_root;
    std::optional<Draft> m_current;
    std::optional<QString> m_sessionOwner;
    std::optional<QString> m_lastError;
    std::optional<qint64> m_lastPersist; // uptime ms; none is the distant past
    bool m_wrote = false;                // a sync of this store's may still be queued
};

// Before a round starts: a leftover draft with text becomes a history entry, and its file goes once history
// reports the entry stored. `done` (main thread) says whether the round may start: not while an unreadable
// draft or one that could not be stored stays.
void recoverDictationDraft(DictationDraftStore& drafts, HistoryStore& history,
                           std::function<void(bool mayStart)> done);

// Registers with history what its spool recovery needs of the round: the pass over leftover spools and the
// current owner's draft.
void installRoundRecoveryHooks(AppState& settings);

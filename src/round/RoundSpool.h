#pragma once

#include "history/HistoryLocalCipher.h"

#include <QByteArray>
#include <QString>
#include <QUuid>
#include <memory>
#include <optional>

class HistoryDatabase;
class HistoryStore;
class SerialQueue;

// The audio of the round in progress, kept on disk and sealed while the user speaks, so a crash or a forced
// quit does not lose the recording. The file is a run of independently sealed records (a 4-byte big-endian
// length, then a history envelope of the kind "round-spool"), so a file cut off mid-record still yields every
// record before the cut. The file stays under an exclusive flock while open, which keeps the recovery pass of
// this or another process away from it.
//
// Appends come from the audio thread and only queue the bytes; all file work runs on the spool's own serial
// queue "velmora.round-spool".
class RoundSpool {
public:
    static constexpr qsizetype recordBytes = 32'000; // 1 s of audio gathers into one record
    static inline const QString kind = QStringLiteral("round-spool");
    static inline const QString extension = QStringLiteral("spool");

    // Creates the folder, opens and locks the file; nothing when any step fails.
    static std::unique_ptr<RoundSpool> create(const QString& folder, const QUuid& id,
                                              const HistoryLocalCipher& cipher);
    // The spool of a new round of the store's current owner; nothing when history cannot take one.
    static std::unique_ptr<RoundSpool> open(const HistoryStore& store, const QUuid& id);
    // Closes the descriptor (releasing the lock) without writing what is still gathering: the file stays as
    // a leftover for recovery.
    ~RoundSpool();
    RoundSpool(const RoundSpool&) = delete;
    RoundSpool& operator=(const RoundSpool&) = delete;

    const QUuid& id() const { return m_id; }
    const QString& url() const { return m_url; }
    SerialQueue& queue() { return *m_queue; }

    // Any thread; returns at once.
    void append(const QByteArray& pcm);
    // On the spool's queue: closes the spool, writing what gathered as a last record unless `discard`, in
    // which case the file goes. After a close that kept the file, a discard removes it; any other later call
    // does nothing.
    void finish(bool discard);
    // From any other thread: runs finish on the queue behind every append made before and waits for it.
    void finishAndWait(bool discard);
    // From any other thread, once the audio has stopped: seals what gathered as a record, behind every append
    // made before, and has the file reach the disk. The spool stays open.
    void flushAndWait();

    // What a spool file holds.
    struct Decoded {
        QByteArray pcm;
        int records = 0;        // records that opened
        int damaged = 0;        // records skipped because they did not open
        qint64 unreadBytes = 0; // a cut-off tail (or a length no record can have) left unread
    };
    // Every record that opens, in order; damaged records are skipped (past a damaged length field, reading
    // goes on at the next envelope's magic), a cut-off tail ends the read. Never throws.
    static Decoded readRecords(const QString& file, const QUuid& id, const HistoryLocalCipher& cipher);
    // Each unlocked leftover "<uuid>.spool" in the folder goes to HistoryStore::recoverSpooledRound, except a
    // file of which nothing could be read, which stays; returns how many files went at once. Runs on the
    // history store's queue.
    static int recoverAll(const QString& folder, const HistoryLocalCipher& cipher, HistoryStore& store,
                          const std::shared_ptr<HistoryDatabase>& database);
    // 50 ms for every 800-sample window whose RMS is above 0.01.
    static qint64 voicedMilliseconds(const QByteArray& pcm);

private:
    RoundSpool(const QUuid& id, const QString& url, const HistoryLocalCipher& cipher, int fd);
    void writeRecord();

    QUuid m_id;
    QString m_url;
    HistoryLocalCipher m_cipher;
    std::unique_ptr<SerialQueue> m_queue;
    // Only touched on the queue.
    int m_fd = -1;
    QByteArray m_pending;
    bool m_closed = false;
    bool m_removed = false;
};

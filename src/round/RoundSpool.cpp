/*
 * Keeps a round's audio on disk as sealed records while it is recorded, and turns files left
 * behind into history entries. Appended bytes gather on the spool's queue until there is enough
 * for a record; closing writes the rest or deletes the file. Reading and recovery share one
 * decoder, which steps over damage and counts what it could not use. The file lock separates the
 * two sides: recovery passes over a file that a live spool still holds.
 */
#include "round/RoundSpool.h"

#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "history/HistoryEntry.h"
#include "history/HistoryStore.h"
#include "speech/VoicedAudio.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A spool holds at most the 300 s round cap (9.6 MB of audio); anything far beyond is not read whole.
constexpr qint64 readLimit = qint64(64) << 20;

// Reads up to `limit` bytes straight into one buffer sized from the file.
QByteArray readAtMost(int fd, qint64 expected, qint64 limit) {
    // One byte more than the expected size lets the end of the file show without growing the
    // buffer. For a 100-byte file the buffer has 101 bytes: the first read can fill 100, the next
    // asks for one more and gets 0.
    QByteArray data(std::min(std::max<qint64>(expected, 0) + 1, limit), Qt::Uninitialized);
    qsizetype filled = 0;
    for (;;) {
        // The file turned out longer than expected. The buffer must grow before the next read,
        // since a read of zero bytes returns 0 and would pass for the end of the file.
        if (filled == data.size()) {
            if (data.size() >= limit) {
                break;
            }
            data.resize(std::min<qint64>(data.size() * 2, limit));
        }
        const ssize_t n = ::read(fd, data.data() + filled, size_t(data.size() - filled));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A read error ends the loop like the end of the file does; the bytes read so far are
        // kept.
        if (n <= 0) {
            break;
        }
        filled += n;
    }
    data.truncate(filled);
    return data;
}

// The start of the first record (its length field, four bytes before the envelope's magic) whose envelope
// begins at or after `from`; -1 when there is none.
qsizetype nextRecordStart(const QByteArray& bytes, qsizetype from) {
    // Searching from index 4 at the earliest leaves room for the length field, so a found start is
    // never negative and -1 stays unambiguous.
    const qsizetype magic = bytes.indexOf(HistoryLocalCipher::magic, std::max<qsizetype>(from, 4));
    return magic < 0 ? -1 : magic - 4;
}

// Walks the file from record to record. With envelopes of 40 and 60 bytes the offset goes from 0
// to 44 to 108. `fileSize` may exceed the bytes given when the read limit cut them; the difference
// then counts as unread.
RoundSpool::Decoded decode(const QByteArray& bytes, qint64 fileSize, const QUuid& id,
                           const HistoryLocalCipher& cipher) {
    RoundSpool::Decoded decoded;
    decoded.pcm.reserve(bytes.size());
    const QString envelopeId = HistoryIds::lower(id);
    const qsizetype size = bytes.size();
    // Tries one envelope without copying it. A failure to open arrives as an exception and becomes
    // false, before anything was added to the audio or the count.
    const auto open = [&](qsizetype at, qsizetype length) {
        try {
            decoded.pcm.append(cipher.open(QByteArray::fromRawData(bytes.constData() + at, length),
                                           RoundSpool::kind, envelopeId));
            ++decoded.records;
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    // The size is compared first because slicing beyond the end is not allowed.
    const auto startsRecord = [&](qsizetype at) {
        return size - at >= 4 + HistoryLocalCipher::magic.size() &&
               QByteArrayView(bytes).sliced(at + 4, HistoryLocalCipher::magic.size()) ==
                   HistoryLocalCipher::magic;
    };
    qsizetype offset = 0;
    while (size - offset >= 4) {
        const quint32 length = qFromBigEndian<quint32>(bytes.constData() + offset);
        // A length of zero or one that runs past the end cannot frame a record. With 100 bytes
        // left, the largest length accepted is 96.
        const bool framed = length > 0 && qint64(length) <= size - offset - 4;
        if (framed && open(offset + 4, length)) {
            offset += 4 + qsizetype(length);
            continue;
        }
        // The record does not open. When its length leads to the end or to another record, that is where the
        // next one starts; otherwise the length itself is damaged, and the next envelope's magic tells.
        qsizetype next = -1;
        if (framed &&
            (offset + 4 + qsizetype(length) == size || startsRecord(offset + 4 + qsizetype(length)))) {
            next = offset + 4 + qsizetype(length);
        } else {
            // This record's own envelope begins at offset + 4, so the search from offset + 5
            // passes over its magic and finds a later one. If the next record starts at 64 and
            // this one at 0, the 60 bytes from 4 up to 64 are tried as its envelope.
            next = nextRecordStart(bytes, offset + 5);
            // An envelope behind a damaged length still opens when it runs up to the next record or the end.
            if (open(offset + 4, (next < 0 ? size : next) - offset - 4)) {
                offset = next < 0 ? size : next;
                continue;
            }
        }
        if (next < 0) {
            break; // a cut-off tail: nothing after it can be framed
        }
        // Also reached by a complete last record that does not open: it counts as damaged, and no
        // unread bytes remain. A record cut short counts as unread bytes instead.
        ++decoded.damaged;
        offset = next;
    }
    // If the last usable record ends at 900 in a file of 1000 bytes, 100 are reported as unread.
    decoded.unreadBytes = fileSize - offset;
    return decoded;
}

} // namespace

RoundSpool::RoundSpool(const QUuid& id, const QString& url, const HistoryLocalCipher& cipher, int fd)
    : m_id(id)
    , m_url(url)
    , m_cipher(cipher)
    , m_queue(std::make_unique<SerialQueue>(QStringLiteral("velmora.round-spool")))
    , m_fd(fd) {}

// Queued appends hold a plain `this`, so the destructor first waits behind them and then stops the
// queue. Only after that may the descriptor be touched from this thread. It is -1 when finish
// already closed it.
RoundSpool::~RoundSpool() {
    m_queue->sync([this] {
        m_closed = true;
        m_pending.clear();
    });
    m_queue->stop();
    if (m_fd >= 0) {
        ::close(m_fd); // releases the lock; the file stays as a leftover
    }
}

std::unique_ptr<RoundSpool> RoundSpool::create(const QString& folder, const QUuid& id,
                                               const HistoryLocalCipher& cipher) {
    if (!QDir().mkpath(folder)) {
        return nullptr;
    }
    HistoryLocalCipher::protectItem(folder, true);
    const QString url = folder + QLatin1Char('/') + HistoryIds::lower(id) + QLatin1Char('.') + extension;
    // O_APPEND without O_EXCL means an existing file of the same id is continued, not truncated.
    // O_CLOEXEC matters for the lock too: a child process that inherited the descriptor would keep
    // the flock alive after this process closed its own.
    const int fd = ::open(QFile::encodeName(url).constData(),
                          O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    // Does not wait for the lock, so the start of a round cannot hang on another holder.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<RoundSpool>(new RoundSpool(id, url, cipher, fd));
}

std::unique_ptr<RoundSpool> RoundSpool::open(const HistoryStore& store, const QUuid& id) {
    const std::optional<HistoryStore::SpoolTarget> target = store.spoolTarget();
    if (!target) {
        return nullptr;
    }
    return create(target->folder, id, target->cipher);
}

// The closed check belongs inside the queued block, because a chunk may be queued behind a finish
// that has not run yet.
void RoundSpool::append(const QByteArray& pcm) {
    m_queue->async([this, pcm] {
        if (m_closed || m_fd < 0) {
            return;
        }
        m_pending.append(pcm);
        // Everything gathered goes into one record, so its size follows the chunks: with chunks of
        // 5,000 bytes the seventh triggers a record of 35,000.
        if (m_pending.size() >= recordBytes) {
            writeRecord();
        }
    });
}

void RoundSpool::writeRecord() {
    VELMORA_ASSERT_ON_QUEUE(*m_queue);
    if (m_fd < 0 || m_pending.isEmpty()) {
        return;
    }
    QByteArray pcm;
    // The buffer is emptied before sealing, so a failure drops this stretch once instead of
    // carrying it along and growing with each append.
    pcm.swap(m_pending);
    QByteArray envelope;
    try {
        envelope = m_cipher.seal(pcm, kind, HistoryIds::lower(m_id));
    } catch (const std::exception&) {
        return; // that stretch of audio is lost; the round goes on
    }
    // The length counts the envelope only, not its own four bytes; decode adds them when it steps
    // on.
    QByteArray record(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(envelope.size()), record.data());
    record.append(envelope);
    const char* data = record.constData();
    qsizetype left = record.size();
    // write may take fewer bytes than asked, so the rest is sent until the record is complete.
    while (left > 0) {
        const ssize_t n = ::write(m_fd, data, size_t(left));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A failure here can leave part of a record in the file. Later records still go behind
            // it, and decode looks for them by their magic.
            return;
        }
        data += n;
        left -= n;
    }
}

void RoundSpool::flushAndWait() {
    m_queue->sync([this] {
        if (m_closed || m_fd < 0) {
            return;
        }
        // What has gathered may be far below recordBytes; it becomes a shorter record of its own.
        writeRecord();
        ::fdatasync(m_fd);
    });
}

void RoundSpool::finish(bool discard) {
    VELMORA_ASSERT_ON_QUEUE(*m_queue);
    if (m_closed) {
        if (discard && !m_removed) {
            m_removed = true;
            QFile::remove(m_url);
        }
        return;
    }
    // Turns away appends still waiting on the queue. writeRecord does not look at this flag, so
    // the last record below is still written.
    m_closed = true;
    if (discard) {
        m_pending.clear();
    } else {
        writeRecord();
    }
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
        // Keeps the destructor from closing a descriptor number that the system may have given to
        // another file by then.
        m_fd = -1;
    }
    if (discard) {
        m_removed = true;
        QFile::remove(m_url);
    }
}

void RoundSpool::finishAndWait(bool discard) {
    m_queue->sync([this, discard] { finish(discard); });
}

// Takes no lock, so it can also read a spool still being written. A file that cannot be opened
// gives the same empty result as an empty one.
RoundSpool::Decoded RoundSpool::readRecords(const QString& file, const QUuid& id,
                                            const HistoryLocalCipher& cipher) {
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    struct stat info {};
    const qint64 size = ::fstat(fd, &info) == 0 ? qint64(info.st_size) : 0;
    const QByteArray bytes = readAtMost(fd, size, readLimit);
    ::close(fd);
    // The file can grow between fstat and the read; the larger number keeps unreadBytes from going
    // negative.
    return decode(bytes, std::max(size, qint64(bytes.size())), id, cipher);
}

int RoundSpool::recoverAll(const QString& folder, const HistoryLocalCipher& cipher, HistoryStore& store,
                           const std::shared_ptr<HistoryDatabase>& database) {
    QDir dir(folder);
    if (!dir.exists() || !dir.isReadable()) {
        return 0;
    }
    int removed = 0;
    // The names are listed before the loop, so removing files on the way does not disturb it.
    for (const QString& name :
         dir.entryList({QStringLiteral("*.") + extension}, QDir::Files | QDir::Hidden, QDir::Name)) {
        // The name without ".spool" has to be a UUID. The same id is needed to open the records,
        // since each was sealed with it.
        const std::optional<QUuid> id = HistoryIds::parse(name.chopped(extension.size() + 1));
        if (!id) {
            continue;
        }
        const QString path = dir.filePath(name);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd); // a round still records into it, here or in another process
            continue;
        }
        const QByteArray bytes = readAtMost(fd, qint64(info.st_size), readLimit);
        const Decoded decoded =
            decode(bytes, std::max(qint64(info.st_size), qint64(bytes.size())), *id, cipher);
        if (decoded.damaged > 0 || decoded.unreadBytes > 0) {
            SupportDiagnostics::log(QStringLiteral("spool_damaged"),
                                    {{QStringLiteral("records_kept"), decoded.records},
                                     {QStringLiteral("records_damaged"), decoded.damaged},
                                     {QStringLiteral("unread_bytes"), decoded.unreadBytes}});
        }
        // Bytes exist but no record opens (a key that changed, a damaged first record and a cut, say): the
        // file is kept, never judged as empty.
        const bool unreadable = decoded.records == 0 && (decoded.damaged > 0 || decoded.unreadBytes > 0);
        // An empty file is not unreadable: it is handed over with no audio. A file of three stray
        // bytes has unread bytes and no record, so it stays. When recoverSpooledRound returns
        // false, the file stays as well.
        if (!unreadable && HistoryStore::recoverSpooledRound(*id, decoded.pcm, store, database)) {
            // Removed while the lock is still held, so another recovery pass cannot lock the same
            // file between its handover and its removal.
            QFile::remove(path);
            ++removed;
        }
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    return removed;
}

qint64 RoundSpool::voicedMilliseconds(const QByteArray& pcm) {
    return VoicedAudio::voicedMilliseconds(pcm, 0);
}

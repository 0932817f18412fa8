// The sealed recordings of history entries: WAV wrapping, writing with a read-back check, the migration of
// plain recordings and the sweep of recordings no entry needs any more.
#include "history/HistoryStore.h"

#include "base/AtomicFile.h"
#include "base/Clock.h"
#include "base/Paths.h"
#include "base/PosixError.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "history/HistoryFailure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Passed to the cipher together with the entry's lowercase id on every seal and open here, so both
// sides have to use the same pair.
const QString audioKind = QStringLiteral("audio");
// A round is capped at 300 s (9.6 MB of PCM); anything far larger is not one of our recordings.
constexpr qint64 recordingFileLimit = qint64(64) << 20;
constexpr qint64 sevenDaysMs = 604'800'000;

// Reads a whole recording into a buffer of the file's own size (one byte more, to notice a file that grew).
QByteArray readRecording(const QString& path) {
    // Every failure in here becomes a PosixError with its errno, which isDamage later reads to
    // tell a damaged file from a disk problem.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw PosixError(errno, QStringLiteral("read recording"));
    }
    // The error code comes in by value, so close() cannot overwrite errno before it is thrown.
    const auto fail = [fd](int error) {
        ::close(fd);
        throw PosixError(error, QStringLiteral("read recording"));
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        fail(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        fail(EISDIR);
    }
    // Checked before the buffer is allocated, so a huge file costs no memory. EFBIG is the one
    // errno that isDamage counts as damage.
    if (info.st_size > recordingFileLimit) {
        fail(EFBIG);
    }
    QByteArray data(qsizetype(info.st_size) + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    // A read may deliver less than asked, so this runs until end of file or a full buffer. For a
    // 1000-byte file the buffer holds 1001: normally 1000 bytes arrive and the next read returns
    // 0. If byte 1001 arrives too, the file grew and the check below rejects it. A file that
    // shrank simply comes back shorter.
    while (filled < data.size()) {
        const ssize_t n = ::read(fd, data.data() + filled, size_t(data.size() - filled));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail(errno);
        }
        if (n == 0) {
            break;
        }
        filled += n;
    }
    if (filled > info.st_size) {
        fail(EIO); // written to while read
    }
    ::close(fd);
    data.truncate(filled);
    return data;
}

// Whether a failure to read or open a recording speaks of its bytes (damaged, cut, not ours) rather than of
// the disk or the key.
bool isDamage(const std::exception& error) {
    if (dynamic_cast<const HistoryLocalCipher::AuthenticationFailure*>(&error)) {
        return true;
    }
    if (const auto* failure = dynamic_cast<const HistoryLocalCipher::Failure*>(&error)) {
        // Other kinds of cipher failure do not speak of the bytes, so migrateAudio passes them on
        // instead of moving the file aside.
        return failure->kind() == HistoryLocalCipher::Failure::Kind::invalidEnvelope;
    }
    if (const auto* posix = dynamic_cast<const PosixError*>(&error)) {
        return posix->code() == EFBIG;
    }
    return false;
}

QFileInfoList listFiles(const QString& path) {
    QDir folder(path);
    // QDir gives an empty list for a folder it cannot read, which callers would take for "no
    // recordings"; throwing keeps the two apart. The list is a snapshot, so files written while a
    // caller walks it do not turn up in that walk.
    if (!folder.exists() || !folder.isReadable()) {
        throw PosixError(folder.exists() ? EACCES : ENOENT, QStringLiteral("list recordings"));
    }
    return folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Called before anything is written or listed in the owner's folder; listFiles would throw ENOENT
// on a missing one.
void ensureAudioFolder(const QString& folder) {
    if (!Paths::ensurePrivateFolder(folder)) {
        throw PosixError(errno, QStringLiteral("audio folder"));
    }
    HistoryLocalCipher::protectItem(folder, true);
}

// Writes the low byte first whatever the host's byte order, as WAV requires: 16000 (0x3E80)
// becomes 80 3E 00 00.
void appendLe32(QByteArray& out, quint32 value) {
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void appendLe16(QByteArray& out, quint16 value) {
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

} // namespace

QSet<QUuid> HistoryStore::keptRecordingIDs(const QList<RecordingRecord>& records, bool saveHistory, int limit,
                                           qint64 nowMs) {
    QSet<QUuid> kept;
    if (saveHistory) {
        // Relies on the records being newest first. The limit counts entries, not recordings: with
        // 200, the entries at 0 to 199 are kept whether or not they have audio.
        for (qsizetype i = 0; i < records.size() && i < limit; ++i) {
            kept.insert(records[i].id);
        }
        return kept;
    }
    for (const RecordingRecord& record : records) {
        // With history saving off, a recording is kept only so that a failed round can be tried
        // again. Exactly seven days old still counts, and a date ahead of the clock gives a
        // negative age and is kept too.
        if (HistoryFailureStages::isRetryable(record.failure) && nowMs - record.date <= sevenDaysMs) {
            kept.insert(record.id);
        }
    }
    return kept;
}

QByteArray HistoryStore::wavFileData(const QByteArray& pcm) {
    const auto count = quint32(pcm.size());
    QByteArray wav;
    wav.reserve(44 + pcm.size());
    wav.append("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, so it is 44 + count - 8. One second of audio
    // is 32000 bytes of PCM, giving 32036 here and a file of 32044 bytes.
    appendLe32(wav, count + 36);
    wav.append("WAVEfmt ", 8);
    // The format chunk: 16 bytes long, PCM (1), one channel, 16000 samples a second, 32000 bytes a
    // second (16000 × 2), 2 bytes per frame, 16 bits per sample. These must change together if the
    // recording format ever does.
    appendLe32(wav, 16);
    appendLe16(wav, 1);
    appendLe16(wav, 1);
    appendLe32(wav, 16000);
    appendLe32(wav, 32000);
    appendLe16(wav, 2);
    appendLe16(wav, 16);
    wav.append("data", 4);
    appendLe32(wav, count);
    wav.append(pcm);
    return wav;
}

void HistoryStore::writeAudio(const QByteArray& wav, const QUuid& id, const QString& folder,
                              const HistoryLocalCipher& cipher) {
    ensureAudioFolder(folder);
    // The file name carries the uppercase id while the cipher gets the lowercase one; hasAudio and
    // audioData build the same spellings, so neither can change alone.
    const QString file = folder + QLatin1Char('/') + HistoryIds::upper(id) + QStringLiteral(".vlha");
    const QByteArray sealed = cipher.seal(wav, audioKind, HistoryIds::lower(id));
    if (!AtomicFile::write(file, sealed, 0600)) {
        throw PosixError(errno, QStringLiteral("write recording"));
    }
    HistoryLocalCipher::protectItem(file, false);
    // Returning normally means the file on disk opens to exactly the same WAV. migrateAudio
    // depends on this, as it deletes the plain original right afterwards.
    if (cipher.open(readRecording(file), audioKind, HistoryIds::lower(id)) != wav) {
        throw HistoryFailure::key(QStringLiteral("recording read back differs"));
    }
}

bool HistoryStore::hasAudioArchives(const QString& folder) {
    // A missing folder means no archives, but one that exists and cannot be read throws from
    // listFiles rather than answering false.
    if (!QFileInfo::exists(folder)) {
        return false;
    }
    const QFileInfoList files = listFiles(folder);
    return std::any_of(files.cbegin(), files.cend(),
                       [](const QFileInfo& file) { return file.suffix() == QStringLiteral("vlha"); });
}

void HistoryStore::migrateAudio(const QString& folder, const QString& legacyFolder,
                                const QString& legacyOwnerFile, const QString& owner,
                                const HistoryLocalCipher& cipher, bool keyProven) {
    ensureAudioFolder(folder);
    QStringList sources{folder};
    if (QFileInfo(legacyFolder).isDir()) {
        // The old folder and its files are protected whoever they belong to; only the marker below
        // decides whether they are also migrated.
        HistoryLocalCipher::protectItem(legacyFolder, true);
        for (const QFileInfo& item : listFiles(legacyFolder)) {
            HistoryLocalCipher::protectItem(item.filePath(), false);
        }
        // The old folder joins in only when the marker's whole text equals the owner, with no
        // trimming. A missing, oversized or different marker leaves its recordings where they are.
        QFile marker(legacyOwnerFile);
        if (marker.open(QIODevice::ReadOnly) && marker.size() <= 4096 &&
            QString::fromUtf8(marker.readAll()) == owner) {
            sources.append(legacyFolder);
        }
    }
    // Damage is only collected in this pass, because a later file may still prove the key. If the
    // first recording fails and the second opens, the first is moved aside; if none opens and the
    // key was not proven before, nothing is moved.
    QStringList damaged;
    std::exception_ptr firstDamage;
    bool opened = keyProven;
    for (const QString& source : sources) {
        for (const QFileInfo& item : listFiles(source)) {
            HistoryLocalCipher::protectItem(item.filePath(), false);
            const std::optional<QUuid> id = HistoryIds::parse(item.completeBaseName());
            if (!id) {
                continue;
            }
            if (item.suffix() == QStringLiteral("vlha")) {
                try {
                    cipher.open(readRecording(item.filePath()), audioKind, HistoryIds::lower(*id));
                    opened = true;
                } catch (const std::exception& error) {
                    if (!isDamage(error)) {
                        // A disk or key problem says nothing about this file, so it ends the
                        // migration at once.
                        throw;
                    }
                    damaged.append(item.filePath());
                    if (!firstDamage) {
                        firstDamage = std::current_exception();
                    }
                }
            } else if (item.suffix() == QStringLiteral("wav")) {
                // The sealed copy goes to the owner's folder even when the plain file lies in the
                // old one. The plain file is removed only after the read-back succeeded, so a stop
                // in between leaves both, and the next run seals it again.
                writeAudio(readRecording(item.filePath()), *id, folder, cipher);
                if (::unlink(QFile::encodeName(item.filePath()).constData()) != 0) {
                    throw PosixError(errno, QStringLiteral("remove plain recording"));
                }
            }
        }
    }
    if (damaged.isEmpty()) {
        return;
    }
    // Nothing opened under this key, so the key itself may be the fault: every file stays where it is and
    // the open fails. Otherwise a damaged recording is moved aside; its entry stays, without audio.
    if (!opened) {
        // The first failure is reported as the cause; later ones are not kept.
        std::rethrow_exception(firstDamage);
    }
    for (const QString& path : damaged) {
        const std::optional<QString> aside = AtomicFile::setAside(path);
        if (!aside) {
            throw PosixError(errno, QStringLiteral("set damaged recording aside"));
        }
        HistoryLocalCipher::protectItem(*aside, false);
        SupportDiagnostics::log(QStringLiteral("history_audio_damaged"),
                                {{QStringLiteral("file"), QFileInfo(*aside).fileName()}});
    }
}

void HistoryStore::pruneAudioFiles(const QSet<QUuid>& keep, const QString& folder,
                                   const HistoryLocalCipher& cipher) {
    QStringList doomed;
    for (const QFileInfo& item : listFiles(folder)) {
        const QString suffix = item.suffix();
        if (suffix != QStringLiteral("vlha") && suffix != QStringLiteral("wav")) {
            continue;
        }
        const std::optional<QUuid> id = HistoryIds::parse(item.completeBaseName());
        // A stray plain file or a name that is no entry id is not ours to judge: it stays, and the sweep goes
        // on without marking the storage failed.
        if (suffix == QStringLiteral("wav") || !id) {
            SupportDiagnostics::log(
                QStringLiteral("history_audio_skipped"),
                {{QStringLiteral("extension"), suffix},
                 {QStringLiteral("reason"), id ? QStringLiteral("plain") : QStringLiteral("name")}});
            continue;
        }
        // Only sealed files with a readable id get this far, which is why the id can be parsed
        // again below without a check.
        if (!keep.contains(*id)) {
            doomed.append(item.filePath());
        }
    }
    // The names decide; a kept recording is never read, so a save costs the same however much audio is
    // kept. Each recording about to go must still open under the key before anything is deleted: one that
    // does not (a key that changed, a foreign file) stops the sweep with every file in place.
    for (const QString& path : doomed) {
        const std::optional<QUuid> id = HistoryIds::parse(QFileInfo(path).completeBaseName());
        // The decrypted audio is thrown away; what counts is that open() does not throw.
        cipher.open(readRecording(path), audioKind, HistoryIds::lower(*id));
    }
    for (const QString& path : doomed) {
        // A failure here stops the sweep with earlier files already gone; a later sweep finds the
        // rest by name again.
        if (::unlink(QFile::encodeName(path).constData()) != 0) {
            throw PosixError(errno, QStringLiteral("remove recording"));
        }
    }
}

void HistoryStore::planAudioSweep() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_database || m_storageFailed) {
        return;
    }
    QList<RecordingRecord> records;
    records.reserve(m_entries.size());
    for (const Entry& entry : m_entries) {
        records.append({entry.id, entry.date, entry.failure});
    }
    // The ids are worked out here because entries and settings belong to the main thread; the
    // queue gets its own copy. It also holds the database itself, so folder and key stay one
    // owner's even if the account changes before the work runs.
    const QSet<QUuid> kept =
        keptRecordingIDs(records, m_settings.saveHistory(), keptRecordingLimit, Clock::current().nowMs());
    m_io->async([this, kept, database = m_database] {
        try {
            // Without this check an owner who has no recordings folder yet would make listFiles
            // throw, and the storage would be marked failed.
            if (QFileInfo::exists(database->audioFolder())) {
                pruneAudioFiles(kept, database->audioFolder(), database->cipher());
            }
        } catch (const std::exception& error) {
            SupportDiagnostics::log(QStringLiteral("history_audio_sweep_failed"),
                                    SupportDiagnostics::errorFields(error));
            runOn(this, [this, weak = std::weak_ptr<HistoryDatabase>(database)] { failAudioSweep(weak); });
        }
    });
}

void HistoryStore::failAudioSweep(const std::weak_ptr<HistoryDatabase>& database) {
    VELMORA_ASSERT_MAIN_THREAD();
    // The report may arrive after an account switch; a failure in the earlier database must not
    // mark the current one.
    if (!isCurrentDatabase(database)) {
        return;
    }
    setStorageFailed(true);
    removeBaseLink(m_dir);
    // The flag is written on the queue like other database work. An error is swallowed because the
    // storage is already marked failed.
    m_io->async([database = m_database] {
        try {
            database->setMeta(QStringLiteral("aiAllowed"), QStringLiteral("0"));
        } catch (const std::exception&) {
        }
    });
}

bool HistoryStore::hasAudio(const QUuid& id) const {
    // Looks only for the file's name, so true does not promise that the recording opens under the
    // key.
    return QFileInfo::exists(audioFolder() + QLatin1Char('/') + HistoryIds::upper(id) +
                             QStringLiteral(".vlha"));
}

std::optional<HistoryStore::RecordingReader> HistoryStore::recordingReader() const {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_database) {
        return std::nullopt;
    }
    return RecordingReader{m_database->audioFolder(), m_database->cipher()};
}

QByteArray HistoryStore::RecordingReader::audioData(const QUuid& id) const {
    const QByteArray sealed =
        readRecording(folder + QLatin1Char('/') + HistoryIds::upper(id) + QStringLiteral(".vlha"));
    return cipher.open(sealed, audioKind, HistoryIds::lower(id));
}

QByteArray HistoryStore::audioData(const QUuid& id) const {
    const std::optional<RecordingReader> reader = recordingReader();
    if (!reader) {
        // The same error a missing recording file gives, so a caller cannot tell the two cases
        // apart.
        throw PosixError(ENOENT, QStringLiteral("read recording"));
    }
    return reader->audioData(id);
}

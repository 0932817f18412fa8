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

#include <unistd.h>

namespace {

const QString audioKind = QStringLiteral("audio");
// A round is capped at 300 s (9.6 MB of PCM); anything far larger is not one of our recordings.
constexpr qint64 recordingFileLimit = qint64(64) << 20;
constexpr qint64 sevenDaysMs = 604'800'000;

QByteArray readLimited(const QString& path, qint64 limit) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw PosixError(file.exists() ? EACCES : ENOENT, QStringLiteral("read recording"));
    }
    if (file.size() > limit) {
        throw PosixError(EFBIG, QStringLiteral("read recording"));
    }
    QByteArray data = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError || data.size() > limit) {
        throw PosixError(EIO, QStringLiteral("read recording"));
    }
    return data;
}

QFileInfoList listFiles(const QString& path) {
    QDir folder(path);
    if (!folder.exists() || !folder.isReadable()) {
        throw PosixError(folder.exists() ? EACCES : ENOENT, QStringLiteral("list recordings"));
    }
    return folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

void ensureAudioFolder(const QString& folder) {
    if (!Paths::ensurePrivateFolder(folder)) {
        throw PosixError(errno, QStringLiteral("audio folder"));
    }
    HistoryLocalCipher::protectItem(folder, true);
}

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
        for (qsizetype i = 0; i < records.size() && i < limit; ++i) {
            kept.insert(records[i].id);
        }
        return kept;
    }
    for (const RecordingRecord& record : records) {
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
    appendLe32(wav, count + 36);
    wav.append("WAVEfmt ", 8);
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
    const QString file = folder + QLatin1Char('/') + HistoryIds::upper(id) + QStringLiteral(".vlha");
    const QByteArray sealed = cipher.seal(wav, audioKind, HistoryIds::lower(id));
    if (!AtomicFile::write(file, sealed, 0600)) {
        throw PosixError(errno, QStringLiteral("write recording"));
    }
    HistoryLocalCipher::protectItem(file, false);
    if (cipher.open(readLimited(file, recordingFileLimit), audioKind, HistoryIds::lower(id)) != wav) {
        throw HistoryFailure::key(QStringLiteral("recording read back differs"));
    }
}

bool HistoryStore::hasAudioArchives(const QString& folder) {
    if (!QFileInfo::exists(folder)) {
        return false;
    }
    const QFileInfoList files = listFiles(folder);
    return std::any_of(files.cbegin(), files.cend(),
                       [](const QFileInfo& file) { return file.suffix() == QStringLiteral("vlha"); });
}

void HistoryStore::migrateAudio(const QString& folder, const QString& legacyFolder,
                                const QString& legacyOwnerFile, const QString& owner,
                                const HistoryLocalCipher& cipher) {
    ensureAudioFolder(folder);
    QStringList sources{folder};
    if (QFileInfo(legacyFolder).isDir()) {
        HistoryLocalCipher::protectItem(legacyFolder, true);
        for (const QFileInfo& item : listFiles(legacyFolder)) {
            HistoryLocalCipher::protectItem(item.filePath(), false);
        }
        QFile marker(legacyOwnerFile);
        if (marker.open(QIODevice::ReadOnly) && marker.size() <= 4096 &&
            QString::fromUtf8(marker.readAll()) == owner) {
            sources.append(legacyFolder);
        }
    }
    for (const QString& source : sources) {
        for (const QFileInfo& item : listFiles(source)) {
            HistoryLocalCipher::protectItem(item.filePath(), false);
            const std::optional<QUuid> id = HistoryIds::parse(item.completeBaseName());
            if (!id) {
                continue;
            }
            if (item.suffix() == QStringLiteral("vlha")) {
                cipher.open(readLimited(item.filePath(), recordingFileLimit), audioKind,
                            HistoryIds::lower(*id));
            } else if (item.suffix() == QStringLiteral("wav")) {
                writeAudio(readLimited(item.filePath(), recordingFileLimit), *id, folder, cipher);
                if (::unlink(QFile::encodeName(item.filePath()).constData()) != 0) {
                    throw PosixError(errno, QStringLiteral("remove plain recording"));
                }
            }
        }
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
        cipher.open(readLimited(item.filePath(), recordingFileLimit), audioKind, HistoryIds::lower(*id));
        if (!keep.contains(*id)) {
            doomed.append(item.filePath());
        }
    }
    for (const QString& path : doomed) {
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
    const QSet<QUuid> kept =
        keptRecordingIDs(records, m_settings.saveHistory(), keptRecordingLimit, Clock::current().nowMs());
    m_io->async([this, kept, database = m_database] {
        try {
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
    if (!isCurrentDatabase(database)) {
        return;
    }
    setStorageFailed(true);
    removeBaseLink(m_dir);
    m_io->async([database = m_database] {
        try {
            database->setMeta(QStringLiteral("aiAllowed"), QStringLiteral("0"));
        } catch (const std::exception&) {
        }
    });
}

bool HistoryStore::hasAudio(const QUuid& id) const {
    return QFileInfo::exists(audioFolder() + QLatin1Char('/') + HistoryIds::upper(id) +
                             QStringLiteral(".vlha"));
}

QByteArray HistoryStore::audioData(const QUuid& id) const {
    const HistoryLocalCipher cipher = m_makeCipher(ownerID(), false);
    const QByteArray sealed =
        readLimited(audioFolder() + QLatin1Char('/') + HistoryIds::upper(id) + QStringLiteral(".vlha"),
                    recordingFileLimit);
    return cipher.open(sealed, audioKind, HistoryIds::lower(id));
}

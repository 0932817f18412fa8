// The background half of opening an owner's history, retention, AI access and the statistics file.
#include "history/HistoryStore.h"

#include "base/AtomicFile.h"
#include "base/Json.h"
#include "base/PosixError.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "history/HistoryFailure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Shifting 8 by 20 bits gives 8,388,608 bytes. A file of exactly that size is still read, because
// loadStatistics rejects only larger ones.
constexpr qint64 statisticsFileLimit = 8 << 20;

// stat resolves the link itself, so a link whose target is gone reports false. So does any other
// stat failure, since the result carries no reason.
bool existsFollowingLinks(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0;
}

// Lists a folder's entries (no "." or ".."), throwing when it cannot be read.
QFileInfoList listFolder(const QString& path) {
    QDir folder(path);
    // QDir would return an empty list for a missing or unreadable folder, which callers could not
    // tell from an empty one, so both cases are turned into errors first.
    if (!folder.exists()) {
        throw PosixError(ENOENT, QStringLiteral("list folder"));
    }
    if (!folder.isReadable()) {
        throw PosixError(EACCES, QStringLiteral("list folder"));
    }
    // QDir leaves hidden and system entries out unless asked; the System flag also brings in
    // broken links.
    return folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                QDir::Name);
}

// This device's counts as the entries show them: a stand-in for a statistics file that was lost.
HistoryStatisticState rebuiltStatistics(const QList<HistoryEntry>& entries) {
    HistoryStatisticState state = HistoryStatisticState::fresh();
    for (const HistoryEntry& entry : entries) {
        // An unset cancelled flag counts as not cancelled, so only entries explicitly marked true
        // are left out of the totals.
        if (entry.cancelled.value_or(false)) {
            continue;
        }
        // The lookup creates the day on first use. Two entries of 10 and 5 words with the same day
        // key leave one day with 15 words and a count of 2.
        HistoryDay& day = state.days[HistoryStore::dayKey(entry.date)];
        day.words += HistoryStore::countWords(entry.clean);
        day.audioMs += entry.audioMs;
        day.count += 1;
    }
    return state;
}

// Reads the owner's statistics file. A read error passes on and leaves the file alone; a file that reads but
// is not a statistics file is moved aside and rebuilt from the entries, so it cannot keep the history shut.
HistoryStatisticState loadStatistics(const QString& path, const QList<HistoryEntry>& entries) {
    HistoryLocalCipher::protectItem(path, false);
    QFile file(path);
    // A missing file gives fresh counts, not counts rebuilt from the entries; rebuilding is kept
    // for a file that exists but is damaged.
    if (!file.exists()) {
        return HistoryStatisticState::fresh();
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw PosixError(EACCES, QStringLiteral("statistics file"));
    }
    QString damage;
    // The size is tested before reading, so an oversized file is never loaded into memory.
    if (file.size() > statisticsFileLimit) {
        damage = QStringLiteral("too large");
    } else {
        const QByteArray bytes = file.readAll();
        // readAll can return partial data when a read fails. Without this test the cut-off bytes
        // would fail to decode and a good file would be moved aside as damaged.
        if (file.error() != QFileDevice::NoError) {
            throw PosixError(EIO, QStringLiteral("statistics file"));
        }
        // Only a decode error counts as damage. Any other exception leaves this function and makes
        // openDatabase report a failed open.
        try {
            return HistoryStatisticState::decode(bytes);
        } catch (const Json::DecodeError& error) {
            damage = error.description();
        }
    }
    file.close();
    const std::optional<QString> aside = AtomicFile::setAside(path);
    // If the damaged file cannot be moved, the function stops here, so the rebuilt counts are
    // never written over it.
    if (!aside) {
        throw PosixError(errno, QStringLiteral("set damaged statistics aside"));
    }
    HistoryLocalCipher::protectItem(*aside, false);
    const HistoryStatisticState rebuilt = rebuiltStatistics(entries);
    AtomicFile::writeOrThrow(path, rebuilt.encoded(), 0600);
    SupportDiagnostics::log(
        QStringLiteral("history_statistics_damaged"),
        {{QStringLiteral("reason"), damage}, {QStringLiteral("days"), rebuilt.days.size()}});
    return rebuilt;
}

} // namespace

// The owner is part of the name, so accounts sharing one folder keep separate counts.
QString HistoryStore::statisticsFile(const QString& dir, const QString& owner) {
    return dir + QStringLiteral("/stats-") + accountFolderName(owner) + QStringLiteral(".json");
}

// Opens in a fixed order: base link removed, database opened, AI permission stored, retention
// applied, statistics loaded. Any exception on the way becomes a failed result instead of leaving
// the function, so the caller has to look at the result to learn of it.
HistoryStore::OpenResult HistoryStore::openDatabase(const QString& dir, const QString& owner,
                                                    const MakeCipher& makeCipher, bool aiAllowed,
                                                    int historyDays, const SerialQueue* queue) {
    OpenResult result;
    removeBaseLink(dir);
    try {
        result.database = HistoryDatabase::open(dir, owner, makeCipher, queue);
        result.database->setMeta(QStringLiteral("aiAllowed"),
                                 aiAllowed ? QStringLiteral("1") : QStringLiteral("0"));
        // Retention runs before the statistics are loaded, so a rebuild counts only the entries
        // that were kept.
        result.entries = prune(historyDays, *result.database).entries;

        result.statistics = loadStatistics(statisticsFile(dir, owner), result.entries);
    } catch (const std::exception& error) {
        // Logged by the main thread, once per cause: a history that keeps failing to open must not fill the
        // log.
        SupportDiagnostics::Fields fields = SupportDiagnostics::errorFields(error);
        // Only the program's own Error type carries a domain and code; for other exceptions both
        // keep their initial values and the fields alone describe the failure.
        if (const auto* typed = dynamic_cast<const Error*>(&error)) {
            result.errorDomain = typed->domain();
            result.errorCode = typed->code();
        }
        // The half-open database (if any) closes here, on the queue.
        result = OpenResult{nullptr, {}, {}, true, result.errorDomain, result.errorCode, std::move(fields)};
    }
    return result;
}

// Stores the wanted number of days, lets the database expire records, filters the rest by age and
// rewrites the table only when something differs. Zero days means no age limit. It throws on a
// database error, which openDatabase and applyRetention each catch.
HistoryStore::PruneResult HistoryStore::prune(int days, HistoryDatabase& database) {
    const QString daysText = QString::number(days);
    database.setMeta(QStringLiteral("historyDays"), daysText);
    const QList<QString> expired = database.expireRecords();
    const QList<Entry> all = database.loadRecords();
    PruneResult result;
    if (days != 0) {
        // The cast comes first because the product outgrows a 32-bit int from 25 days on: 25 *
        // 86,400,000 is 2,160,000,000. With 30 days the cutoff lies 2,592,000,000 ms back, and an
        // entry dated exactly at the cutoff is kept.
        const qint64 cutoff = HistoryDatabase::nowMilliseconds() - qint64(days) * 86'400'000;
        for (const Entry& entry : all) {
            if (entry.date >= cutoff) {
                result.entries.append(entry);
            }
        }
    } else {
        result.entries = all;
    }
    // The kept list is a filtered copy of the full one, so equal sizes prove that nothing was
    // dropped.
    if (expired.isEmpty() && result.entries.size() == all.size()) {
        // These days were already applied and nothing was removed, so the rewrite is skipped. If
        // only the setting changed, say from 30 to 60 days with no entry lost, the table is still
        // rewritten but the result says unchanged.
        if (database.metaValue(QStringLiteral("appliedHistoryDays")) == daysText) {
            return result;
        }
        result.changed = false;
    } else {
        result.changed = true;
    }
    database.replaceEntries(result.entries, days, std::nullopt);
    return result;
}

void HistoryStore::setHistoryPermissions(HistoryDatabase* database, bool aiAllowed, int historyDays,
                                         const QString& dir, const std::function<void()>& reportFailure) {
    // Without an open database there is nowhere to store a permission, but withdrawing access can
    // still take the link away.
    if (!database) {
        if (!aiAllowed) {
            removeBaseLink(dir);
        }
        return;
    }
    try {
        // Both values are stored before the link is made, so the link never appears ahead of a
        // recorded permission.
        database->setMeta(QStringLiteral("aiAllowed"), aiAllowed ? QStringLiteral("1") : QStringLiteral("0"));
        database->setMeta(QStringLiteral("historyDays"), QString::number(historyDays));
    } catch (const std::exception& error) {
        SupportDiagnostics::log(QStringLiteral("history_permission_failed"),
                                SupportDiagnostics::errorFields(error));
        reportFailure();
        return;
    }
    const QString link = dir + QStringLiteral("/history.sqlite");
    if (aiAllowed) {
        // A dangling link counts as nothing here, and then the link cannot be made: reported, not replaced.
        if (!existsFollowingLinks(link) && ::symlink(QFile::encodeName(database->url()).constData(),
                                                     QFile::encodeName(link).constData()) != 0) {
            reportFailure();
        }
    } else {
        removeBaseLink(dir);
    }
}

// Best effort: a missing database or a failed write is passed over without a report.
void HistoryStore::revokeAIAccess(HistoryDatabase* database) {
    if (!database) {
        return;
    }
    try {
        database->setMeta(QStringLiteral("aiAllowed"), QStringLiteral("0"));
    } catch (const std::exception&) {
    }
}

void HistoryStore::saveStatistics() {
    VELMORA_ASSERT_MAIN_THREAD();
    // Until the counts have been loaded, the state in memory must not replace the owner's file.
    if (!m_statisticsReady) {
        return;
    }
    const QString owner = m_statisticOwner;
    // The state is copied here on the main thread, so later counting cannot change what the queue
    // is writing.
    m_io->async([this, state = m_statisticState, owner, file = statisticsFile(m_dir, owner)] {
        bool ok = false;
        try {
            ok = AtomicFile::write(file, state.encoded(), 0600);
            HistoryLocalCipher::protectItem(file, false);
        } catch (const std::exception&) {
            ok = false;
        }
        if (!ok) {
            runOn(this, [this, owner] {
                // The account may have changed while the write ran; a failure for the earlier
                // owner must not mark the new owner's storage as failed.
                if (m_statisticOwner == owner) {
                    setStorageFailed(true);
                }
            });
        }
    });
}

void HistoryStore::protectStoredHistory(const QString& dir) {
    for (const QFileInfo& item : listFolder(dir)) {
        const QString name = item.fileName();
        if (name.startsWith(QStringLiteral("stats")) || name == QStringLiteral("history.json") ||
            name == QStringLiteral("history-legacy-owner")) {
            HistoryLocalCipher::protectItem(item.filePath(), false);
        }
    }
    const QString accounts = dir + QStringLiteral("/accounts");
    // listFolder throws on a missing folder, so a store without any account folders leaves here
    // instead.
    if (!QFileInfo::exists(accounts)) {
        return;
    }
    // The second argument is true for folders and false for files throughout this walk.
    HistoryLocalCipher::protectItem(accounts, true);
    for (const QFileInfo& account : listFolder(accounts)) {
        // isDir follows links, so the link test is needed as well to keep the walk from entering a
        // linked folder.
        if (!account.isDir() || account.isSymLink()) {
            continue;
        }
        HistoryLocalCipher::protectItem(account.filePath(), true);
        for (const QFileInfo& item : listFolder(account.filePath())) {
            // The prefix also matches files beside a database, such as a name ending in -wal or
            // -shm.
            if (item.fileName().startsWith(QStringLiteral("history"))) {
                HistoryLocalCipher::protectItem(item.filePath(), false);
            }
        }
        const QString audio = account.filePath() + QStringLiteral("/audio");
        if (QFileInfo(audio).isDir()) {
            HistoryLocalCipher::protectItem(audio, true);
            for (const QFileInfo& item : listFolder(audio)) {
                HistoryLocalCipher::protectItem(item.filePath(), false);
            }
        }
    }
}

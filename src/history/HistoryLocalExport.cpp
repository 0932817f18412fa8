/*
 * Finds the local history databases, settles on one of them and writes its records out as JSON
 * lines. runExport drives this from the command line: locateDatabase lists the candidates,
 * pickDatabase narrows several to one, and exportJSONL scans that database into memory before it
 * creates the output file. accountOwners walks the same account folders but answers with owner
 * labels, the most recently written first. Errors travel as exceptions up to runExport, which
 * turns them into a message on stderr and an exit status.
 */
#include "history/HistoryLocalQuery.h"

#include "base/AtomicFile.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Paths.h"
#include "core/CurrentOwnerKey.h"
#include "history/HistoryDatabase.h"
#include "history/HistoryFlatJson.h"
#include "history/HistoryLocalCipher.h"
#include "history/HistoryLocalQueryParts.h"

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace HistoryLocalQuery {

namespace {

// Said for exceptions other than Failure, such as the cipher's own error type when the key cannot
// be fetched.
const QString catchAllExport =
    QStringLiteral("Encrypted history unavailable (keychain locked or key missing)");
const QString cannotCreate =
    QStringLiteral("Cannot create output (exists or not writable); refusing to overwrite");
const QString cannotWrite = QStringLiteral("Cannot write output; the partial file was removed");

} // namespace

// ---- Export

QStringList locateDatabase() {
    // A path given by the environment is returned unchecked, so a wrong one fails later, when it
    // is opened, and not as "No local history database found".
    const QByteArray chosen = qgetenv("VELMORA_HISTORY_DB");
    if (!chosen.isEmpty()) {
        return {QFile::decodeName(chosen)};
    }
    const QString accounts = Paths::appSupport() + QStringLiteral("/accounts");
    // Plain files are listed too; they drop out below because no database can lie beneath them.
    // The listing has no order of its own, so the sort is what makes the result repeatable.
    QStringList names = QDir(accounts).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    std::sort(names.begin(), names.end());
    QStringList found;
    for (const QString& name : names) {
        const QString path = accounts + u'/' + name + u'/' + HistoryDatabase::fileName;
        if (QFileInfo(path).isFile()) {
            found.append(path);
        }
    }
    return found;
}

// Leaves out the signed-out user, whose owner label is "local", and databases that cannot be
// opened.
QStringList accountOwners() {
    const QString accounts = Paths::appSupport() + QStringLiteral("/accounts");
    const QStringList names =
        QDir(accounts).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    std::vector<std::pair<qint64, QString>> found;
    for (const QString& name : names) {
        const QString path = accounts + u'/' + name + u'/' + HistoryDatabase::fileName;
        if (!QFileInfo(path).isFile()) {
            continue;
        }
        // Every open of the store writes to its database, and only the current owner's is opened: the latest
        // write tells the account in use. A read-only open (the one below, the command-line tools) may leave
        // an empty write-ahead log behind, dated at the read: the times are read first, and a log counts only
        // with something written in it.
        qint64 written = 0;
        // The later of the two times counts: a database written at 1000 with a non-empty log
        // written at 5000 gives 5000, while an empty log dated 9000 changes nothing.
        for (const QString& file : QStringList{path, path + QStringLiteral("-wal")}) {
            const QFileInfo info(file);
            if (info.exists() && (file == path || info.size() > 0)) {
                written = std::max(written, info.lastModified().toMSecsSinceEpoch());
            }
        }
        QString owner;
        try {
            // The temporary database closes at the end of this statement, which ends its read
            // transaction; only the owner string is kept.
            owner = openReadOnly(path)->meta.value(QStringLiteral("owner"));
        } catch (const std::exception&) {
            continue;
        }
        // A folder is named by the SHA-256 of its owner. A database copied into a folder of
        // another name fails this test and is not reported as an account.
        if (owner.isEmpty() || owner == QStringLiteral("local") ||
            Crypto::sha256Hex(owner.toUtf8()) != name) {
            continue;
        }
        found.emplace_back(written, owner);
    }
    // Newest first; equal times keep the order of the directory listing.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    QStringList owners;
    for (const auto& [written, owner] : found) {
        owners.append(owner);
    }
    return owners;
}

namespace {

// Whether the database holds a record; one that cannot be read may, as far as anyone can tell.
bool holdsEntries(const QString& path) {
    // Errs towards true, so pickDatabase never passes over an unreadable database as if it were
    // empty.
    try {
        const std::unique_ptr<ReadOnlyDatabase> database = openReadOnly(path);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(database->db, "SELECT EXISTS(SELECT 1 FROM records)", -1, &statement,
                               nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            return true;
        }
        // SELECT EXISTS yields one row holding 0 or 1; a step that gives no row is an error and
        // counts as holding records.
        const bool holds = sqlite3_step(statement) != SQLITE_ROW || sqlite3_column_int(statement, 0) != 0;
        sqlite3_finalize(statement);
        return holds;
    } catch (const std::exception&) {
        return true;
    }
}

} // namespace

// Returns an empty string when no single database stands out; the caller must check for it.
QString pickDatabase(const QStringList& databases, const std::optional<QString>& signedInOwner) {
    if (databases.size() == 1) {
        return databases.first();
    }
    if (signedInOwner && *signedInOwner != QStringLiteral("local")) {
        const QString folder = Crypto::sha256Hex(signedInOwner->toUtf8());
        for (const QString& path : databases) {
            if (QFileInfo(path).dir().dirName() == folder) {
                return path;
            }
        }
    }
    // With three databases of which one holds records, that one is chosen. If a second holds
    // records, or cannot be read, the choice is ambiguous and the answer is empty.
    QString holding;
    for (const QString& path : databases) {
        if (holdsEntries(path)) {
            if (!holding.isEmpty()) {
                return {};
            }
            holding = path;
        }
    }
    return holding;
}

// Encodes both paths to the file system's bytes. The overload on bytes lets a command-line path
// through without a round trip over QString.
ExportResult exportJSONL(const QString& databasePath, const QString& outputPath) {
    return exportJSONL(QFile::encodeName(databasePath), QFile::encodeName(outputPath));
}

QString damagedRecords(qint64 count) {
    return count == 1 ? QStringLiteral("skipped 1 damaged record")
                      : QStringLiteral("skipped %1 damaged records").arg(count);
}

// The whole export is built in memory first, so a scan that fails leaves no output file behind.
ExportResult exportJSONL(const QByteArray& databasePath, const QByteArray& outputPath) {
    QByteArray output;
    qint64 count = 0;
    qint64 damaged = 0;
    {
        // The enclosing block closes the database, and with it the read transaction, before any
        // output is written.
        const std::unique_ptr<ReadOnlyDatabase> database = openReadOnly(databasePath);
        const OwnerAndRetention account = ownerAndRetention(database->meta);
        const HistoryLocalCipher cipher = accountCipher(account.owner);
        const qint64 cutoff = retentionCutoff(account.days);
        // No needle and requireRaw false: the workers fill row.line instead of the raw and clean
        // texts.
        scan(
            database->db, "SELECT id,date,cancelled,expiresAt,json FROM records ORDER BY date ASC,id ASC",
            cipher, std::nullopt, false, 1024, [&](const ScanRow& row) { return row.date >= cutoff; },
            [&](ScanRow& row) {
                // A line that could not be encoded is not counted as damaged; it ends the export.
                if (row.lineFailed) {
                    throw Failure(unavailable);
                }
                output += row.line;
                output += '\n';
                ++count;
                return true;
            },
            &damaged);
    }
    const QByteArray& native = outputPath;
    // O_EXCL refuses a path that already exists, a link included, so the file written and perhaps
    // removed below is one created here.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Failure(cannotCreate);
    }
    // The umask may have narrowed the mode given to open; fchmod sets it exactly. The chain stops
    // at the first step that fails.
    bool ok = ::fchmod(fd, 0600) == 0 && AtomicFile::writeAll(fd, output) && ::fsync(fd) == 0;
    // close stands left of the && so that it runs even after a failed write; its own error counts
    // too.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        // The file is the one made above; half an export is worse than none.
        ::unlink(native.constData());
        throw Failure(cannotWrite);
    }
    return {count, damaged};
}

// Exit status: 2 for wrong usage, 1 for a failure or for damaged records, 0 when all was exported.
int runExport(const QList<QByteArray>& arguments) {
    const auto say = [](const QString& text) {
        writeStream(stderr, text.toUtf8() + '\n');
    };
    if (arguments.size() != 3 || arguments[1] != "--history-export") {
        say(QStringLiteral("usage: Velmora --history-export <output.jsonl>"));
        return 2;
    }
    try {
        const QStringList databases = locateDatabase();
        if (databases.isEmpty()) {
            throw Failure(QStringLiteral("No local history database found"));
        }
        // Several when a start opened another account's (or the signed-out user's) history beside the one in
        // use: the signed-in account's is the one meant, or else the only one that holds anything.
        const QString chosen =
            databases.size() == 1 ? databases.first() : pickDatabase(databases, knownOwnerKey());
        if (chosen.isEmpty()) {
            throw Failure(QStringLiteral("Multiple account databases; set VELMORA_HISTORY_DB to pick one"));
        }
        // What can be read is exported; a damaged record is named, not blamed on the keychain.
        const ExportResult result = exportJSONL(QFile::encodeName(chosen), arguments[2]);
        say(QStringLiteral("exported %1 records").arg(result.exported));
        for (const QString& other : databases) {
            if (other != chosen) {
                say(QStringLiteral("not exported: %1 (set VELMORA_HISTORY_DB to export it)").arg(other));
            }
        }
        // The output file exists and holds the readable records here, although the status is 1.
        if (result.damaged > 0) {
            say(damagedRecords(result.damaged));
            return 1;
        }
        return 0;
    } catch (const Failure& failure) {
        say(failure.message());
    } catch (...) {
        say(catchAllExport);
    }
    return 1;
}

} // namespace HistoryLocalQuery

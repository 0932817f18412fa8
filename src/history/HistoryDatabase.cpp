/*
 * Owns the SQLite connection to one owner's history file and brings that file into a checked state
 * before it is used. The open sequence runs under a file lock: it prepares the folders, turns away
 * layouts it cannot take, obtains the cipher, builds a missing database under a temporary name,
 * then opens, verifies and switches to WAL. SQL goes through prepare, execute and exec, which
 * throw HistoryFailure on errors; the last two also mark loaded rows as stale when the SQL
 * concerns records. File protection is renewed after steps that can create files.
 */
#include "history/HistoryDatabase.h"

#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/FileLock.h"
#include "base/Paths.h"
#include "base/PosixError.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "history/HistoryFailure.h"
#include "history/HistoryStore.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <fcntl.h>
#include <future>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// verifyMeta counts the columns of these tables: 2 in meta, 11 in records, 8 in operations. A
// column added here needs its count changed there, or a freshly built file is refused.
const char* const schema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY,value TEXT NOT NULL); "
    "CREATE TABLE records(id TEXT PRIMARY KEY,date INTEGER NOT NULL,raw TEXT NOT NULL,clean TEXT NOT NULL,"
    "audioMs INTEGER NOT NULL,cancelled INTEGER NOT NULL,app TEXT,translated INTEGER NOT NULL,updated "
    "INTEGER NOT "
    "NULL,json BLOB NOT NULL,expiresAt INTEGER NOT NULL DEFAULT 0); "
    "CREATE INDEX records_date ON records(date,id); "
    "CREATE TABLE operations(id TEXT PRIMARY KEY,version TEXT NOT NULL,updated INTEGER NOT NULL,date INTEGER "
    "NOT "
    "NULL,deleted INTEGER NOT NULL,expiresAt INTEGER NOT NULL,payload TEXT,pending INTEGER NOT NULL)";

// The empty first entry stands for the database file itself; the others are the names SQLite gives
// its side files. Code that wants the side files alone skips the first entry.
const QStringList companionSuffixes = {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"),
                                       QStringLiteral("-journal")};

// Looks at the name itself, so a link whose target is gone still counts as existing. Any lstat
// failure reads as absent.
bool existsNoFollow(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

bool isSymbolicLink(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A file that is already missing is fine. For a symbolic link the link goes and its target stays.
void removeFile(const QString& path) {
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
        throw PosixError(errno, QStringLiteral("remove"));
    }
}

// A rename survives a power loss only once its folder is synced. This is a best effort: failures
// are not reported.
void syncFolder(const QString& folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Uses a connection of its own, so it can run on another thread while m_db is busy. A file that
// cannot be opened counts as failed, just like a damaged one.
bool passesIntegrityCheck(const QString& path) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                              SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                              nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(db, HistoryDatabase::busyTimeoutMs);
        // Read through a map of the file rather than copied page by page into a small cache: the check
        // visits every page and looks every row up in both indexes. The file never shrinks while the
        // check runs (the open holds the history lock and no other connection vacuums).
        sqlite3_exec(db, "PRAGMA mmap_size=1073741824", nullptr, nullptr, nullptr);
        sqlite3_stmt* statement = nullptr;
        // An intact database answers with the single row "ok"; otherwise the first row describes a
        // problem. qstrcmp also copes with a null text.
        ok = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
             statement && sqlite3_step(statement) == SQLITE_ROW &&
             qstrcmp(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "ok") == 0;
        sqlite3_finalize(statement);
    }
    // SQLite usually hands out a handle even when opening fails, so it is closed on both paths; a
    // null handle is ignored.
    sqlite3_close_v2(db);
    return ok;
}

// Reads the message from the connection, so it must run before the handle is closed and before
// another call on it replaces the message.
HistoryFailure databaseFailure(sqlite3* db, const char* what) {
    return HistoryFailure::database(
        QString::fromUtf8(what) + QStringLiteral(": ") +
        (db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("no connection")));
}

} // namespace

// Statement

HistoryDatabase::Statement::Statement(Statement&& other) noexcept
    : m_statement(other.m_statement) {
    // Without this both objects would finalize the same statement. Finalizing null does nothing,
    // so the emptied one can be destroyed as usual.
    other.m_statement = nullptr;
}

HistoryDatabase::Statement::~Statement() {
    sqlite3_finalize(m_statement);
}

int HistoryDatabase::Statement::step() {
    return sqlite3_step(m_statement);
}

int HistoryDatabase::Statement::columnCount() const {
    return sqlite3_column_count(m_statement);
}

bool HistoryDatabase::Statement::isNull(int column) const {
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

qint64 HistoryDatabase::Statement::int64(int column) const {
    return sqlite3_column_int64(m_statement, column);
}

// The text is fetched before its length because fetching may convert the value, and the length
// must be that of the UTF-8 form. NULL gives a null string; an embedded zero byte does not cut the
// text short.
QString HistoryDatabase::Statement::text(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    if (!bytes) {
        return {};
    }
    return QString::fromUtf8(bytes, sqlite3_column_bytes(m_statement, column));
}

// Other column types, NULL included, give an empty array instead of SQLite's conversion to bytes.
// The bytes are copied and stay valid after the next step.
QByteArray HistoryDatabase::Statement::blob(int column) const {
    if (sqlite3_column_type(m_statement, column) != SQLITE_BLOB) {
        return {};
    }
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(m_statement, column));
    return QByteArray(bytes, sqlite3_column_bytes(m_statement, column));
}

// The view points into SQLite's own memory: it ends with the next step or the statement's
// destruction. Use blob for bytes that must last longer.
QByteArrayView HistoryDatabase::Statement::blobView(int column) const {
    if (sqlite3_column_type(m_statement, column) != SQLITE_BLOB) {
        return {};
    }
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(m_statement, column));
    return QByteArrayView(bytes, sqlite3_column_bytes(m_statement, column));
}

// Connection

HistoryDatabase::HistoryDatabase(const QString& dir, const QString& owner, const SerialQueue* queue)
    : m_dir(dir)
    , m_owner(owner)
    , m_queue(queue) {}

// sqlite3_close_v2 accepts statements that are still open and frees the connection after the last
// of them, so nothing has to be thrown from here.
HistoryDatabase::~HistoryDatabase() {
    if (m_db) {
        sqlite3_close_v2(m_db);
    }
}

// A database opened without a queue skips the check, and its caller then has to keep the calls
// apart.
void HistoryDatabase::assertQueue() const {
    if (m_queue) {
        VELMORA_ASSERT_ON_QUEUE(*m_queue);
    }
}

qint64 HistoryDatabase::nowMilliseconds() {
    return Clock::current().nowMs();
}

// Fewer than one day gives 0, which is also the column's default. For 30 days 2,592,000,000 ms are
// added, more than 32 bits hold, so `days` is widened before the multiplication.
qint64 HistoryDatabase::expiryFor(qint64 dateMs, int days) {
    if (days < 1) {
        return 0;
    }
    return dateMs + qint64(days) * 86'400'000;
}

// SQLite changes this number when another connection commits, not for commits made through this
// one. The connection's own writes are therefore tracked by noteWrite.
qint64 HistoryDatabase::dataVersion() {
    Statement statement = prepare("PRAGMA data_version");
    if (statement.step() != SQLITE_ROW) {
        throw databaseFailure(m_db, "data_version");
    }
    return statement.int64(0);
}

void HistoryDatabase::forgetLoaded() {
    m_entriesVersion.reset();
    m_cacheVersion.reset();
}

// Matches on the SQL text, case included, and runs before the statement, so a failed write also
// marks the loaded rows as stale. A rollback counts because rows may have been loaded inside the
// transaction. Changes to records must go through execute or exec; a bare prepare skips this step.
void HistoryDatabase::noteWrite(const char* sql) {
    if (std::strstr(sql, "records") || std::strstr(sql, "ROLLBACK")) {
        forgetLoaded();
    }
}

// An earlier connection must be closed first, since m_db is overwritten. SQLITE_OPEN_NOFOLLOW
// refuses a symbolic link in place of the file. m_openedURL changes only on success.
void HistoryDatabase::openConnection(const QString& path) {
    forgetLoaded();
    const QByteArray native = QFile::encodeName(path);
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(native.constData(), &m_db, flags, nullptr) != SQLITE_OK) {
        // The message is taken while the handle still exists; the close below would lose it.
        const HistoryFailure failure = databaseFailure(m_db, "open");
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw failure;
    }
    m_openedURL = path;
    sqlite3_busy_timeout(m_db, busyTimeoutMs);
    HistoryLocalCipher::protectItem(path, false);
}

void HistoryDatabase::closeConnection() {
    forgetLoaded();
    if (!m_db) {
        return;
    }
    // sqlite3_close refuses while statements are open, which shows that one was left behind. The
    // connection is then handed to sqlite3_close_v2, to be freed with the last statement, and the
    // caller gets an error.
    const int status = sqlite3_close(m_db);
    if (status != SQLITE_OK) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw HistoryFailure::database(QStringLiteral("close"));
    }
    m_db = nullptr;
}

HistoryDatabase::Statement HistoryDatabase::prepare(const char* sql, const QList<Value>& parameters) {
    if (!m_db) {
        throw HistoryFailure::database(QStringLiteral("no connection"));
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &raw, nullptr) != SQLITE_OK || !raw) {
        sqlite3_finalize(raw);
        throw databaseFailure(m_db, "prepare");
    }
    // From here the wrapper owns the statement, so a failed bind below finalizes it on the way
    // out.
    Statement statement(raw);
    // SQLite numbers parameters from 1. Too many values fail in the bind, while parameters left
    // without a value read as NULL.
    int index = 1;
    for (const Value& value : parameters) {
        int status = SQLITE_OK;
        if (const auto* number = std::get_if<qint64>(&value)) {
            status = sqlite3_bind_int64(raw, index, *number);
        } else if (const auto* text = std::get_if<QString>(&value)) {
            const QByteArray utf8 = text->toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because `utf8` is gone
            // before the statement runs.
            status = sqlite3_bind_text(raw, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        } else if (const auto* data = std::get_if<QByteArray>(&value)) {
            // An empty array is bound as a blob of length zero, so it cannot turn into NULL and
            // break a NOT NULL column such as records.json.
            status = data->isEmpty() ? sqlite3_bind_zeroblob(raw, index, 0)
                                     : sqlite3_bind_blob(raw, index, data->constData(), int(data->size()),
                                                         SQLITE_TRANSIENT);
        } else {
            status = sqlite3_bind_null(raw, index);
        }
        if (status != SQLITE_OK) {
            throw databaseFailure(m_db, "bind");
        }
        ++index;
    }
    return statement;
}

// For statements that return no rows: a row counts as an error as well.
void HistoryDatabase::execute(const char* sql, const QList<Value>& parameters) {
    noteWrite(sql);
    {
        // The inner scope finalizes the statement before the files are protected.
        Statement statement = prepare(sql, parameters);
        if (statement.step() != SQLITE_DONE) {
            throw databaseFailure(m_db, "step");
        }
    }
    protectFiles();
}

// Takes several statements separated by semicolons, as the schema needs. It does not protect the
// files itself, so callers do that where new ones may have appeared.
void HistoryDatabase::exec(const char* sql) {
    noteWrite(sql);
    if (!m_db || sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw databaseFailure(m_db, "exec");
    }
}

// Runs while another exception is being handled, so its own failures are swallowed and the first
// error reaches the caller.
void HistoryDatabase::rollbackQuietly() {
    forgetLoaded();
    if (m_db && sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK) {
        try {
            protectFiles();
        } catch (const std::exception&) {
        }
    }
}

// SQLite creates and removes its side files as it works, so all four names are gone through each
// time, whether they exist at that moment or not.
void HistoryDatabase::protectFiles() {
    if (!m_openedURL) {
        return;
    }
    for (const QString& suffix : companionSuffixes) {
        HistoryLocalCipher::protectItem(*m_openedURL + suffix, false);
    }
}

// A failed query gives the same answer as a missing key. verifyMeta relies on this: a file without
// a usable meta table fails its comparisons.
std::optional<QString> HistoryDatabase::metaValue(const QString& key) {
    assertQueue();
    try {
        Statement statement = prepare("SELECT value FROM meta WHERE key=?", {key});
        if (statement.step() != SQLITE_ROW) {
            return std::nullopt;
        }
        return statement.text(0);
    } catch (const HistoryFailure&) {
        return std::nullopt;
    }
}

void HistoryDatabase::setMeta(const QString& key, const QString& value) {
    assertQueue();
    execute("INSERT OR REPLACE INTO meta VALUES(?,?)", {key, value});
}

// The cheap checks come first: three meta values, then the table shapes, and only then the
// contents. It needs m_openedURL, so a connection must be open.
void HistoryDatabase::verifyMeta() {
    if (metaValue(QStringLiteral("owner")) != m_owner) {
        throw HistoryFailure::database(QStringLiteral("owner"));
    }
    if (metaValue(QStringLiteral("localEncryption")) != QStringLiteral("1")) {
        throw HistoryFailure::database(QStringLiteral("localEncryption"));
    }
    if (metaValue(QStringLiteral("migrationReady")) != QStringLiteral("1")) {
        throw HistoryFailure::database(QStringLiteral("migrationReady"));
    }
    // A file whose tables have other columns (a later layout) would take rows we cannot write back whole.
    const struct {
        const char* sql;
        int columns;
    } shapes[] = {{"SELECT * FROM meta LIMIT 0", 2},
                  {"SELECT * FROM records LIMIT 0", 11},
                  {"SELECT * FROM operations LIMIT 0", 8}};
    for (const auto& shape : shapes) {
        // LIMIT 0 reads no rows; the column count is known as soon as the statement is prepared.
        Statement statement = prepare(shape.sql);
        if (statement.columnCount() != shape.columns) {
            throw HistoryFailure::database(QStringLiteral("unknown table layout"));
        }
    }
    // The integrity check reads the whole file, as the load does; a second, read-only connection runs it
    // meanwhile. A failed check wins over a failed load, as if they had run one after the other.
    std::promise<bool> checked;
    // Taken before the promise moves into the thread's lambda, after which it can no longer be
    // asked for here.
    std::future<bool> intact = checked.get_future();
    std::thread checker([path = *m_openedURL, checked = std::move(checked)]() mutable {
        pthread_setname_np(pthread_self(), "velmora.hist.check");
        checked.set_value(passesIntegrityCheck(path));
    });
    // The failure is held back because destroying a std::thread that was not joined would end the
    // process.
    std::exception_ptr loadFailure;
    try {
        loadRecords();
    } catch (...) {
        loadFailure = std::current_exception();
    }
    checker.join();
    if (!intact.get()) {
        throw HistoryFailure::database(QStringLiteral("integrity_check"));
    }
    if (loadFailure) {
        std::rethrow_exception(loadFailure);
    }
}

// Open sequence

std::shared_ptr<HistoryDatabase> HistoryDatabase::open(const QString& dir, const QString& owner,
                                                       const MakeCipher& makeCipher,
                                                       const SerialQueue* queue) {
    // If the sequence throws, this pointer destroys the half-open object, whose destructor closes
    // the connection.
    std::shared_ptr<HistoryDatabase> database(new HistoryDatabase(dir, owner, queue));
    database->openSequence(makeCipher);
    return database;
}

void HistoryDatabase::openSequence(const MakeCipher& makeCipher) {
    assertQueue();
    m_folder = m_dir + QStringLiteral("/accounts/") + Crypto::sha256Hex(m_owner.toUtf8());
    m_audioFolder = m_folder + QStringLiteral("/audio");
    m_url = m_folder + QLatin1Char('/') + fileName;
    const QString accounts = m_dir + QStringLiteral("/accounts");

    if (!Paths::ensurePrivateFolder(m_folder)) {
        throw PosixError(errno, QStringLiteral("account folder"));
    }
    HistoryStore::protectStoredHistory(m_dir);
    HistoryLocalCipher::protectItem(m_dir, true);
    HistoryLocalCipher::protectItem(accounts, true);
    HistoryLocalCipher::protectItem(m_folder, true);

    const QString lockPath = m_folder + QStringLiteral("/history.lock");
    // Taken before the databases are looked at or built and held to the end of the function, so
    // every exit, thrown ones included, gives it up.
    std::optional<FileLock> lock = FileLock::acquire(lockPath);
    if (!lock) {
        throw HistoryFailure::database(QStringLiteral("history lock"));
    }
    HistoryLocalCipher::protectItem(lockPath, false);

    const QString baseLink = m_dir + QStringLiteral("/history.sqlite");
    // The link is taken away at the start and set again as the last step, so a failed open leaves
    // none behind. Anything else under that name is kept, and the open fails.
    if (isSymbolicLink(baseLink)) {
        removeFile(baseLink);
    } else if (existsNoFollow(baseLink)) {
        throw HistoryFailure::database(QStringLiteral("base link is not a link"));
    }

    const QString legacyDatabase = m_folder + QStringLiteral("/history.sqlite");
    const QString legacyJson = m_dir + QStringLiteral("/history.json");
    const QString legacyOwner = m_dir + QStringLiteral("/history-legacy-owner");
    HistoryLocalCipher::protectItem(legacyDatabase, false);
    HistoryLocalCipher::protectItem(legacyJson, false);
    HistoryLocalCipher::protectItem(legacyOwner, false);
    for (const QString& suffix : companionSuffixes.mid(1)) {
        HistoryLocalCipher::protectItem(legacyDatabase + suffix, false);
    }
    // Older layouts are not migrated yet. A legacy database would only be copied while the new file is first
    // built, so building without it would strand its entries: the open fails and leaves everything as is.
    // The legacy JSON history is imported the same way but is never deleted unless imported, so it can wait.
    if (existsNoFollow(legacyDatabase)) {
        SupportDiagnostics::log(QStringLiteral("history_legacy_pending"), std::nullopt,
                                {{QStringLiteral("item"), QStringLiteral("database")}});
        throw HistoryFailure::damagedLegacy(QStringLiteral("legacy database awaiting migration"));
    }
    if (existsNoFollow(legacyJson)) {
        SupportDiagnostics::log(QStringLiteral("history_legacy_pending"), std::nullopt,
                                {{QStringLiteral("item"), QStringLiteral("json")}});
    }

    const QString migrating = m_folder + QStringLiteral("/history-v2.migrating.sqlite");
    const QString legacyAudio = m_dir + QStringLiteral("/audio");
    // Must be worked out before build creates files. A database, a half-built one or audio
    // archives may depend on an existing key, and a new key could not open them; a key may be
    // created only when none of these exist.
    const bool mayCreateKey = !existsNoFollow(m_url) && !existsNoFollow(migrating) &&
                              !HistoryStore::hasAudioArchives(m_audioFolder) &&
                              !HistoryStore::hasAudioArchives(legacyAudio);
    m_cipher = makeCipher(m_owner, mayCreateKey);

    if (!existsNoFollow(m_url)) {
        build(migrating);
    }

    openConnection(m_url);
    // A database built just now is checked again too, this time under its final name.
    verifyMeta();
    setMeta(QStringLiteral("aiAllowed"), QStringLiteral("0"));
    // The upload batch finds its pending rows without reading every operation; files made before the index
    // get it here, and readers that do not know it are not affected.
    exec("CREATE INDEX IF NOT EXISTS operations_pending ON operations(pending) WHERE pending=1");

    // Records that opened under the key (the load of the check above) prove it good.
    HistoryStore::migrateAudio(m_audioFolder, legacyAudio, legacyOwner, m_owner, *m_cipher,
                               !m_loadedIds.isEmpty());

    // Applies to this connection only, so it is set at each open. SQLite then overwrites deleted
    // content with zeros.
    exec("PRAGMA secure_delete=ON");
    protectFiles();
    {
        // When the switch is not possible SQLite can answer with the mode that stays in force
        // instead of an error, so the answer itself is compared.
        Statement mode = prepare("PRAGMA journal_mode=WAL");
        if (mode.step() != SQLITE_ROW || mode.text(0).toLower() != QStringLiteral("wal")) {
            throw HistoryFailure::database(QStringLiteral("journal_mode"));
        }
    }
    protectFiles();
    for (const QString& suffix : companionSuffixes) {
        HistoryLocalCipher::protectItem(m_url + suffix, false);
    }

    // symlink does not replace an existing name, which is why the old link had to go first.
    // Setting it last means it appears only after the checks have passed.
    if (::symlink(QFile::encodeName(m_url).constData(), QFile::encodeName(baseLink).constData()) != 0) {
        throw PosixError(errno, QStringLiteral("base link"));
    }
    // The lock goes with `lock`.
}

// Works under a temporary name until the file is verified, so an interrupted build leaves no
// database at m_url and the next open starts over.
void HistoryDatabase::build(const QString& migrating) {
    // The side files must go as well: SQLite could take an old journal for part of the new
    // database and play it back.
    for (const QString& suffix : companionSuffixes) {
        const QString path = migrating + suffix;
        if (existsNoFollow(path)) {
            HistoryLocalCipher::protectItem(path, false);
            removeFile(path);
        }
    }
    openConnection(migrating);
    // With this mode no WAL is left holding data, so the rename below has just one file to move.
    exec("PRAGMA journal_mode=DELETE");
    protectFiles();
    exec(schema);
    protectFiles();
    // IMMEDIATE takes the write lock at once instead of at the first insert. The four meta rows
    // then appear together or not at all, and verifyMeta refuses a file without them.
    exec("BEGIN IMMEDIATE");
    protectFiles();
    try {
        setMeta(QStringLiteral("owner"), m_owner);
        setMeta(QStringLiteral("aiAllowed"), QStringLiteral("0"));
        setMeta(QStringLiteral("localEncryption"), QStringLiteral("1"));
        setMeta(QStringLiteral("migrationReady"), QStringLiteral("1"));
        exec("COMMIT");
    } catch (...) {
        rollbackQuietly();
        throw;
    }
    protectFiles();
    loadRecords();
    closeConnection();

    // Opened afresh so that the check sees what reached the file, not what the first connection
    // held in memory.
    openConnection(migrating);
    verifyMeta();
    closeConnection();
    // Comes after verifyMeta, which reads this path. Until the next open, protectFiles then leaves
    // the old name alone.
    m_openedURL.reset();
    HistoryLocalCipher::protectItem(migrating, false);
    // Within one folder the rename is a single step: m_url names either nothing or the finished
    // database.
    if (::rename(QFile::encodeName(migrating).constData(), QFile::encodeName(m_url).constData()) != 0) {
        throw PosixError(errno, QStringLiteral("move database"));
    }
    syncFolder(m_folder);
}

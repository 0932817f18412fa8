/*
 * Maintains an SQLite database, private to the process, that holds the learning rows with sealed
 * payloads, so that reads can step through them one at a time. open() fingerprints the source
 * files (one projection and the inbox) and brings the index to that state by the cheapest way that
 * works: keep it, restore a snapshot, catch up with new inbox files, or rebuild. Both building
 * paths load operations into the events table, apply them in clock and id order, and commit only
 * if the sources are still the same. The members describing the indexed state must match the
 * committed rows, so a failure in open() drops the whole index. Everything here relies on the
 * learning lock being held.
 */
#include "personal/PersonalDiskLearningIndex.h"

#include "base/AtomicFile.h"
#include "base/Crypto.h"
#include "base/Json.h"
#include "base/PosixError.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalJson.h"
#include "personal/PersonalModel.h"

#include <nlohmann/json.hpp>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sqlite3.h>
#include <unistd.h>

using Stamp = PersonalReadProjectionCache::Stamp;

namespace {

const QString indexPrefix = QStringLiteral("read-index-");
const QString indexSuffix = QStringLiteral(".sqlite");
const QString journalSuffix = QStringLiteral("-journal");
const QString inboxFolderName = QStringLiteral("inbox");
const QString sealedSuffix = QStringLiteral(".sealed");
// Cannot be mistaken for a real identity, since a stamp line contains '|' separators.
const QString missingProjection = QStringLiteral("missing");
constexpr qint64 digestChunk = 262'144;

// The tables are created without IF NOT EXISTS, so this needs an empty database. The negative
// cache size is in KiB, and temp_store=FILE sends large sorts to disk instead of memory.
// journal_mode=DELETE gives the journal file the name that journalSuffix stands for. secure_delete
// overwrites removed content with zeros.
const char* const schema =
    "PRAGMA cache_size=-512; PRAGMA mmap_size=0; PRAGMA temp_store=FILE; PRAGMA journal_mode=DELETE; "
    "PRAGMA secure_delete=ON; CREATE TABLE rows(pos INTEGER PRIMARY KEY, category TEXT, entity TEXT, payload "
    "BLOB); CREATE INDEX entities ON rows(category,entity,pos); CREATE TABLE events(clock INTEGER, id TEXT, "
    "payload BLOB); CREATE INDEX event_order ON events(clock,id);";
// Rows of a category come in position order straight from this index; without it every read sorts them in a
// temporary file.
const char* const categoryOrder = "CREATE INDEX IF NOT EXISTS category_order ON rows(category,pos)";

// The current index of the process. Used only under the learning lock, like the index itself.
std::shared_ptr<PersonalDiskLearningIndex>& currentSlot() {
    static std::shared_ptr<PersonalDiskLearningIndex> slot;
    return slot;
}

// Digests of snapshots whose content failed after a restore: never restored again in this process, so a
// damaged snapshot costs one failed read instead of failing every read.
QSet<QString>& rejectedSnapshots() {
    static QSet<QString> digests;
    return digests;
}

PersonalCrypto::Failure storage(const char* what) {
    return PersonalCrypto::Failure::storage(QString::fromUtf8(what));
}

QString projectionFileName() {
    return Crypto::sha256Hex(QByteArrayLiteral("learning-projection")) + sealedSuffix;
}

// Turns an absent file into an exception, so a source that vanishes after it was listed stops the
// build instead of counting as empty.
QByteArray readWholeFile(const QString& path) {
    auto data = AtomicFile::read(path);
    if (!data) {
        throw PosixError(ENOENT, QStringLiteral("read"));
    }
    return std::move(*data);
}

// The modification and change times are both included, so a rewrite that keeps the size and
// restores the modification time still alters the line.
QString stampLine(const Stamp& stamp) {
    return stamp.name % u'|' % QString::number(stamp.device) % u'|' % QString::number(stamp.inode) % u'|' %
           QString::number(stamp.size) % u'|' % QString::number(stamp.modifiedSeconds) % u'|' %
           QString::number(stamp.modifiedNanos) % u'|' % QString::number(stamp.changedSeconds) % u'|' %
           QString::number(stamp.changedNanos) % u'\n';
}

// The fingerprint of a set of stamps: SHA-256 over one line per stamp, in name order.
QString fingerprintOf(QList<Stamp> stamps) {
    // Sorting makes the result independent of the order in which the folder was listed; otherwise
    // the same files could look like a change.
    std::stable_sort(stamps.begin(), stamps.end(),
                     [](const Stamp& a, const Stamp& b) { return a.name.toUtf8() < b.name.toUtf8(); });
    QString lines;
    for (const Stamp& stamp : stamps) {
        lines += stampLine(stamp);
    }
    return Crypto::sha256Hex(lines.toUtf8());
}

// Operation ids compare as the SQL query orders them: by their UTF-8 bytes.
bool sortsAfter(qint64 clock, const QString& id, const std::pair<qint64, QString>& last) {
    // The clock decides first and the id breaks ties: after (7, "b"), both (8, "a") and (7, "c")
    // sort later, while (7, "a") and (7, "b") itself do not. Comparing QStrings directly would
    // order by UTF-16 units, which differs from UTF-8 order for characters outside the basic
    // plane.
    if (clock != last.first) {
        return clock > last.first;
    }
    return id.toUtf8() > last.second.toUtf8();
}

std::optional<int> processIdentifier(const QString& text) {
    // Eleven characters are enough for the longest int, "-2147483648".
    if (text.isEmpty() || text.size() > 11) {
        return std::nullopt;
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // QChar::isDigit() accepts digits of other scripts, hence the ASCII limit. A minus sign
        // counts only in front of something else.
        if (!(c.isDigit() && c.unicode() < 128) && !(i == 0 && c == u'-' && text.size() > 1)) {
            return std::nullopt;
        }
    }
    bool ok = false;
    // Parsed in 64 bits so that a number such as 99999999999 is seen to be out of range rather
    // than cut down to some other process number.
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return int(value);
}

// Deletes the databases of processes that ended without tearing their index down. A null signal tells
// whether a process exists; only "no such process" counts as ended. A process in another PID namespace (a
// container sharing the folder) looks ended too, and its database is deleted; it rebuilds on its next open.
void sweepStaleDatabases(const QString& folder) {
    const QDir dir(folder);
    const QStringList names = dir.entryList({indexPrefix + u'*' + indexSuffix}, QDir::Files | QDir::System);
    const int self = int(::getpid());
    for (const QString& name : names) {
        // Name filters of QDir ignore case by default, so the exact spelling is checked again
        // before anything is deleted.
        if (!name.startsWith(indexPrefix) || !name.endsWith(indexSuffix)) {
            continue;
        }
        // Takes the middle of the name: "read-index-4321.sqlite" gives "4321".
        const auto pid = processIdentifier(
            name.mid(indexPrefix.size(), name.size() - indexPrefix.size() - indexSuffix.size()));
        // Zero and negative numbers name process groups, not processes: such a file is kept.
        if (!pid || *pid <= 0 || *pid == self) {
            continue;
        }
        // A failure with EPERM means the process exists but belongs to another user, so its
        // database stays.
        if (::kill(*pid, 0) == -1 && errno == ESRCH) {
            QFile::remove(dir.filePath(name));
            QFile::remove(dir.filePath(name + journalSuffix));
        }
    }
}

} // namespace

// MARK: - Statements

// One prepared statement, finalized when it goes out of scope. Every text is bound as UTF-8 and every blob
// by its byte count, copied by SQLite.
class PersonalDiskLearningIndex::Statement {
public:
    // A constructor that throws gets no destructor call, so the failure path finalizes by itself;
    // finalizing a null statement does nothing. The null check also catches SQL that holds no
    // statement at all, which SQLite reports as success.
    Statement(sqlite3* db, const char* sql, Activity& activity) {
        ++activity.statements;
        if (sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr) != SQLITE_OK || !m_statement) {
            sqlite3_finalize(m_statement);
            throw storage("prepare");
        }
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bindText(int index, const QString& text) {
        const QByteArray utf8 = text.toUtf8();
        // SQLITE_TRANSIENT is required: the UTF-8 buffer is gone when this method returns, long
        // before the statement is stepped.
        if (sqlite3_bind_text(m_statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK) {
            throw storage("bind");
        }
    }
    void bindBlob(int index, const QByteArray& data) {
        // An empty array is bound as a zero-length blob, because a null data pointer would store
        // NULL and blob() would later refuse the column.
        const int status = data.isEmpty() ? sqlite3_bind_zeroblob(m_statement, index, 0)
                                          : sqlite3_bind_blob(m_statement, index, data.constData(),
                                                              int(data.size()), SQLITE_TRANSIENT);
        if (status != SQLITE_OK) {
            throw storage("bind");
        }
    }
    void bindInt64(int index, qint64 value) {
        if (sqlite3_bind_int64(m_statement, index, value) != SQLITE_OK) {
            throw storage("bind");
        }
    }

    // True for a result row, false when done; anything else fails.
    bool next() {
        const int status = sqlite3_step(m_statement);
        if (status == SQLITE_ROW) {
            return true;
        }
        if (status == SQLITE_DONE) {
            return false;
        }
        throw storage("step");
    }
    // For statements that yield no rows; an unexpected row is treated as a failure.
    void run() {
        if (next()) {
            throw storage("step");
        }
    }

    qint64 int64(int column) const {
        // SQLite would silently convert another type, for instance NULL to 0, so the stored type
        // must match exactly. The text and blob readers follow the same rule.
        if (sqlite3_column_type(m_statement, column) != SQLITE_INTEGER) {
            throw storage("column");
        }
        return sqlite3_column_int64(m_statement, column);
    }
    QString text(int column) const {
        if (sqlite3_column_type(m_statement, column) != SQLITE_TEXT) {
            throw storage("column");
        }
        // The text is fetched before its byte count, so that the count belongs to the UTF-8 form.
        // The pointer is valid only until the next step, hence the copy.
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
        return QString::fromUtf8(bytes, sqlite3_column_bytes(m_statement, column));
    }
    QByteArray blob(int column) const {
        if (sqlite3_column_type(m_statement, column) != SQLITE_BLOB) {
            throw storage("column");
        }
        // SQLite returns a null pointer for a zero-length blob; with a count of 0 that gives an
        // empty array.
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(m_statement, column));
        return QByteArray(bytes, sqlite3_column_bytes(m_statement, column));
    }

private:
    sqlite3_stmt* m_statement = nullptr;
};

// MARK: - Sources

struct PersonalDiskLearningIndex::Sources {
    // Covers the projection, if there is one, together with the whole inbox list, as they were at
    // a single look at the folder.
    QString fingerprint;
    std::optional<Stamp> projection;
    QList<Stamp> inbox; // in listing order
};

// MARK: - Life

PersonalDiskLearningIndex::PersonalDiskLearningIndex(QString owner, QByteArray key, QString folder)
    : m_owner(std::move(owner))
    , m_key(std::move(key))
    , m_folder(std::move(folder)) {}

PersonalDiskLearningIndex::~PersonalDiskLearningIndex() {
    // The connection is closed before its files are removed. Closing a null handle is harmless, so
    // this also serves an index whose database was never opened.
    sqlite3_close_v2(m_db);
    const QString path = databasePath();
    QFile::remove(path);
    QFile::remove(path + journalSuffix);
}

QString PersonalDiskLearningIndex::databasePath() const {
    // The process number keeps processes sharing a folder apart, and sweepStaleDatabases() reads
    // it back from the name. Two indexes of one process on the same folder would get the same
    // path.
    return m_folder + u'/' + indexPrefix + QString::number(::getpid()) + indexSuffix;
}

QString PersonalDiskLearningIndex::projectionPath() const {
    return m_folder + u'/' + projectionFileName();
}

std::shared_ptr<PersonalDiskLearningIndex> PersonalDiskLearningIndex::current() {
    return currentSlot();
}

void PersonalDiskLearningIndex::discardCurrent() {
    // Drops only the slot's reference: a caller still holding the index keeps it, and its file,
    // until letting go.
    currentSlot().reset();
}

void PersonalDiskLearningIndex::createDatabase() {
    sweepStaleDatabases(m_folder);
    const QString path = databasePath();
    // A file of our own name belongs to an earlier process with the same number: never trusted. Its journal
    // goes too, or SQLite would roll the new database back with it.
    QFile::remove(path);
    QFile::remove(path + journalSuffix);
    const QByteArray utf8 = path.toUtf8();
    // SQLite may set the handle even when opening fails; it stays in m_db for the destructor to
    // close.
    if (sqlite3_open_v2(utf8.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        throw storage("open database");
    }
    // The database is a cache of this process alone, deleted with it and never trusted by another: waiting
    // for the disk on every commit would buy nothing.
    execute("PRAGMA synchronous=OFF");
    // The tables must exist before the category index can be created on one of them.
    execute(schema);
    execute(categoryOrder);
}

void PersonalDiskLearningIndex::execute(const char* sql) {
    // Counts one per call, even when the text holds several statements. SQLite stops at the first
    // that fails, so a transaction begun in the same text may still be open afterwards.
    ++m_activity.statements;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw storage("execute");
    }
}

void PersonalDiskLearningIndex::rollback() {
    ++m_activity.statements;
    // The result is ignored because this runs while another exception is being handled, and that
    // one must reach the caller. If the build failed after its COMMIT there is nothing left to
    // roll back.
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// MARK: - Opening

std::shared_ptr<PersonalDiskLearningIndex> PersonalDiskLearningIndex::open(const QString& owner) {
    if (!PersonalStorage::isHostApp()) {
        throw storage("read index in an app extension");
    }
    // The canonical path is empty when the folder does not exist. It also resolves links, so one
    // folder reached by two paths compares equal with the slot's.
    const QString folder = QFileInfo(PersonalStorage::folder(owner)).canonicalFilePath();
    if (folder.isEmpty()) {
        throw storage("folder");
    }
    // Read on every open, so that an index made with a different key is noticed below and
    // replaced.
    const QByteArray key = PersonalCrypto::key(owner);

    static std::once_flag registered;
    std::call_once(registered, [] {
        PersonalStorage::setReadIndexDiscarder(&PersonalDiskLearningIndex::discardCurrent);
    });

    auto& slot = currentSlot();
    if (!slot || slot->m_owner != owner || slot->m_folder != folder || slot->m_key != key) {
        // The old index is let go before the new one is made: with the same folder both use the
        // same file name, and a destructor running after createDatabase() would delete the new
        // file.
        slot.reset();
        std::shared_ptr<PersonalDiskLearningIndex> index(new PersonalDiskLearningIndex(owner, key, folder));
        index->createDatabase();
        // Stored only once the database exists; if createDatabase() throws, the slot stays empty
        // and the next open starts afresh.
        slot = index;
    }
    std::shared_ptr<PersonalDiskLearningIndex> index = slot;
    try {
        Sources sources = index->computeFingerprint();
        // Only an index that has never been filled has an empty fingerprint, so a snapshot cannot
        // overwrite rows built from the sources.
        if (index->m_fingerprint.isEmpty()) {
            try {
                index->restoreSnapshot();
            } catch (const std::exception&) {
                // A snapshot is only a head start: without it the index is built from the sources.
            }
        }
        // Equal fingerprints mean there is nothing to do. Otherwise catchUp() is tried first, and
        // its false means that the rows cannot simply be extended, not that something failed.
        if (index->m_fingerprint != sources.fingerprint && !index->catchUp(sources)) {
            // An update that declined may have moved damaged inbox files aside: build from what is there now.
            index->rebuild(index->computeFingerprint());
        }
    } catch (...) {
        // The digest is noted before the index goes, so that the next open does not restore the
        // same snapshot and fail again. The local pointer keeps the index alive until the
        // exception leaves.
        index->rejectRestoredSnapshot();
        slot.reset();
        throw;
    }
    return index;
}

PersonalDiskLearningIndex::Sources PersonalDiskLearningIndex::computeFingerprint() const {
    Sources sources;
    sources.projection = PersonalStorage::fileStamp(projectionPath(), true);
    sources.inbox = PersonalStorage::sealedFileStamps(m_folder + u'/' + inboxFolderName);
    // The copy gets the projection appended while sources.inbox keeps inbox files only, because
    // catchUp() compares that list with m_sourceFiles.
    QList<Stamp> all = sources.inbox;
    if (sources.projection) {
        all.append(*sources.projection);
    }
    sources.fingerprint = fingerprintOf(std::move(all));
    return sources;
}

QString PersonalDiskLearningIndex::projectionIdentity(const QString& folder) {
    const auto stamp = PersonalStorage::fileStamp(folder + u'/' + projectionFileName(), true);
    if (!stamp) {
        return missingProjection;
    }
    QString line = stampLine(*stamp);
    // Removes the line break, leaving the bare stamp as the identity.
    line.chop(1);
    return line;
}

// MARK: - Building

bool PersonalDiskLearningIndex::catchUp(const Sources& sources) {
    // Extending works only on a filled index, over the very same projection, and when no inbox
    // file has gone. A shorter list already proves that one has.
    if (m_fingerprint.isEmpty() || projectionIdentity(m_folder) != m_projectionIdentity ||
        sources.inbox.size() < m_sourceFiles.size()) {
        return false;
    }
    QList<Stamp> newFiles;
    qsizetype matches = 0;
    for (const Stamp& stamp : sources.inbox) {
        const auto known = m_sourceFiles.constFind(stamp.name);
        if (known == m_sourceFiles.constEnd()) {
            newFiles.append(stamp);
        } else if (*known == stamp) {
            ++matches;
        } else {
            // A known file with another stamp was rewritten, and its old effect cannot be taken
            // back out of the rows.
            return false;
        }
    }
    // Finds a file that was replaced by another while the count stayed the same: with a and b
    // known and a and c listed, c is new but only one of two matches, so the index must be
    // rebuilt.
    if (matches != m_sourceFiles.size()) {
        return false;
    }
    // The rows already reflect these files, so only the recorded state is renewed.
    if (newFiles.isEmpty()) {
        commit(sources.fingerprint, sources.inbox);
        return true;
    }

    // The events table is a work area for one build; emptying it inside the transaction keeps
    // older leftovers out of this one.
    execute("BEGIN IMMEDIATE; DELETE FROM events;");
    try {
        const Damage damage = loadEvents(newFiles);
        if (m_lastOrder) {
            Statement first(m_db, "SELECT clock,id FROM events ORDER BY clock,id LIMIT 1", m_activity);
            // Rows depend on the order of operations, so new ones may only follow what was
            // applied. With (7, "b") applied last, a new (7, "a") or (5, "z") should have come
            // earlier and forces a rebuild. Checking the smallest new one is enough. No row at all
            // means that every new file was damaged.
            if (first.next() && !sortsAfter(first.int64(0), first.text(1), *m_lastOrder)) {
                ++m_activity.statements;
                if (sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) {
                    throw storage("rollback");
                }
                return false;
            }
        }
        // Inserts the rows and moves m_lastOrder and m_nextPosition on. A later failure rolls back
        // the database but not these members, which is why open() then gives up the index.
        applyEvents();
        finishBuild(sources, damage);
    } catch (...) {
        rollback();
        throw;
    }
    ++m_activity.incrementalUpdates;
    return true;
}

void PersonalDiskLearningIndex::rebuild(const Sources& sources) {
    execute("BEGIN IMMEDIATE; DELETE FROM rows; DELETE FROM events;");
    // Positions restart with the emptied table, and with no last order the first operation is not
    // measured against earlier content.
    m_nextPosition = 0;
    m_lastOrder.reset();
    try {
        // The projection goes in before the inbox because the operations change its rows. Without
        // a projection the rows come from the inbox alone.
        if (sources.projection) {
            loadProjection(projectionPath());
        }
        const Damage damage = loadEvents(sources.inbox);
        applyEvents();
        finishBuild(sources, damage);
    } catch (...) {
        rollback();
        throw;
    }
    // Nothing of a restored snapshot is left, so a later read failure must not be blamed on it.
    // catchUp() keeps the digest, since it builds on the restored rows.
    m_restoredDigest.reset();
    ++m_activity.rebuilds;
}

// Checks that the sources did not change while the build ran, then commits it. Damaged inbox files that the
// build moved aside are the one change it expects.
void PersonalDiskLearningIndex::finishBuild(const Sources& sources, const Damage& damage) {
    QList<Stamp> remaining = sources.inbox;
    // A damaged file that could not be moved stays in the list and hence in the fingerprint. It
    // then counts as known and is not tried again by catchUp() while its stamp stays the same.
    remaining.removeIf([&](const Stamp& stamp) { return damage.moved.contains(stamp.name); });
    QList<Stamp> expected = remaining;
    if (sources.projection) {
        expected.append(*sources.projection);
    }
    const QString fingerprint = fingerprintOf(std::move(expected));
    // The folder is looked at again after everything was read. If a file came, went or changed
    // meanwhile, the rows may mix two states, and the exception makes the caller roll back.
    if (computeFingerprint().fingerprint != fingerprint) {
        throw storage("sources changed during the build");
    }
    // The events have done their work and are removed in the same transaction that makes the rows
    // permanent.
    execute("DELETE FROM events; COMMIT;");
    // Comes after COMMIT so that the fingerprint does not describe rows which were never stored.
    commit(fingerprint, remaining);
    if (damage.count > 0) {
        // The second number is how many stayed in place: 3 damaged with 2 moved gives 3 and 1.
        PersonalInbox::logDamaged(damage.count, damage.count - int(damage.moved.size()));
    }
}

void PersonalDiskLearningIndex::commit(const QString& fingerprint, const QList<Stamp>& stamps) {
    // Touches no SQL: it records in memory which sources the rows stand for, and the next open()
    // compares against that.
    m_fingerprint = fingerprint;
    m_projectionIdentity = projectionIdentity(m_folder);
    m_sourceFiles.clear();
    for (const Stamp& stamp : stamps) {
        m_sourceFiles.insert(stamp.name, stamp);
    }
}

void PersonalDiskLearningIndex::loadProjection(const QString& path) {
    // A projection that does not open or decode makes the whole build fail; unlike an inbox file
    // it is not skipped.
    const QByteArray plain = PersonalCrypto::open(
        readWholeFile(path), m_key, (m_owner + QStringLiteral("|learning-projection")).toUtf8());
    PersonalStorage::decodeRowArray(plain, [this](PersonalLearningRow&& row) {
        // Rows take positions in file order, starting at 0 in a rebuild, and entities first seen
        // in the inbox follow after them.
        insertRow(row, m_nextPosition);
        ++m_nextPosition;
    });
}

// Inserts the operations of the files as events. A file that does not open or decode is skipped and moved
// aside as damaged, as the inbox read does.
PersonalDiskLearningIndex::Damage PersonalDiskLearningIndex::loadEvents(const QList<Stamp>& files) {
    Damage damage;
    for (const Stamp& stamp : files) {
        const QString path = m_folder + u'/' + inboxFolderName + u'/' + stamp.name;
        // The file name without its suffix is the id the file was sealed with: "abc.sealed" is
        // opened as "abc".
        if (!insertEvent(stamp.name.chopped(sealedSuffix.size()), path)) {
            ++damage.count;
            if (PersonalInbox::moveDamaged(m_owner, path)) {
                damage.moved.append(stamp.name);
            }
        }
    }
    return damage;
}

bool PersonalDiskLearningIndex::insertEvent(const QString& id, const QString& path) {
    // Outside the try on purpose: a file that cannot be read says nothing about its content, so
    // the error ends the build instead of marking the file as damaged.
    const QByteArray sealed = readWholeFile(path);
    QByteArray plain;
    PersonalLocalOperation operation;
    try {
        // The id from the file name is part of the associated data, so a sealed file that was
        // renamed fails to open and counts as damaged.
        plain = PersonalCrypto::open(sealed, m_key, (m_owner % u'|' % id).toUtf8());
        operation = PersonalLocalOperation::decode(plain);
    } catch (const PersonalCrypto::CipherError&) {
        return false;
    } catch (const Json::DecodeError&) {
        return false;
    }
    Statement insert(m_db, "INSERT INTO events VALUES(?,?,?)", m_activity);
    insert.bindInt64(1, operation.clock);
    insert.bindText(2, operation.id);
    // The payload is sealed again under the operation's own id, the one stored beside it and used
    // by applyEvents() to open it. Clock and id stay readable because SQLite has to sort by them.
    insert.bindBlob(3, PersonalCrypto::seal(plain, m_key, eventContext(operation.id)));
    insert.run();
    return true;
}

void PersonalDiskLearningIndex::applyEvents() {
    // SQLite does the ordering, so only one decoded operation is in memory at a time however large
    // the inbox is.
    Statement events(m_db, "SELECT clock,id,payload FROM events ORDER BY clock,id", m_activity);
    while (events.next()) {
        const QString id = events.text(1);
        const QByteArray plain = PersonalCrypto::open(events.blob(2), m_key, eventContext(id));
        const PersonalLocalOperation operation = PersonalLocalOperation::decode(plain);
        apply(operation);
        // After the loop this holds the greatest clock and id applied, which catchUp() needs. With
        // no events it keeps its earlier value.
        m_lastOrder = std::pair(operation.clock, operation.id);
    }
}

// The index's own rule, simpler than the fold: an operation applies only to the row's generation while the
// row is not deleted, so a later generation cannot revive a row here; the next projection brings it.
void PersonalDiskLearningIndex::apply(const PersonalLocalOperation& operation) {
    auto found = findRow(operation.category, operation.entity);
    if (found && (found->second.generation != operation.generation || found->second.deleted)) {
        return;
    }
    qint64 position;
    PersonalLearningRow row;
    if (found) {
        // A changed row goes back to its old position, so reading order stays stable; only an
        // unknown entity takes a new one.
        position = found->first;
        row = std::move(found->second);
    } else {
        position = m_nextPosition++;
        row = PersonalStorage::rowFor(operation);
    }
    // Deleting keeps the row as a marker, and an entity not seen before gets one too. The check
    // above then ignores further operations on it.
    if (operation.kind == PersonalKinds::remove) {
        row.deleted = true;
    } else {
        PersonalStorage::writeFields(row, operation);
        row.deleted = false;
        PersonalStorage::raiseCounter(row, operation);
    }
    insertRow(row, position);
}

// MARK: - Rows

std::optional<std::pair<qint64, PersonalLearningRow>>
PersonalDiskLearningIndex::findRow(PersonalCategory category, const QString& entity) {
    // If an entity has several rows, the one with the lowest position is found and updated, the
    // same one each time.
    Statement find(
        m_db,
        "SELECT pos,category,entity,payload FROM rows WHERE category=? AND entity=? ORDER BY pos LIMIT 1",
        m_activity);
    find.bindText(1, PersonalCategories::rawValue(category));
    find.bindText(2, entity);
    if (!find.next()) {
        return std::nullopt;
    }
    const qint64 position = find.int64(0);
    // The column list above must stay pos, category, entity, payload, as decodeRow() reads columns
    // by number.
    return std::pair(position, decodeRow(find));
}

PersonalLearningRow PersonalDiskLearningIndex::decodeRow(Statement& statement) const {
    const qint64 position = statement.int64(0);
    const QString category = statement.text(1);
    const QString entity = statement.text(2);
    // Position, category and entity are authenticated with the payload, so one copied to another
    // row, or a row whose plain columns were altered, does not open.
    const QByteArray plain =
        PersonalCrypto::open(statement.blob(3), m_key, rowContext(position, category, entity));
    return PersonalLearningRow::fromJson(PersonalJson::parseOrThrow(plain));
}

void PersonalDiskLearningIndex::insertRow(const PersonalLearningRow& row, qint64 position) {
    const QString category = PersonalCategories::rawValue(row.category);
    // Replacing goes by position, the primary key. That is how apply() overwrites a row it has
    // just read.
    Statement insert(m_db, "INSERT OR REPLACE INTO rows VALUES(?,?,?,?)", m_activity);
    insert.bindInt64(1, position);
    insert.bindText(2, category);
    insert.bindText(3, row.entity);
    // The context must be built from the same three values that are stored beside the payload, or
    // the row could never be opened again.
    insert.bindBlob(4, PersonalCrypto::seal(Json::encodeOrThrow(row.toJson()), m_key,
                                            rowContext(position, category, row.entity)));
    insert.run();
}

void PersonalDiskLearningIndex::rows(const QList<PersonalCategory>& categories, bool includeDeleted,
                                     const std::function<void(const PersonalLearningRow&)>& body) {
    for (const PersonalCategory category : categories) {
        // Optional so that the statement can be created inside the try and still outlive it for
        // the loop below.
        std::optional<Statement> select;
        try {
            select.emplace(m_db, "SELECT pos,category,entity,payload FROM rows WHERE category=? ORDER BY pos",
                           m_activity);
            select->bindText(1, PersonalCategories::rawValue(category));
        } catch (...) {
            rejectRestoredSnapshot();
            throw;
        }
        while (true) {
            std::optional<PersonalLearningRow> row;
            // Only reading and decoding are guarded. An exception thrown by the callback passes
            // through without condemning the snapshot, since it says nothing about the stored
            // data.
            try {
                if (!select->next()) {
                    break;
                }
                row = decodeRow(*select);
            } catch (...) {
                rejectRestoredSnapshot();
                throw;
            }
            // Deleted rows are decoded too, because the mark lies inside the sealed payload where
            // SQL cannot filter on it.
            if (includeDeleted || !row->deleted) {
                body(*row);
            }
        }
    }
}

QByteArray PersonalDiskLearningIndex::rowContext(qint64 position, const QString& category,
                                                 const QString& entity) const {
    // For position 12 this gives the owner, "read-index-v1", "12", category and entity, joined by
    // '|'. Changing the form makes rows in existing snapshots unreadable.
    return (m_owner % QStringLiteral("|read-index-v1|") % QString::number(position) % u'|' % category % u'|' %
            entity)
        .toUtf8();
}

QByteArray PersonalDiskLearningIndex::eventContext(const QString& id) const {
    // A label of its own keeps an event payload from opening as a row, and the other way round.
    return (m_owner % QStringLiteral("|read-event|") % id).toUtf8();
}

// MARK: - Snapshot

void PersonalDiskLearningIndex::rejectRestoredSnapshot() const {
    // Without a restored snapshot the rows came from the sources, and there is nothing to reject.
    if (m_restoredDigest) {
        rejectedSnapshots().insert(*m_restoredDigest);
    }
}

QByteArray PersonalDiskLearningIndex::snapshotContext(const QString& owner) {
    return (owner + QStringLiteral("|read-index-snapshot-v1")).toUtf8();
}

QString PersonalDiskLearningIndex::fileDigest(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw PosixError(QFileInfo::exists(path) ? EIO : ENOENT, QStringLiteral("digest"));
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Read in pieces of 262144 bytes, so a large database is never held in memory as a whole.
    QByteArray chunk(digestChunk, Qt::Uninitialized);
    while (true) {
        const qint64 read = file.read(chunk.data(), digestChunk);
        if (read < 0) {
            throw PosixError(EIO, QStringLiteral("digest"));
        }
        if (read == 0) {
            break;
        }
        hash.addData(QByteArrayView(chunk.constData(), read));
    }
    return QString::fromLatin1(hash.result().toHex());
}

void PersonalDiskLearningIndex::restoreSnapshot() {
    const QString recordPath = m_folder + u'/' + snapshotRecordName;
    // Having no snapshot is normal: the fingerprint stays empty and open() builds from the
    // sources.
    if (!QFileInfo::exists(recordPath)) {
        return;
    }
    // Everything is read out of the record before the index is touched, so a damaged or incomplete
    // one throws while the fresh database is still as it was.
    const QByteArray plain = PersonalCrypto::open(readWholeFile(recordPath), m_key, snapshotContext(m_owner));
    const Json::Value record = PersonalJson::parseOrThrow(plain);
    const QString fingerprint = Json::requireString(record, "fingerprint");
    const QString projection = Json::requireString(record, "projection");
    QHash<QString, Stamp> files;
    PersonalJson::forEachMember(
        Json::require(record, "files"),
        [&](const QString& name, const Json::Value& stamp) { files.insert(name, Stamp::fromJson(stamp)); });
    const qint64 nextPosition = Json::requireInt64(record, "nextPosition");
    const auto lastClock = Json::optionalInt64(record, "lastClock");
    const auto lastID = Json::optionalString(record, "lastID");
    const QString digest = Json::requireString(record, "digest");

    // Rows built on another projection could not be caught up. Inbox files newer than the snapshot
    // are no obstacle, since catchUp() adds them afterwards.
    if (projectionIdentity(m_folder) != projection) {
        return;
    }
    const QString databaseFile = m_folder + u'/' + snapshotDatabaseName;
    // The digest comes from the sealed record and ties the database file to it, so a file that was
    // changed or belongs to another record is not used.
    if (fileDigest(databaseFile) != digest || rejectedSnapshots().contains(digest)) {
        return;
    }

    sqlite3* snapshot = nullptr;
    const QByteArray utf8 = databaseFile.toUtf8();
    if (sqlite3_open_v2(utf8.constData(), &snapshot, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // A failed open can still hand back a handle, which has to be closed.
        sqlite3_close_v2(snapshot);
        throw storage("open snapshot");
    }
    ++m_activity.statements;
    // From here on the index's own content is being replaced: if this fails, it is rebuilt, never trusted.
    m_restoredDigest = digest;
    sqlite3_backup* backup = sqlite3_backup_init(m_db, "main", snapshot, "main");
    // A page count of -1 copies the whole database in one step; anything but SQLITE_DONE means the
    // copy is incomplete.
    const bool copied = backup && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
    // Finishing releases the backup even when the step failed, so both results are gathered and
    // the snapshot closed before either is judged.
    const bool finished = backup && sqlite3_backup_finish(backup) == SQLITE_OK;
    sqlite3_close_v2(snapshot);
    if (!copied || !finished) {
        throw storage("restore snapshot");
    }
    // The copy replaced the schema as well, and a snapshot may lack this index.
    execute(categoryOrder);
    // Set only after the copy succeeded. Until then the empty fingerprint makes catchUp() decline,
    // and open() rebuilds over whatever was copied.
    m_fingerprint = fingerprint;
    m_projectionIdentity = projection;
    m_sourceFiles = files;
    m_nextPosition = nextPosition;
    // The order needs both parts. Without them no operation counts as applied, and catchUp()
    // accepts new ones of any clock.
    if (lastClock && lastID) {
        m_lastOrder = std::pair(*lastClock, *lastID);
    }
    ++m_activity.restores;
}

/*
 * Runs the account history against a real SQLite file and judges it from both sides: through the
 * database object and through raw SQL on the file. Tests save with replaceEntries or prune, then
 * read columns with peek or damage them with poke, so a wrong row can't hide behind the entries
 * cached in memory. Several open the database again to prove that a result reached the disk.
 * Clearing `pending` before a step, often with the clock moved on, is how a rewritten row is told
 * from one left alone.
 */
#include "HistoryTestSupport.h"

#include "base/Crypto.h"
#include "base/Json.h"
#include "history/HistoryFailure.h"
#include "history/HistoryStore.h"
#include "support/TestClock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <sqlite3.h>
#include <sys/stat.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
// drops the file type bits, which leaves a value that compares directly with 0700 or 0600. The
// zeroed struct makes a path that can't be read come out as 0, which matches neither.
mode_t modeOf(const QString& path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 0777;
}

// An empty array means the file couldn't be opened; a real digest has 32 bytes even for an empty
// file. The digest covers the named file alone, so changes that still sit in the -wal file beside
// it don't show.
QByteArray fileHash(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? Crypto::sha256(file.readAll()) : QByteArray();
}

// Turns the expected exception into a value that can be compared. Both other endings, a foreign
// exception and no exception, record a test failure themselves; the protocolError they return is
// just there to give the caller a value.
HistoryFailure::Kind historyFailureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const HistoryFailure& failure) {
        return failure.kind();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "other error: " << other.what();
        return HistoryFailure::Kind::protocolError;
    }
    ADD_FAILURE() << "no failure";
    return HistoryFailure::Kind::protocolError;
}

// Adds two lookups that go to the file by SQL and not through the database object, so they show
// what is stored even while a connection with its own cache is open.
class HistoryDatabaseTest : public HistoryTest {
protected:
    TestClock clock;

    // The column text is pasted into the SELECT as it is, so it can be an expression. Passing
    // "deleted||pending" joins both columns into one string, and a single comparison then checks
    // them together.
    QVariant operation(const QString& owner, const HistoryEntry& entry, const char* column) {
        return peek(databasePath(owner), QStringLiteral("SELECT %1 FROM operations WHERE id='%2'")
                                             .arg(QString::fromLatin1(column), entry.lowerId()));
    }
    // The id is the primary key, so the count is 0 or 1.
    bool hasRecord(const HistoryEntry& entry) {
        return peek(databasePath(),
                    QStringLiteral("SELECT count(*) FROM records WHERE id='%1'").arg(entry.lowerId()))
                   .toLongLong() == 1;
    }
};

// A first open has to create everything by itself: folders, lock file, key, tables, meta rows and
// link.
TEST_F(HistoryDatabaseTest, AFreshOpenBuildsTheAccountFolderTheDesignedFileAndTheBaseLink) {
    const auto database = openDatabase();
    const QString folder = accountFolder();
    EXPECT_EQ(database->folder(), folder);
    EXPECT_EQ(database->url(), databasePath());
    EXPECT_EQ(database->audioFolder(), folder + QStringLiteral("/audio"));
    // Folders are open to their owner alone (0700) and files are readable and writable by the
    // owner alone (0600). The leading zero makes these octal numbers.
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(dir() + QStringLiteral("/accounts")), 0700u);
    EXPECT_EQ(modeOf(folder + QStringLiteral("/history.lock")), 0600u);
    EXPECT_EQ(modeOf(databasePath()), 0600u);
    EXPECT_EQ(modeOf(database->audioFolder()), 0700u);
    // The working file of a build must not be left over once the open has succeeded.
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/history-v2.migrating.sqlite")));
    // The keychain account is the hex SHA-256 of the owner name, not the name itself.
    EXPECT_TRUE(keychain.contains(HistoryLocalCipher::keychainService, Crypto::sha256Hex("local")));

    const struct {
        const char* key;
        const char* value;
    } meta[] = {{"owner", "local"}, {"aiAllowed", "0"}, {"localEncryption", "1"}, {"migrationReady", "1"}};
    for (const auto& m : meta) {
        EXPECT_EQ(database->metaValue(QString::fromLatin1(m.key)), QString::fromLatin1(m.value)) << m.key;
    }
    EXPECT_EQ(peek(databasePath(), QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
    // SQLite keeps the text of CREATE TABLE as it was written, so this comparison also fails on a
    // changed space or column order.
    EXPECT_EQ(
        peek(databasePath(), QStringLiteral("SELECT sql FROM sqlite_master WHERE name='records'")).toString(),
        QStringLiteral("CREATE TABLE records(id TEXT PRIMARY KEY,date INTEGER NOT NULL,raw TEXT NOT NULL,"
                       "clean TEXT NOT NULL,audioMs INTEGER NOT NULL,cancelled INTEGER NOT NULL,app TEXT,"
                       "translated INTEGER NOT NULL,updated INTEGER NOT NULL,json BLOB NOT NULL,expiresAt "
                       "INTEGER NOT NULL DEFAULT 0)"));
    // The link in the base folder leads to the database inside the account folder.
    const QFileInfo link(dir() + QStringLiteral("/history.sqlite"));
    EXPECT_TRUE(link.isSymLink());
    EXPECT_EQ(link.symLinkTarget(), databasePath());
    EXPECT_TRUE(database->loadRecords().isEmpty());
}

// A recording in the audio folder proves that a key once existed. Making a new key here would
// leave that recording unreadable for good, so the open has to report the missing key.
TEST_F(HistoryDatabaseTest, RecordingsWithoutADatabaseForbidANewKey) {
    QDir().mkpath(accountFolder() + QStringLiteral("/audio"));
    // The temporary QFile closes at the end of the statement and leaves an empty file; its name is
    // enough to count as a recording.
    QFile(accountFolder() + QStringLiteral("/audio/") + HistoryIds::upper(QUuid::createUuid()) +
          QStringLiteral(".vlha"))
        .open(QIODevice::WriteOnly);
    try {
        openDatabase();
        FAIL() << "opened";
    } catch (const HistoryLocalCipher::Failure& failure) {
        EXPECT_EQ(failure.kind(), HistoryLocalCipher::Failure::Kind::missingKey);
    }
    // The refusal has to come before anything is created, so neither a key nor a database may
    // remain.
    EXPECT_EQ(keychain.itemCount(), 0);
    EXPECT_FALSE(QFileInfo::exists(databasePath()));
}

TEST_F(HistoryDatabaseTest, SavedEntriesLoadBackFromTheSealedRowsOnly) {
    HistoryEntry older = entry(2 * day, QStringLiteral("older words"));
    older.app = QStringLiteral("Mail");
    older.translated = true;
    older.cancelled = true;
    older.failure = HistoryFailureStage::cleanup;
    HistoryEntry newer = entry(day, QStringLiteral("newer words"));
    HistoryEntry sameDateA = entry(3 * day);
    HistoryEntry sameDateB = entry(3 * day);
    // Entries of the same date load in ascending order of their lowercase ids. The ids are random,
    // so the pair is put in that order here to make the expected list below fixed.
    if (sameDateB.lowerId() < sameDateA.lowerId()) {
        std::swap(sameDateA, sameDateB);
    }
    HistoryEntry ancient = entry(0);
    ancient.date = -1500; // before 1970
    {
        // The inner scope closes this connection before the file's bytes are searched. SQLite
        // normally moves the -wal content into the main file when the last connection closes, so
        // the search then covers the saved rows.
        const auto database = openDatabase();
        // The two entries of equal date go in reversed, and so do not already stand in the order
        // the load must return.
        EXPECT_TRUE(database->replaceEntries({newer, older, sameDateB, sameDateA, ancient}, 0, newer.id));
    }
    // The readable columns stay blank: raw is '', clean is '' and app is NULL, which gives
    // "||NULL". The words exist in the sealed json column alone.
    EXPECT_EQ(
        peek(databasePath(), QStringLiteral("SELECT raw||'|'||clean||'|'||ifnull(app,'NULL') FROM records "
                                            "WHERE id='%1'")
                                 .arg(older.lowerId()))
            .toString(),
        QStringLiteral("||NULL"));
    // The flags do stay readable: both are 1, so 1*10+1 gives 11.
    EXPECT_EQ(peek(databasePath(), QStringLiteral("SELECT translated*10+cancelled FROM records WHERE id='%1'")
                                       .arg(older.lowerId())),
              QVariant(qint64(11)));
    EXPECT_EQ(
        peek(databasePath(), QStringLiteral("SELECT date FROM records WHERE id='%1'").arg(ancient.lowerId())),
        QVariant(qint64(-1500)));
    QFile file(databasePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("older words"));

    const auto reopened = openDatabase();
    // Newest first, then by id. The entry from before 1970 has a negative date and must sort last
    // instead of being read as a huge number.
    EXPECT_EQ(reopened->loadRecords(), (QList<HistoryEntry>{newer, older, sameDateA, sameDateB, ancient}));
    EXPECT_EQ(reopened->cachedEntries().size(), 5);
    EXPECT_EQ(reopened->cachedEntries().value(older.lowerId()), older);
}

// The limit itself still counts as inside: with 30 days, the entry that is exactly 30 days old
// stays and the one of 31 days goes.
TEST_F(HistoryDatabaseTest, RetentionDropsTheOldAndLeavesARemovalRecord) {
    const auto database = openDatabase();
    const HistoryEntry ten = entry(10 * day);
    const HistoryEntry twentyNine = entry(29 * day);
    const HistoryEntry thirty = entry(30 * day);
    const HistoryEntry thirtyOne = entry(31 * day);
    // Saved with retention 0, which means no expiry, so all four are stored and the cut is left to
    // prune.
    database->replaceEntries({ten, twentyNine, thirty, thirtyOne}, 0, std::nullopt);

    const HistoryStore::PruneResult result = HistoryStore::prune(30, *database);
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(result.entries, (QList<HistoryEntry>{ten, twentyNine, thirty}));
    EXPECT_FALSE(hasRecord(thirtyOne));
    // "101" reads as deleted 1, expiresAt 0, pending 1: the operation row outlives the record and
    // marks the removal as still to be passed on.
    EXPECT_EQ(operation(QStringLiteral("local"), thirtyOne, "deleted||expiresAt||pending"),
              QStringLiteral("101"));
    for (const HistoryEntry& kept : {ten, twentyNine, thirty}) {
        EXPECT_TRUE(hasRecord(kept));
        EXPECT_EQ(operation(QStringLiteral("local"), kept, "deleted").toLongLong(), 0);
        // The expiry counts from the entry's date and not from the time of the pass, so the entry
        // of 10 days has 20 days left.
        EXPECT_EQ(operation(QStringLiteral("local"), kept, "expiresAt").toLongLong(), kept.date + 30 * day);
    }
    EXPECT_EQ(database->metaValue(QStringLiteral("historyDays")), QStringLiteral("30"));
    EXPECT_EQ(database->metaValue(QStringLiteral("appliedHistoryDays")), QStringLiteral("30"));
}

TEST_F(HistoryDatabaseTest, ChangingRetentionTo0RewritesEveryEntryOnceThenNothing) {
    const auto database = openDatabase();
    const QList<HistoryEntry> entries{entry(day), entry(2 * day), entry(3 * day)};
    database->replaceEntries(entries, 30, std::nullopt);
    // With every flag at 0, a 1 found later can come from nothing but the next pass.
    poke(databasePath(), QStringLiteral("UPDATE operations SET pending=0"));
    QStringList versions;
    for (const HistoryEntry& e : entries) {
        versions << operation(QStringLiteral("local"), e, "version").toString();
    }

    clock.advance(1000);
    // `changed` stays false although every row is rewritten, because no entry was removed.
    EXPECT_FALSE(HistoryStore::prune(0, *database).changed);
    for (qsizetype i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(
            peek(databasePath(),
                 QStringLiteral("SELECT expiresAt FROM records WHERE id='%1'").arg(entries[i].lowerId()))
                .toLongLong(),
            0);
        // "01" reads as expiresAt 0 and pending 1. The new version on the next line shows the same
        // rewrite.
        EXPECT_EQ(operation(QStringLiteral("local"), entries[i], "expiresAt||pending"), QStringLiteral("01"));
        EXPECT_NE(operation(QStringLiteral("local"), entries[i], "version").toString(), versions[i]);
    }
    EXPECT_EQ(database->metaValue(QStringLiteral("appliedHistoryDays")), QStringLiteral("0"));

    // Second round with the retention already applied. The clock moves on first; without that, a
    // needless rewrite could store the same `updated` time and go unseen.
    poke(databasePath(), QStringLiteral("UPDATE operations SET pending=0"));
    const QVariant updated = peek(databasePath(), QStringLiteral("SELECT sum(updated) FROM records"));
    clock.advance(1000);
    HistoryStore::prune(0, *database);
    EXPECT_EQ(peek(databasePath(), QStringLiteral("SELECT sum(pending) FROM operations")).toLongLong(), 0);
    EXPECT_EQ(peek(databasePath(), QStringLiteral("SELECT sum(updated) FROM records")), updated);
}

TEST_F(HistoryDatabaseTest, ASavePassRewritesAnEntryOnlyWhenItsBytesChange) {
    const auto database = openDatabase();
    // A lone surrogate cannot be written as it is: the entry read back differs from the saved one, while
    // both encode to the stored bytes.
    HistoryEntry mended = entry(day);
    mended.raw = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b");
    HistoryEntry plain = entry(2 * day);
    database->replaceEntries({mended, plain}, 0, std::nullopt);
    poke(databasePath(), QStringLiteral("UPDATE operations SET pending=0"));
    const QVariant updated = peek(databasePath(), QStringLiteral("SELECT sum(updated) FROM records"));
    clock.advance(1000);

    // This pass runs on the connection that saved the entries; the one after the reopen compares
    // with entries read back from the file, where the mended text differs.
    database->replaceEntries({mended, plain}, 0, std::nullopt);
    const auto reopened = openDatabase();
    // A precondition: if both entries were equal, the pass below would not show that the stored
    // bytes decide.
    ASSERT_NE(reopened->cachedEntries().value(mended.lowerId()), mended);
    reopened->replaceEntries({mended, plain}, 0, std::nullopt);
    EXPECT_EQ(peek(databasePath(), QStringLiteral("SELECT sum(pending) FROM operations")).toLongLong(), 0);
    EXPECT_EQ(peek(databasePath(), QStringLiteral("SELECT sum(updated) FROM records")), updated);

    plain.clean = QStringLiteral("changed");
    reopened->replaceEntries({mended, plain}, 0, std::nullopt);
    // One changed entry marks its own row and leaves its neighbour's at 0.
    EXPECT_EQ(operation(QStringLiteral("local"), plain, "pending").toLongLong(), 1);
    EXPECT_EQ(operation(QStringLiteral("local"), mended, "pending").toLongLong(), 0);
    const auto third = openDatabase();
    third->loadRecords();
    EXPECT_EQ(third->cachedEntries().value(plain.lowerId()), plain);
}

// Without the meta row, the pass can't know which retention the rows carry. Their expiry already
// is the date plus 7 days, so it marks nothing as pending and puts the meta row back.
TEST_F(HistoryDatabaseTest, AMissingAppliedRetentionRewritesOnce) {
    const auto database = openDatabase();
    const HistoryEntry e = entry(day);
    database->replaceEntries({e}, 7, std::nullopt);
    poke(databasePath(),
         QStringLiteral("DELETE FROM meta WHERE key='appliedHistoryDays'; UPDATE operations SET "
                        "pending=0"));
    HistoryStore::prune(7, *database);
    EXPECT_EQ(operation(QStringLiteral("local"), e, "pending").toLongLong(), 0); // same JSON, same expiry
    EXPECT_EQ(database->metaValue(QStringLiteral("appliedHistoryDays")), QStringLiteral("7"));
}

TEST_F(HistoryDatabaseTest, ExpiryIsTheDatePlusTheRetention) {
    // 7 days are 7 * 86,400,000 = 604,800,000 ms, added to the date. With retention 0 the result
    // is 0, which stands for no expiry, and not the date itself.
    EXPECT_EQ(HistoryDatabase::expiryFor(1'704'067'200'000, 7), 1'704'672'000'000);
    EXPECT_EQ(HistoryDatabase::expiryFor(1'704'067'200'000, 0), 0);
}

// The order inside prune matters. If the new retention came first, it would set the overdue
// entry's expiry to 0 and so keep it for good.
TEST_F(HistoryDatabaseTest, ExpiredRecordsGoBeforeARetentionChange) {
    const auto database = openDatabase();
    // 8 days old now, but 6 days old at the time of the save two days earlier. Its expiry, the
    // date plus 7 days, therefore lies one day in the past when prune runs.
    const HistoryEntry old = entry(8 * day);
    const HistoryEntry recent = entry(day);
    // Stored under a 7-day retention while the old entry was still inside it.
    clock.setNowMs(clock.nowMs() - 2 * day);
    database->replaceEntries({recent, old}, 7, std::nullopt);
    clock.setNowMs(clock.nowMs() + 2 * day);
    const HistoryStore::PruneResult result = HistoryStore::prune(0, *database);
    EXPECT_EQ(result.entries, QList<HistoryEntry>{recent});
    EXPECT_FALSE(hasRecord(old));
    // Expiry leaves no removal mark, unlike a cut by retention: deleted 0, pending 0 and an empty
    // payload give "00". A NULL payload would have made the whole expression NULL.
    EXPECT_EQ(operation(QStringLiteral("local"), old, "deleted||pending||payload"), QStringLiteral("00"));
    EXPECT_EQ(operation(QStringLiteral("local"), recent, "expiresAt").toLongLong(), 0);
}

TEST_F(HistoryDatabaseTest, ARecordFallsDueAfterTheLoadThatSawIt) {
    // At 6 days of age under a 7-day retention, this one has one day left.
    const HistoryEntry due = entry(6 * day);
    const HistoryEntry kept = entry(day);
    // The temporary database closes at the end of this statement, so the next open begins with a
    // cache of its own.
    openDatabase()->replaceEntries({kept, due}, 7, std::nullopt);
    // A fresh open has loaded every record; nothing has expired yet.
    const auto database = openDatabase();
    EXPECT_TRUE(database->expireRecords().isEmpty());
    // One millisecond past the due time. The call has to look at the clock anew and not rely on
    // what was due at load time.
    clock.advance(day + 1);
    EXPECT_EQ(database->expireRecords(), QList<QString>{due.lowerId()});
    EXPECT_FALSE(hasRecord(due));
    EXPECT_TRUE(hasRecord(kept));
    EXPECT_EQ(database->loadRecords(), QList<HistoryEntry>{kept});
}

TEST_F(HistoryDatabaseTest, ATombstoneKeepsARemovedEntryFromComingBack) {
    const auto database = openDatabase();
    const HistoryEntry gone = entry(day);
    const HistoryEntry stays = entry(2 * day);
    database->replaceEntries({gone, stays}, 0, std::nullopt);
    // The list is the full wanted state: leaving an entry out is what removes it.
    database->replaceEntries({stays}, 0, std::nullopt);
    EXPECT_EQ(operation(QStringLiteral("local"), gone, "deleted").toLongLong(), 1);

    // The removal mark outranks the new save. The call returns false for the id it was asked
    // about, and the entry enters neither the table nor the cache.
    EXPECT_FALSE(database->replaceEntries({gone, stays}, 0, gone.id));
    EXPECT_FALSE(hasRecord(gone));
    EXPECT_FALSE(database->isCached(gone.id));
    EXPECT_EQ(openDatabase()->loadRecords(), QList<HistoryEntry>{stays});
}

TEST_F(HistoryDatabaseTest, AFailureInTheMiddleOfTheRemovalsRollsTheWholePassBack) {
    const auto database = openDatabase();
    const QList<HistoryEntry> entries{entry(day), entry(2 * day), entry(3 * day), entry(4 * day)};
    database->replaceEntries(entries, 0, std::nullopt);
    // Joins all versions, sorted by id, into one string, so a single rewritten operation row would
    // change it.
    const QVariant operationsBefore =
        peek(databasePath(), QStringLiteral("SELECT group_concat(version) FROM "
                                            "(SELECT version FROM operations ORDER BY id)"));
    // Whatever order the removals take, one of them fails.
    ASSERT_TRUE(
        poke(databasePath(), QStringLiteral("CREATE TRIGGER fault BEFORE DELETE ON records WHEN old.id='%1' "
                                            "BEGIN SELECT RAISE(ABORT,'injected'); END")
                                 .arg(entries[2].lowerId())));

    // Keeping one entry of four asks for three removals, and the trigger stops one of them.
    // Removals done before it must be undone together with their operation rows.
    EXPECT_EQ(historyFailureOf([&] { database->replaceEntries({entries[0]}, 0, std::nullopt); }),
              HistoryFailure::Kind::database);
    EXPECT_EQ(peek(databasePath(), QStringLiteral("SELECT count(*) FROM records")).toLongLong(), 4);
    EXPECT_EQ(peek(databasePath(), QStringLiteral("SELECT sum(deleted) FROM operations")).toLongLong(), 0);
    EXPECT_EQ(peek(databasePath(), QStringLiteral("SELECT group_concat(version) FROM (SELECT version FROM "
                                                  "operations ORDER BY id)")),
              operationsBefore);
    // The cache has to follow the rollback; if it had already dropped entries, later passes would
    // compare with rows that don't match the table.
    EXPECT_EQ(database->cachedEntries().size(), 4);
    // The connection is usable again afterwards.
    poke(databasePath(), QStringLiteral("DROP TRIGGER fault"));
    EXPECT_TRUE(database->replaceEntries({entries[0]}, 0, std::nullopt));
    EXPECT_EQ(database->cachedEntries().size(), 1);
}

// Sealing binds a row's content to its id, so a valid blob copied from row a into row b no longer
// opens. The load throws instead of skipping the row, and the cache keeps what it had.
TEST_F(HistoryDatabaseTest, ARowSealedForAnotherIdFailsTheWholeLoad) {
    const auto database = openDatabase();
    const HistoryEntry a = entry(day);
    const HistoryEntry b = entry(2 * day);
    database->replaceEntries({a, b}, 0, std::nullopt);
    ASSERT_TRUE(poke(databasePath(),
                     QStringLiteral("UPDATE records SET json=(SELECT json FROM records WHERE id='%1') "
                                    "WHERE id='%2'")
                         .arg(a.lowerId(), b.lowerId())));
    EXPECT_THROW(database->loadRecords(), HistoryLocalCipher::AuthenticationFailure);
    EXPECT_EQ(database->cachedEntries().size(), 2);
}

// A history long enough to be opened on several threads reads back in order, and its first bad row in that
// order decides the error, wherever the other bad rows lie.
TEST_F(HistoryDatabaseTest, ALongHistoryLoadsInOrderAndItsFirstBadRowDecides) {
    const auto database = openDatabase();
    // A fixed seed gives the same entries on each run, so a failure can be repeated.
    std::mt19937 random(17);
    QList<HistoryEntry> expected;
    // saveRecord is called directly here, and one transaction around the loop avoids a separate
    // commit for each of the 12,000 rows.
    database->exec("BEGIN");
    for (int i = 0; i < 12'000; ++i) {
        HistoryEntry made = i % 8 == 0 ? oddEntry(random) : entry(0, QString::number(i));
        // Each entry is one second older than the one before, so the index i is also its place in
        // the newest-first order. The row numbers used below rely on this.
        made.date = clock.nowMs() - qint64(i) * 1000;
        const QByteArray json = database->saveRecord(made, made.date, 0);
        // Expects what the stored bytes decode to and not `made`, since odd text can change in
        // encoding.
        expected.append(HistoryEntry::decode(json));
    }
    database->exec("COMMIT");
    EXPECT_EQ(database->loadRecords(), expected);
    EXPECT_EQ(openDatabase()->loadRecords(), expected);

    // Seals `plain` for one row's id and stores it in another row. With both numbers equal the
    // seal opens and the JSON is what fails; with different ones the seal itself fails.
    const auto sealAs = [&](int row, const QByteArray& plain, int sealedFor) {
        const QString id = expected[sealedFor].lowerId();
        ASSERT_TRUE(poke(databasePath(),
                         u"UPDATE records SET json=x'%1' WHERE id='%2'"_s.arg(
                             QString::fromLatin1(database->cipher().seal(plain, u"record"_s, id).toHex()),
                             expected[row].lowerId())));
    };
    // Names the error that ended the load, so the checks below can tell which bad row was the
    // deciding one.
    const auto errorOf = [&]() -> std::string {
        try {
            database->loadRecords();
        } catch (const HistoryLocalCipher::AuthenticationFailure&) {
            return "authentication";
        } catch (const Json::DecodeError&) {
            return "decode";
        } catch (const HistoryFailure& failure) {
            return "database " + failure.description().toStdString();
        }
        return "none";
    };
    sealAs(11'000, "{}", 11'000);
    EXPECT_EQ(errorOf(), "decode");
    // Row 9,000 comes before row 11,000 in the order, so its error replaces the earlier one.
    sealAs(9'000, expected[1].encoded(), 1);
    EXPECT_EQ(errorOf(), "authentication");
    // Row 9,500 lies behind row 9,000 and must not change the answer, though it is a third kind of
    // damage.
    ASSERT_TRUE(
        poke(databasePath(), u"UPDATE records SET json=x'' WHERE id='%1'"_s.arg(expected[9'500].lowerId())));
    EXPECT_EQ(errorOf(), "authentication");
    // Row 30 now leads, and then row 20 in front of it. Rows so near the start must win over those
    // far behind, whichever thread finishes first.
    sealAs(30, "[]", 30);
    EXPECT_EQ(errorOf(), "decode");
    ASSERT_TRUE(
        poke(databasePath(), u"UPDATE records SET json=x'' WHERE id='%1'"_s.arg(expected[20].lowerId())));
    EXPECT_EQ(errorOf(), "database record without json");
}

// Every bad database fails the open the designed way and leaves the file as it was.
TEST_F(HistoryDatabaseTest, BadDatabasesFailTheOpenAndStayUntouched) {
    const struct {
        const char* name;
        std::function<void(HistoryDatabaseTest&)> damage;
        std::function<void()> expect;
    } cases[] = {
        {"another owner",
         [](HistoryDatabaseTest& t) {
             poke(t.databasePath(),
                  QStringLiteral("UPDATE meta SET value='x@example.com' WHERE key='owner'"));
         },
         {}},
        {"not ready",
         [](HistoryDatabaseTest& t) {
             poke(t.databasePath(), QStringLiteral("DELETE FROM meta WHERE key='migrationReady'"));
         },
         {}},
        {"newer layout",
         [](HistoryDatabaseTest& t) {
             poke(t.databasePath(), QStringLiteral("ALTER TABLE records ADD COLUMN extra TEXT"));
         },
         {}},
        {"not a database",
         [](HistoryDatabaseTest& t) {
             // The side files go too, so that SQLite meets nothing but the 4096 meaningless bytes.
             QFile::remove(t.databasePath() + QStringLiteral("-wal"));
             QFile::remove(t.databasePath() + QStringLiteral("-shm"));
             QFile file(t.databasePath());
             file.open(QIODevice::WriteOnly | QIODevice::Truncate);
             file.write(QByteArray(4096, 'x'));
         },
         {}},
        {"damaged page",
         [](HistoryDatabaseTest& t) {
             QFile file(t.databasePath());
             file.open(QIODevice::ReadWrite);
             // The page size is asked for before the damage, while the file can still be read.
             // With 4096-byte pages and a file of 40,960 bytes, the last page would start at
             // 36,864.
             const qint64 pageSize = peek(t.databasePath(), QStringLiteral("PRAGMA page_size")).toLongLong();
             // The header of the last b-tree page: an invalid page type.
             file.seek(file.size() - pageSize);
             file.write(QByteArray(8, '\x7f'));
         },
         {}},
        {"base link is a file",
         [](HistoryDatabaseTest& t) {
             // The link has to go first. Opening it for writing would follow it and empty the
             // database it points to, which is a different kind of damage.
             QFile::remove(t.dir() + QStringLiteral("/history.sqlite"));
             QFile file(t.dir() + QStringLiteral("/history.sqlite"));
             file.open(QIODevice::WriteOnly);
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A home for each case keeps one case's damage out of the next. Keys cached in memory
        // would outlast that change, so they are dropped as well.
        TempHome caseHome;
        HistoryLocalCipher::forgetCachedKeys();
        openDatabase(); // closed again at once
        c.damage(*this);
        // Taken after the damage, so equality shows that the failed open neither repaired nor
        // replaced the file.
        const QByteArray before = fileHash(databasePath());
        EXPECT_EQ(historyFailureOf([&] { openDatabase(); }), HistoryFailure::Kind::database);
        EXPECT_EQ(fileHash(databasePath()), before);
    }
}

TEST_F(HistoryDatabaseTest, AMissingOrDamagedKeyFailsTheOpenOfAnExistingHistory) {
    const auto saved = openDatabase();
    saved->replaceEntries({entry(day)}, 0, std::nullopt);
    const QByteArray before = fileHash(databasePath());
    const QString account = Crypto::sha256Hex("local");
    // The key has two places, the keychain and the memory cache. With just one of them cleared,
    // the open could still find it.
    keychain.remove(HistoryLocalCipher::keychainService, account);
    HistoryLocalCipher::forgetCachedKeys();
    EXPECT_THROW(openDatabase(), HistoryLocalCipher::Failure);
    EXPECT_EQ(keychain.itemCount(), 0); // no new key over the old data
    // A key of the right length but with other bytes: the lookup now succeeds, and the failure
    // moves to the first thing the key can't open.
    keychain.add(HistoryLocalCipher::keychainService, account, Crypto::randomBytes(32),
                 Keychain::Accessibility::AfterFirstUnlockThisDeviceOnly);
    EXPECT_THROW(openDatabase(), HistoryLocalCipher::AuthenticationFailure);
    EXPECT_EQ(fileHash(databasePath()), before);
}

TEST_F(HistoryDatabaseTest, ALegacyDatabaseWaitsForItsMigration) {
    QDir().mkpath(accountFolder());
    // This lies in the account folder, while the link of the same name lies in the base folder.
    // Its presence must stop the open before a new database or key is made, and its bytes must
    // stay as they are.
    QFile legacy(accountFolder() + QStringLiteral("/history.sqlite"));
    legacy.open(QIODevice::WriteOnly);
    legacy.write("legacy bytes");
    legacy.close();
    EXPECT_EQ(historyFailureOf([&] { openDatabase(); }), HistoryFailure::Kind::damagedLegacy);
    EXPECT_FALSE(QFileInfo::exists(databasePath()));
    EXPECT_EQ(keychain.itemCount(), 0);
    ASSERT_TRUE(legacy.open(QIODevice::ReadOnly));
    EXPECT_EQ(legacy.readAll(), "legacy bytes");
}

TEST_F(HistoryDatabaseTest, ADatabaseLockedByAnotherWriterFailsAfterTheBusyTimeout) {
    // Creates the file and closes it again, so the other connection has something to lock.
    openDatabase();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(databasePath()).constData(), &other), SQLITE_OK);
    // In WAL mode this keeps other writers out, while readers may go on.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(historyFailureOf([&] { openDatabase(); }), HistoryFailure::Kind::database);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Once the lock is gone the open works, so the failed attempt left nothing behind that blocks
    // it.
    EXPECT_NO_THROW(openDatabase());
}

TEST_F(HistoryDatabaseTest, TheCommandLineToolReadsTheDesignedSchema) {
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (tool.isEmpty()) {
        GTEST_SKIP() << "no sqlite3 command-line tool";
    }
    // The retention of 30 goes to the meta table as appliedHistoryDays. The list of keys below has
    // no historyDays, which the retention test finds after prune.
    openDatabase()->replaceEntries({entry(day)}, 30, std::nullopt);
    // The tool runs as a separate process in read-only mode, so it can't change what it inspects.
    // Its error output is shown if the exit code isn't 0.
    const auto run = [&](const QString& command) {
        QProcess process;
        process.start(tool, {QStringLiteral("-readonly"), databasePath(), command});
        process.waitForFinished(30'000);
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
        return QString::fromUtf8(process.readAllStandardOutput());
    };
    EXPECT_EQ(
        run(QStringLiteral(".schema")),
        QStringLiteral(
            "CREATE TABLE meta(key TEXT PRIMARY KEY,value TEXT NOT NULL);\n"
            "CREATE TABLE records(id TEXT PRIMARY KEY,date INTEGER NOT NULL,raw TEXT NOT NULL,clean TEXT NOT "
            "NULL,audioMs INTEGER NOT NULL,cancelled INTEGER NOT NULL,app TEXT,translated INTEGER NOT "
            "NULL,updated INTEGER NOT NULL,json BLOB NOT NULL,expiresAt INTEGER NOT NULL DEFAULT 0);\n"
            "CREATE INDEX records_date ON records(date,id);\n"
            "CREATE TABLE operations(id TEXT PRIMARY KEY,version TEXT NOT NULL,updated INTEGER NOT NULL,date "
            "INTEGER NOT NULL,deleted INTEGER NOT NULL,expiresAt INTEGER NOT NULL,payload TEXT,pending "
            "INTEGER NOT NULL);\n"
            "CREATE INDEX operations_pending ON operations(pending) WHERE pending=1;\n"));
    EXPECT_EQ(run(QStringLiteral("PRAGMA journal_mode")), QStringLiteral("wal\n"));
    EXPECT_EQ(run(QStringLiteral("SELECT key||'='||value FROM meta ORDER BY key")),
              QStringLiteral(
                  "aiAllowed=0\nappliedHistoryDays=30\nlocalEncryption=1\nmigrationReady=1\nowner=local\n"));
    // raw and clean are empty, the json is a blob, deleted is 0 and pending is 1, which joins to
    // "blob01".
    EXPECT_EQ(
        run(QStringLiteral("SELECT raw||clean||typeof(json)||deleted||pending FROM records JOIN operations "
                           "USING(id)")),
        QStringLiteral("blob01\n"));
}

} // namespace

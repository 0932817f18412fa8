/*
 * Checks how the history database seals its entries for upload and merges what other devices send.
 * Local saves leave pending rows, which pendingOperations seals into envelopes and markSynced
 * acknowledges by version; applyRemote takes the opposite path, opening envelopes and writing the
 * winners to records and operations. The envelope's fields are bound to the payload as associated
 * data, so they must be final before sealing. The tests act through the database object but often
 * read or alter its file directly, to set up states that saves alone would not produce and to
 * compare the file with what the object holds in memory.
 */
#include "HistoryTestSupport.h"

#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Json.h"
#include "history/HistoryFailure.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

using namespace Qt::Literals::StringLiterals;
using Envelope = HistoryDatabase::Envelope;

namespace {

const QByteArray syncKey = QByteArray(32, '\x07');
// The id of a key is the hash of its bytes. It is part of the associated data, so a payload opens
// only with the matching pair of key and id.
const QString keyId = Crypto::sha256Hex(syncKey);

// Returns nothing both when the work succeeds and when it throws some other exception, so
// comparing the result with a kind fails in either case.
std::optional<HistoryFailure::Kind> failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const HistoryFailure& failure) {
        return failure.kind();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::nullopt;
}

// What another device would send for `entry`.
Envelope sealedEnvelope(const HistoryEntry& entry, qint64 updated, const QString& version = {},
                        const QByteArray& key = syncKey) {
    // The payload is filled in last because sealing reads the other fields as associated data. A
    // test that changes one of them afterwards gets an envelope that no longer opens. An empty
    // version is replaced by a fresh UUID.
    Envelope envelope{entry.lowerId(),
                      version.isEmpty() ? HistoryIds::lower(QUuid::createUuid()) : version,
                      updated,
                      entry.date,
                      false,
                      0,
                      {}};
    envelope.payload = HistoryDatabase::sealSyncPayload(HistoryDatabase::syncPayload(envelope, entry), key,
                                                        Crypto::sha256Hex(key), envelope);
    return envelope;
}

// A deletion carries no payload and uses its update time as its date as well. Each call makes a
// new version, so two tombstones for one entry are never equal.
Envelope tombstone(const QUuid& id, qint64 updated) {
    return Envelope{
        HistoryIds::lower(id), HistoryIds::lower(QUuid::createUuid()), updated, updated, true, 0, {}};
}

} // namespace

class HistoryDatabaseSyncTest : public HistoryTest {
protected:
    // Reads the column from the file rather than through the database object, so it shows what was
    // really written.
    QVariant operationColumn(const QString& column, const QUuid& id, const QString& owner = u"local"_s) {
        return peek(databasePath(owner),
                    u"SELECT %1 FROM operations WHERE id='%2'"_s.arg(column, HistoryIds::lower(id)));
    }
    qint64 count(const QString& sql, const QString& owner) {
        return peek(databasePath(owner), sql).toLongLong();
    }
};

TEST_F(HistoryDatabaseSyncTest, AssociatedDataJoinsTheFieldsInOrder) {
    // The order is prefix, key id, id, version, updated, date, deleted, expiresAt. The deleted
    // flag is written as 0 or 1 and negative times keep their sign. The payload is left out, since
    // it is what the text protects.
    EXPECT_EQ(HistoryDatabase::syncAssociatedData(u"k"_s, Envelope{u"x"_s, u"v"_s, 5, 3, false, 0, {}}),
              "velmora.history.v1|k|x|v|5|3|0|0");
    EXPECT_EQ(HistoryDatabase::syncAssociatedData(u"k"_s, Envelope{u"x"_s, u"v"_s, -1, 0, true, 9, {}}),
              "velmora.history.v1|k|x|v|-1|0|1|9");
}

TEST_F(HistoryDatabaseSyncTest, BatchesAreEightyAndASealedRowIsResentUnchangedUntilAcknowledged) {
    auto database = openDatabase();
    QList<HistoryEntry> entries;
    // One entry more than a batch holds, so the first batch is full and a single row stays behind.
    // The ages differ by a second, which gives every entry its own date.
    for (int i = 0; i < 81; ++i) {
        entries.append(entry(i * 1000, u"secret words %1"_s.arg(i)));
    }
    database->replaceEntries(entries, 0, std::nullopt);

    const QList<Envelope> first = database->pendingOperations(syncKey, keyId);
    ASSERT_EQ(first.size(), 80);
    for (const Envelope& envelope : first) {
        EXPECT_FALSE(envelope.deleted);
        EXPECT_FALSE(envelope.payload.contains(u"secret"_s));
        // Opening with the associated data rebuilt from the envelope proves that the fields sent
        // in the clear are the ones that were sealed.
        const auto plain = Crypto::open(syncKey, QByteArray::fromBase64(envelope.payload.toLatin1()),
                                        HistoryDatabase::syncAssociatedData(keyId, envelope));
        ASSERT_TRUE(plain);
        const Json::Value object = Json::parseOrThrow(*plain);
        EXPECT_EQ(object.at("id").get<std::string>(), envelope.id.toStdString());
        EXPECT_EQ(object.at("updated").get<qint64>(), envelope.updated);
        EXPECT_EQ(object.at("date").get<qint64>(), envelope.date);
        EXPECT_TRUE(
            QString::fromStdString(object.at("raw").get<std::string>()).startsWith(u"secret words"_s));
    }
    // Not acknowledged: the same rows with the same sealed text.
    EXPECT_EQ(database->pendingOperations(syncKey, keyId), first);

    // One entry changes after the upload: its acknowledgement no longer matches its version.
    HistoryEntry edited = entries.first();
    // Looked up by id because the order within a batch is not assumed. The edited entry must be in
    // the first batch, or acknowledging that batch would say nothing about stale versions.
    const auto editedIt =
        std::find_if(first.begin(), first.end(), [&](const Envelope& e) { return e.id == edited.lowerId(); });
    ASSERT_NE(editedIt, first.end());
    edited.clean = u"edited"_s;
    entries.first() = edited;
    database->replaceEntries(entries, 0, std::nullopt);
    // Acknowledges the batch as it was uploaded. The edit has given its row a new version, so 79
    // of the 80 rows are settled, and the edited one stays pending together with the 81st.
    database->markSynced(first);

    const QList<Envelope> second = database->pendingOperations(syncKey, keyId);
    QStringList ids;
    for (const Envelope& envelope : second) {
        ids.append(envelope.id);
    }
    EXPECT_EQ(second.size(), 2);
    EXPECT_TRUE(ids.contains(edited.lowerId()));
    database->markSynced(second);
    EXPECT_TRUE(database->pendingOperations(syncKey, keyId).isEmpty());
}

TEST_F(HistoryDatabaseSyncTest, APendingLiveRowWithoutItsRecordFailsEveryBatch) {
    auto database = openDatabase();
    const HistoryEntry kept = entry(0);
    database->replaceEntries({kept}, 0, std::nullopt);
    // This first batch stores the sealed payload in the row. Clearing it below forces the next
    // batch to seal again from the record, which is then gone.
    database->pendingOperations(syncKey, keyId);
    ASSERT_TRUE(poke(databasePath(), u"UPDATE operations SET payload=NULL; DELETE FROM records"_s));
    EXPECT_EQ(failureOf([&] { database->pendingOperations(syncKey, keyId); }),
              HistoryFailure::Kind::database);
    // The second attempt fails like the first: the broken row is neither skipped nor marked as
    // done after a failure.
    EXPECT_EQ(failureOf([&] { database->pendingOperations(syncKey, keyId); }),
              HistoryFailure::Kind::database);
}

TEST_F(HistoryDatabaseSyncTest, PlaintextsUpToTheLimitAreSealedAndOneByteMoreIsRefused) {
    const Envelope operation{u"x"_s, u"v"_s, 1, 1, false, 0, {}};
    const QString sealed =
        HistoryDatabase::sealSyncPayload(QByteArray(32740, 'a'), syncKey, keyId, operation);
    // Sealing adds 28 bytes, so the largest plaintext of 32740 bytes becomes exactly 32768 bytes
    // before base64.
    EXPECT_EQ(QByteArray::fromBase64(sealed.toLatin1()).size(), 32740 + 28);
    EXPECT_EQ(failureOf([&] {
                  HistoryDatabase::sealSyncPayload(QByteArray(32741, 'a'), syncKey, keyId, operation);
              }),
              HistoryFailure::Kind::protocolError);

    // In a batch the oversized entry stops the batch with the same failure.
    auto database = openDatabase();
    // The text alone is 33,000 single-byte characters, above the 32740 limit even before the other
    // JSON fields are added.
    database->replaceEntries({entry(0, QString(33'000, u'w'))}, 0, std::nullopt);
    EXPECT_EQ(failureOf([&] { database->pendingOperations(syncKey, keyId); }),
              HistoryFailure::Kind::protocolError);
}

TEST_F(HistoryDatabaseSyncTest, MergeRules) {
    const qint64 now = Clock::current().nowMs();
    // The two versions differ only in their first digit, so where the times are equal, that digit
    // decides which version is later.
    const QString low = u"10000000-0000-4000-8000-000000000000"_s;
    const QString high = u"90000000-0000-4000-8000-000000000000"_s;
    enum class Local { none, live, tombstone };
    struct Case {
        const char* name;
        Local local;
        qint64 localUpdated;
        QString localVersion;
        bool receivedTombstone;
        qint64 receivedUpdated;
        QString receivedVersion;
        bool applied;
    };
    // Between live rows the later time wins, then the greater version, and a full tie changes
    // nothing. Deletion stands above both: a tombstone from 1000 ms ago removes a row updated now,
    // and a local tombstone is not revived by a newer live envelope.
    const QList<Case> cases = {
        {"no local row", Local::none, 0, {}, false, now - 10, high, true},
        {"newer wins", Local::live, now - 10, low, false, now - 5, low, true},
        {"older loses", Local::live, now - 5, low, false, now - 10, high, false},
        {"equal time, later version", Local::live, now - 5, low, false, now - 5, high, true},
        {"equal time, earlier version", Local::live, now - 5, high, false, now - 5, low, false},
        {"equal time and version", Local::live, now - 5, high, false, now - 5, high, false},
        {"tombstone beats a newer local", Local::live, now, low, true, now - 1000, low, true},
        {"local tombstone beats a newer live", Local::tombstone, now - 1000, low, false, now, high, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own owner and with it its own database file, so no row carries over
        // from the case before.
        const QString owner = QString::fromUtf8(c.name);
        auto database = openDatabase(owner);
        HistoryEntry local = entry(60'000, u"local"_s);
        if (c.local != Local::none) {
            database->replaceEntries({local}, 0, std::nullopt);
            if (c.local == Local::tombstone) {
                // Saving a list that lacks the entry is what turns its row into a tombstone.
                database->replaceEntries({}, 0, std::nullopt);
            }
            // The time and version are set in the file because a save picks its own, and the table
            // needs exact values to produce ties.
            ASSERT_TRUE(poke(
                databasePath(owner),
                u"UPDATE operations SET updated=%1,version='%2'"_s.arg(c.localUpdated).arg(c.localVersion)));
        }
        // Same id, date and raw text as the local entry; only the clean text differs, so loading
        // shows which side won.
        HistoryEntry remote = local;
        remote.clean = u"remote"_s;
        const Envelope received = c.receivedTombstone
                                      ? tombstone(local.id, c.receivedUpdated)
                                      : sealedEnvelope(remote, c.receivedUpdated, c.receivedVersion);
        const bool removed = database->applyRemote({received}, syncKey, keyId, 0);
        const QList<HistoryEntry> loaded = database->loadRecords();
        if (!c.applied) {
            // The return value reports removed records only. An envelope that loses gives false,
            // and so may one that was applied.
            EXPECT_FALSE(removed);
            EXPECT_EQ(operationColumn(u"version"_s, local.id, owner).toString(), c.localVersion);
            continue;
        }
        // Compared with the envelope and not with the table, because tombstone() makes its own
        // version.
        EXPECT_EQ(operationColumn(u"version"_s, local.id, owner).toString(), received.version);
        // A merged row is already known to the other side, so it must not be queued for upload
        // again.
        EXPECT_EQ(operationColumn(u"pending"_s, local.id, owner).toLongLong(), 0);
        if (c.receivedTombstone) {
            EXPECT_TRUE(removed);
            EXPECT_TRUE(loaded.isEmpty());
            EXPECT_EQ(operationColumn(u"deleted"_s, local.id, owner).toLongLong(), 1);
        } else {
            ASSERT_EQ(loaded.size(), 1);
            EXPECT_EQ(loaded.first().clean, u"remote"_s);
            EXPECT_EQ(loaded.first().raw, local.raw);
            EXPECT_EQ(loaded.first().date, local.date);
            // The payload is stored as received, not sealed anew.
            EXPECT_EQ(operationColumn(u"payload"_s, local.id, owner).toString(), received.payload);
        }
    }
}

TEST_F(HistoryDatabaseSyncTest, ExpiredAndOutOfRetentionEnvelopesCarryNoEntry) {
    auto database = openDatabase();
    HistoryEntry stored = entry(2 * day, u"here"_s);
    database->replaceEntries({stored}, 0, std::nullopt);
    database->pendingOperations(syncKey, keyId);
    database->markSynced(database->pendingOperations(syncKey, keyId));

    // A live envelope that has expired removes the record and keeps an empty, acknowledged row.
    Envelope expired = sealedEnvelope(stored, Clock::current().nowMs() + 1);
    expired.expiresAt = Clock::current().nowMs() - 1;
    // Changing the expiry after sealing breaks the associated data, and the payload is emptied as
    // well. The merge still accepts the envelope, so an expired one is applied without being
    // opened.
    expired.payload.clear();
    EXPECT_TRUE(database->applyRemote({expired}, syncKey, keyId, 0));
    EXPECT_TRUE(database->loadRecords().isEmpty());
    // A NULL column and an empty text both read as an empty string here, so either form passes.
    EXPECT_EQ(operationColumn(u"payload"_s, stored.id).toString(), QString());
    EXPECT_EQ(operationColumn(u"pending"_s, stored.id).toLongLong(), 0);
    // Expiry is not deletion: the record is gone, but the row does not become a tombstone.
    EXPECT_EQ(operationColumn(u"deleted"_s, stored.id).toLongLong(), 0);

    // Retention of 30 days: 31 days old is not stored, 29 is; with no retention both are.
    for (const int days : {30, 0}) {
        SCOPED_TRACE(days);
        database = openDatabase(u"retention %1"_s.arg(days));
        const HistoryEntry old = entry(31 * day, u"old"_s);
        const HistoryEntry recent = entry(29 * day, u"recent"_s);
        const qint64 updated = Clock::current().nowMs();
        // Leaving out an entry that was never stored does not count as a removal, so the result is
        // false for both retention settings.
        EXPECT_FALSE(database->applyRemote({sealedEnvelope(old, updated), sealedEnvelope(recent, updated)},
                                           syncKey, keyId, days));
        QStringList texts;
        for (const HistoryEntry& loaded : database->loadRecords()) {
            texts.append(loaded.raw);
        }
        // Entries load newest first, which puts the one of 29 days before the one of 31.
        const QStringList expected =
            days == 30 ? QStringList{u"recent"_s} : QStringList{u"recent"_s, u"old"_s};
        EXPECT_EQ(texts, expected);
    }
}

TEST_F(HistoryDatabaseSyncTest, OneBadEnvelopeRejectsTheWholeListAndWritesNothing) {
    const qint64 now = Clock::current().nowMs();
    const HistoryEntry other = entry(1000, u"other"_s);
    // Alters the content and seals it again with the right key and associated data. The payload
    // therefore opens, and only the checks on the content itself can refuse it.
    const auto withPlaintext = [&](const std::function<void(Json::Value&)>& change) {
        Envelope envelope = sealedEnvelope(other, now);
        Json::Value object = Json::parseOrThrow(HistoryDatabase::syncPayload(envelope, other));
        change(object);
        envelope.payload =
            QString::fromLatin1(Crypto::seal(syncKey, Json::encodeOrThrow(object),
                                             HistoryDatabase::syncAssociatedData(keyId, envelope))
                                    ->toBase64());
        return envelope;
    };
    struct Case {
        const char* name;
        std::function<Envelope()> make;
        std::optional<HistoryFailure::Kind> kind; // none: another error than HistoryFailure
    };
    const QList<Case> cases = {
        {"id is no UUID",
         [&] {
             Envelope e = sealedEnvelope(other, now);
             // The id is also part of the associated data, so opening would fail with a key error.
             // Expecting a protocol error means that the form of the id is checked before the
             // payload is opened.
             e.id = u"x"_s;
             return e;
         },
         HistoryFailure::Kind::protocolError},
        {"version is no UUID",
         [&] {
             Envelope e = sealedEnvelope(other, now);
             e.version = u"v"_s;
             return e;
         },
         HistoryFailure::Kind::protocolError},
        {"payload is not base64",
         [&] {
             Envelope e = sealedEnvelope(other, now);
             e.payload = u"%%%%"_s;
             return e;
         },
         HistoryFailure::Kind::key},
        {"payload without padding",
         [&] {
             Envelope e = sealedEnvelope(other, now);
             // Removes the padding, and if the length was a multiple of four without any, one more
             // character. The result is then never a whole number of base64 groups: 40 characters
             // without padding become 39.
             while (e.payload.endsWith(u'=')) {
                 e.payload.chop(1);
             }
             if (e.payload.size() % 4 == 0) {
                 e.payload.chop(1);
             }
             return e;
         },
         HistoryFailure::Kind::key},
        {"tampered",
         [&] {
             Envelope e = sealedEnvelope(other, now);
             QByteArray bytes = QByteArray::fromBase64(e.payload.toLatin1());
             // Flips one bit of the sealed bytes. The index is always in range, since sealing
             // alone adds 28 bytes.
             bytes[20] = char(bytes[20] ^ 1);
             e.payload = QString::fromLatin1(bytes.toBase64());
             return e;
         },
         HistoryFailure::Kind::key},
        {"sealed under another key", [&] { return sealedEnvelope(other, now, {}, QByteArray(32, '\x08')); },
         HistoryFailure::Kind::key},
        {"envelope time moved",
         [&] {
             Envelope e = sealedEnvelope(other, now);
             // The content still holds the old time, but the associated data is built from the new
             // one, so opening fails before the two are compared.
             e.updated += 1;
             return e;
         },
         HistoryFailure::Kind::key},
        {"content updated 1 ms off",
         [&] { return withPlaintext([&](Json::Value& o) { o["updated"] = now + 1; }); },
         HistoryFailure::Kind::protocolError},
        {"content of another id",
         [&] {
             // The envelope's own id stays valid, and only the id inside the sealed content
             // differs; the two must agree.
             return withPlaintext(
                 [&](Json::Value& o) { o["id"] = HistoryIds::lower(QUuid::createUuid()).toStdString(); });
         },
         HistoryFailure::Kind::protocolError},
        {"content without clean", [&] { return withPlaintext([](Json::Value& o) { o.erase("clean"); }); },
         HistoryFailure::Kind::protocolError},
        {"content date as text", [&] { return withPlaintext([](Json::Value& o) { o["date"] = "3"; }); },
         HistoryFailure::Kind::protocolError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString owner = QString::fromUtf8(c.name);
        auto database = openDatabase(owner);
        const HistoryEntry good = entry(2000, u"good"_s);
        const HistoryEntry local = entry(3000, u"local"_s);
        database->replaceEntries({local}, 0, std::nullopt);
        const qint64 rowsBefore = count(u"SELECT count(*) FROM operations"_s, owner);
        // The bad envelope comes last, behind a new entry and a deletion that would both succeed
        // alone. Had either been kept, the row count or the loaded entries below would differ.
        const QList<Envelope> list = {sealedEnvelope(good, now), tombstone(local.id, now), c.make()};
        bool threw = false;
        try {
            database->applyRemote(list, syncKey, keyId, 0);
        } catch (const HistoryFailure& failure) {
            threw = true;
            ASSERT_TRUE(c.kind);
            EXPECT_EQ(failure.kind(), *c.kind);
        } catch (const std::exception&) {
            threw = true;
            EXPECT_FALSE(c.kind);
        }
        EXPECT_TRUE(threw);
        EXPECT_EQ(count(u"SELECT count(*) FROM operations"_s, owner), rowsBefore);
        // Loading afterwards also shows that the entries held by the object were not changed by
        // the rejected list.
        ASSERT_EQ(database->loadRecords().size(), 1);
        EXPECT_EQ(database->loadRecords().first().raw, u"local"_s);
    }
}

TEST_F(HistoryDatabaseSyncTest, AnswersAreDecodedStrictly) {
    const QJsonObject good = Envelope{u"i"_s, u"v"_s, 1, 2, false, 0, u""_s}.toJson();
    // An undefined value removes the field and any other value replaces it, so each bad answer
    // differs from a good one in a single place.
    const auto with = [&](const QString& key, const QJsonValue& value) {
        QJsonObject changed = good;
        if (value.isUndefined()) {
            changed.remove(key);
        } else {
            changed.insert(key, value);
        }
        return changed;
    };
    EXPECT_EQ(HistoryDatabase::decodeEnvelopes(QJsonObject{{u"entries"_s, QJsonArray{good}}}).first(),
              (Envelope{u"i"_s, u"v"_s, 1, 2, false, 0, u""_s}));
    EXPECT_TRUE(HistoryDatabase::decodeEnvelopes(QJsonObject{{u"entries"_s, QJsonArray{}}}).isEmpty());

    // 1e300 is a whole number but far beyond the range of qint64, which ends near 9.2e18, so it
    // must be refused rather than converted.
    const QJsonObject huge =
        QJsonDocument::fromJson(
            R"({"entries":[{"id":"i","version":"v","updated":1e300,"date":2,"deleted":false,"expiresAt":0,"payload":""}]})")
            .object();
    // Missing fields, wrong types, null and fractions are errors, not defaults: deleted given as 0
    // is not read as false, and "1" is not read as a number. One bad element also fails a list
    // that starts with a good one.
    const QList<QJsonObject> bad = {
        {},
        {{u"cursor"_s, u"c"_s}},
        {{u"entries"_s, u"x"_s}},
        {{u"entries"_s, QJsonArray{1}}},
        {{u"entries"_s, QJsonArray{good, QJsonArray{}}}},
        {{u"entries"_s, QJsonArray{with(u"id"_s, QJsonValue::Undefined)}}},
        {{u"entries"_s, QJsonArray{with(u"payload"_s, QJsonValue::Undefined)}}},
        {{u"entries"_s, QJsonArray{with(u"expiresAt"_s, QJsonValue::Undefined)}}},
        {{u"entries"_s, QJsonArray{with(u"deleted"_s, 0)}}},
        {{u"entries"_s, QJsonArray{with(u"updated"_s, u"1"_s)}}},
        {{u"entries"_s, QJsonArray{with(u"date"_s, 1.5)}}},
        {{u"entries"_s, QJsonArray{with(u"version"_s, QJsonValue::Null)}}},
        {{u"entries"_s, QJsonArray{with(u"payload"_s, 7)}}},
        huge,
    };
    for (const QJsonObject& response : bad) {
        // These cases have no names, so the trace prints the response itself.
        SCOPED_TRACE(QJsonDocument(response).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_EQ(failureOf([&] { HistoryDatabase::decodeEnvelopes(response); }),
                  HistoryFailure::Kind::protocolError);
    }
}

// Merges and saves keep what the database holds in memory in step with the file, whether they change records
// or not, so the next load, upload batch and merge see exactly what is stored.
TEST_F(HistoryDatabaseSyncTest, TheLoadedEntriesFollowMergesAndSaves) {
    auto database = openDatabase();
    const HistoryEntry first = entry(3000, u"first"_s);
    const HistoryEntry second = entry(2000, u"second"_s);
    const auto texts = [&] {
        QStringList result;
        for (const HistoryEntry& loaded : database->loadRecords()) {
            result.append(loaded.raw);
        }
        return result;
    };
    database->replaceEntries({first, second}, 0, std::nullopt);
    // The list was saved as first, second but loads by date with the newest first: second is 2000
    // ms old and first 3000 ms.
    EXPECT_EQ(texts(), (QStringList{u"second"_s, u"first"_s}));
    database->replaceEntries({first, second}, 0, std::nullopt); // nothing changes
    EXPECT_EQ(texts(), (QStringList{u"second"_s, u"first"_s}));

    const HistoryEntry pulled = entry(1000, u"pulled"_s);
    const qint64 now = Clock::current().nowMs();
    database->applyRemote({sealedEnvelope(pulled, now)}, syncKey, keyId, 0);
    EXPECT_EQ(texts(), (QStringList{u"pulled"_s, u"second"_s, u"first"_s}));
    // A page whose every envelope loses leaves the list as it is.
    database->applyRemote({sealedEnvelope(pulled, now - 5)}, syncKey, keyId, 0);
    EXPECT_EQ(texts(), (QStringList{u"pulled"_s, u"second"_s, u"first"_s}));

    database->applyRemote({tombstone(second.id, now + 1)}, syncKey, keyId, 0);
    // Asked before the next load, so the merge itself must have dropped the deleted entry from
    // memory.
    EXPECT_FALSE(database->isCached(second.id));
    EXPECT_TRUE(database->isCached(pulled.id));
    EXPECT_EQ(texts(), (QStringList{u"pulled"_s, u"first"_s}));

    // The pulled entry, changed here, goes up with the text it has now.
    HistoryEntry edited = pulled;
    edited.clean = u"edited"_s;
    // The merge stored the payload received for this entry. The edit has to replace it, or the
    // upload would send the old sealed text again.
    database->replaceEntries({edited, first}, 0, std::nullopt);
    // A merge of an unrelated entry between the edit and the upload must not bring back the
    // earlier content.
    database->applyRemote({sealedEnvelope(entry(500, u"later"_s), now + 2)}, syncKey, keyId, 0);
    bool sent = false;
    for (const Envelope& envelope : database->pendingOperations(syncKey, keyId)) {
        if (envelope.id == edited.lowerId()) {
            const auto opened = Crypto::open(syncKey, QByteArray::fromBase64(envelope.payload.toLatin1()),
                                             HistoryDatabase::syncAssociatedData(keyId, envelope));
            ASSERT_TRUE(opened);
            EXPECT_TRUE(opened->contains("edited"));
            sent = true;
        }
    }
    // Without this flag the loop would also pass if the edited entry were missing from the batch.
    EXPECT_TRUE(sent);
}

TEST_F(HistoryDatabaseSyncTest, TheRebuildRunsOnceAndGivesEveryLiveEntryANewerVersion) {
    auto database = openDatabase();
    const HistoryEntry first = entry(1000);
    database->replaceEntries({first}, 0, std::nullopt);
    // No batch has been requested yet, so the rebuild is still due. With pending at 0 the row
    // would not go up by itself; its presence in the batch comes from the rebuild.
    ASSERT_TRUE(poke(databasePath(), u"UPDATE operations SET pending=0, updated=%1"_s.arg(
                                         std::numeric_limits<qint64>::max())));
    const QString before = operationColumn(u"version"_s, first.id).toString();
    const QList<Envelope> batch = database->pendingOperations(syncKey, keyId);
    ASSERT_EQ(batch.size(), 1);
    EXPECT_NE(batch.first().version, before);
    // The time is already the largest qint64 and cannot be raised without overflowing, so it stays
    // there and the new version alone marks the row as newer.
    EXPECT_EQ(batch.first().updated, std::numeric_limits<qint64>::max());
    // The stored marker is what keeps the rebuild from running again; the empty batch at the end
    // confirms it.
    EXPECT_EQ(database->metaValue(u"fullPayloadV2"_s), u"1"_s);
    database->markSynced(batch);
    EXPECT_TRUE(database->pendingOperations(syncKey, keyId).isEmpty());
}

TEST_F(HistoryDatabaseSyncTest, RequeueTakesTombstonesAndStoredEntriesButNotExpiredOnes) {
    auto database = openDatabase();
    const HistoryEntry kept = entry(1000, u"kept"_s);
    const HistoryEntry removed = entry(2000, u"removed"_s);
    const HistoryEntry expiring = entry(3000, u"expiring"_s);
    database->replaceEntries({kept, removed, expiring}, 0, std::nullopt);
    // Saving without the second entry leaves a tombstone for it, which is then acknowledged along
    // with the two live rows.
    database->replaceEntries({kept, expiring}, 0, std::nullopt);
    database->markSynced(database->pendingOperations(syncKey, keyId));
    // An expiry of 1 lies far in the past, so the next expiry run drops this record.
    ASSERT_TRUE(
        poke(databasePath(), u"UPDATE records SET expiresAt=1 WHERE id='%1'"_s.arg(expiring.lowerId())));
    database->expireRecords();
    // Expiring a record queues nothing for upload, so what the next batch contains comes from
    // requeueAll alone.
    ASSERT_TRUE(database->pendingOperations(syncKey, keyId).isEmpty());
    const QString keptPayload = operationColumn(u"payload"_s, kept.id).toString();

    database->requeueAll();
    const QList<Envelope> again = database->pendingOperations(syncKey, keyId);
    QStringList ids;
    for (const Envelope& envelope : again) {
        ids.append(envelope.id);
        if (envelope.id == kept.lowerId()) {
            EXPECT_NE(envelope.payload, keptPayload); // sealed afresh, same version
        }
    }
    // The ids are random, so both lists are sorted and only membership is compared.
    ids.sort();
    QStringList expected{kept.lowerId(), removed.lowerId()};
    expected.sort();
    EXPECT_EQ(ids, expected);
}

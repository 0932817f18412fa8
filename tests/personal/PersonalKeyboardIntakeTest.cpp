/*
 * Exercises how typing caught in an app extension reaches the personal learning store. Operations
 * are appended as entries to a sealed journal; merge lays that journal over a sealed snapshot to
 * produce rows for reading, while applyJournal folds the same entries into a PersonalSyncState on
 * the host. A pending marker file is left behind by appends and by reads that find the snapshot
 * missing, old or unusable. The tests share the fixture's folder, owner and clock, so files are
 * prepared first, and a test that acts as an extension calls runAsExtension before the call it
 * checks.
 */
#include "LearningStoreFixture.h"
#include "PersonalTestSupport.h"

#include "base/Json.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalKeyboardLearning.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalSyncState.h"

#include <nlohmann/json.hpp>

#include <QFile>
#include <QFileInfo>

namespace {

namespace Keyboard = PersonalKeyboardLearning;
using Entry = Keyboard::Entry;
using Kind = PersonalCrypto::Failure::Kind;
using PersonalTest::failureOf;

constexpr double referenceOffset = 978'307'200; // seconds from 1970 to 2001

// Without an amount the operation's fields are taken as they stand; with one, the amount is added
// to the counter of the operation's device. Passing false for generationKnown says that the
// operation's own generation number must not be relied on.
Entry entry(const PersonalLocalOperation& op, std::optional<qint64> amount = std::nullopt,
            std::optional<bool> generationKnown = std::nullopt) {
    return Entry{op, amount, generationKnown};
}

class PersonalKeyboardIntakeTest : public LearningStoreFixture {
public:
    QString journalPath() const { return folder() + u'/' + Keyboard::journalFileName; }
    QString pendingPath() const { return folder() + u'/' + Keyboard::pendingFileName; }
    // Only the marker's existence counts. Tests delete it between steps to see whether the next
    // call creates it again.
    bool pending() const { return QFileInfo::exists(pendingPath()); }

    QList<Entry> entries(int count) const {
        QList<Entry> list;
        for (int i = 0; i < count; ++i) {
            // The index doubles as the clock, and id and word both carry it, so the entries are
            // distinct operations on distinct words.
            list.append(entry(operation(QStringLiteral("op-%1").arg(i), i, QStringLiteral("w%1").arg(i))));
        }
        return list;
    }

    // Seals a snapshot as the extension writes it; `age` is how long ago it was created, in seconds.
    void writeSnapshot(const QList<PersonalLearningRow>& rows, double age = 60,
                       const QStringList& mergedIDs = {}, qint64 version = 1) const {
        Json::Value rowsJson = Json::Value::array();
        for (const PersonalLearningRow& r : rows) {
            rowsJson.push_back(r.toJson());
        }
        Json::Value merged = Json::Value::array();
        for (const QString& id : mergedIDs) {
            merged.push_back(id.toStdString());
        }
        // The clock counts milliseconds from 1970 and the snapshot counts seconds from 2001, hence
        // the division and the offset. Converting to double first keeps fractions of a second.
        // Subtracting age means a negative age gives a creation time in the future: -3600 is one
        // hour ahead.
        const double created = double(clock.nowMs()) / 1000 - referenceOffset - age;
        const Json::Value snapshot = {{"version", version},  {"created", created},
                                      {"id", "snap"},        {"rows", rowsJson},
                                      {"mergedIDs", merged}, {"sourceCounts", {{"x", 1}}}};
        QFile file(folder() + u'/' + Keyboard::snapshotFileName);
        // A failed ASSERT leaves only this helper, not the calling test, which would then go on
        // without a new snapshot.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(PersonalCrypto::seal(Json::encodeOrThrow(snapshot), PersonalCrypto::key(owner),
                                        Keyboard::fileContext(owner, Keyboard::snapshotFileName)));
    }

    QList<PersonalLearningRow> merge(bool includeDeleted = false) const {
        return Keyboard::merge(owner, {PersonalCategory::Words}, includeDeleted);
    }
};

TEST_F(PersonalKeyboardIntakeTest, SealsTheJournalUnderItsOwnContext) {
    Keyboard::writeJournal(entries(2), owner);
    QFile file(journalPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The context is spelled out here instead of calling fileContext, so a change to its format
    // fails this test even when reading and writing still agree with each other. Such a change
    // would make journals already on disk unreadable.
    const QByteArray plain =
        PersonalCrypto::open(file.readAll(), PersonalCrypto::key(owner),
                             (owner + QStringLiteral("|keyboard-journal.sealed")).toUtf8());
    EXPECT_TRUE(Json::parse(plain)->is_array());
    EXPECT_EQ(Keyboard::loadJournal(owner), entries(2));
    EXPECT_FALSE(Keyboard::loadSnapshot(owner));
}

TEST_F(PersonalKeyboardIntakeTest, AppendsWithinTheEntryLimits) {
    // 127 entries leave room for exactly one more, so the append below lands on the limit of 128.
    Keyboard::writeJournal(entries(127), owner);
    Keyboard::appendEntry(entry(operation(QStringLiteral("last"), 1, QStringLiteral("x"))), owner);
    EXPECT_EQ(Keyboard::loadJournal(owner)->size(), 128);
    EXPECT_TRUE(pending());

    // Full: the entry is dropped and the file left alone.
    QFile::remove(pendingPath());
    const QByteArray before = [&] {
        QFile file(journalPath());
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }();
    // Dropping an entry raises no failure, so the caller cannot tell, but the marker is still set
    // again. That matters because a full journal needs the host's attention most.
    Keyboard::appendEntry(entry(operation(QStringLiteral("dropped"), 2, QStringLiteral("y"))), owner);
    QFile file(journalPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
    EXPECT_TRUE(pending());
}

TEST_F(PersonalKeyboardIntakeTest, AJournalOverTheEntryLimitIsRefusedEverywhere) {
    // writeJournal takes 129 entries without complaint; the count is enforced by the calls that
    // read the journal back.
    Keyboard::writeJournal(entries(129), owner);
    PersonalSyncState state;
    EXPECT_EQ(failureOf([&] { Keyboard::appendEntry(entries(1).first(), owner); }), Kind::Storage);
    EXPECT_EQ(failureOf([&] { merge(); }), Kind::Storage);
    EXPECT_EQ(failureOf([&] { Keyboard::applyJournal(owner, state); }), Kind::Storage);
    // The refusal comes before anything is folded, so a journal that is too long is never applied
    // in part.
    EXPECT_TRUE(state.records.isEmpty());
}

TEST_F(PersonalKeyboardIntakeTest, DropsEntriesOverFourKilobytes) {
    // Pads the entry's one text field so its JSON is exactly `bytes` long.
    auto sized = [](const QString& id, int bytes) {
        Entry e = entry(
            operation(id, 1, QStringLiteral("pad"), {{QStringLiteral("text"), PersonalValue::string({})}}));
        // The text field is already present but empty when the size is taken, so its name and
        // quotes are counted. Each added x is one byte of JSON, which makes bytes - base the exact
        // padding.
        const int base = int(Json::encodeOrThrow(e.toJson()).size());
        e.op.fields.insert(QStringLiteral("text"), PersonalValue::string(QString(bytes - base, u'x')));
        EXPECT_EQ(Json::encodeOrThrow(e.toJson()).size(), bytes);
        return e;
    };
    // One byte over the limit drops the entry before a journal is even created, while the next
    // entry, exactly at the limit, is kept.
    Keyboard::appendEntry(sized(QStringLiteral("big"), Keyboard::maxEntryBytes + 1), owner);
    EXPECT_FALSE(Keyboard::loadJournal(owner));
    Keyboard::appendEntry(sized(QStringLiteral("fits"), Keyboard::maxEntryBytes), owner);
    ASSERT_TRUE(Keyboard::loadJournal(owner));
    EXPECT_EQ(Keyboard::loadJournal(owner)->first().op.id, QStringLiteral("fits"));

    // Thirty-one entries of 4 KiB fill the journal's 128 KiB; the next one no longer fits.
    for (int i = 0; i < 40; ++i) {
        Keyboard::appendEntry(sized(QStringLiteral("e%1").arg(i), Keyboard::maxEntryBytes), owner);
    }
    // Bounds of 31 and 32 leave some slack for overhead. 32 × 4096 is already 131072 bytes, the
    // entire 128 KiB, before the array's brackets and commas are added.
    const int kept = int(Keyboard::loadJournal(owner)->size());
    EXPECT_LT(kept, 33);
    EXPECT_GT(kept, 30);
    QFile file(journalPath());
    EXPECT_LE(file.size(), Keyboard::journalLimit);
}

TEST_F(PersonalKeyboardIntakeTest, AppendingForAnOwnerThatIsNotActiveIsRefused) {
    EXPECT_EQ(
        failureOf([&] { Keyboard::appendEntry(entries(1).first(), QStringLiteral("someone@example.com")); }),
        Kind::Account);
    // Switching the active owner turns the fixture's owner into the inactive one, so the same call
    // that other tests make successfully is now refused.
    PersonalKeychain::set(QStringLiteral("active-owner"), QStringLiteral("someone@example.com"));
    EXPECT_EQ(failureOf([&] { Keyboard::appendEntry(entries(1).first(), owner); }), Kind::Account);
    // The owner is checked before the marker is written, so a refused append leaves no trace.
    EXPECT_FALSE(pending());
}

TEST_F(PersonalKeyboardIntakeTest, FilesOverTheirLimitAreRefusedUnread) {
    Keyboard::writeJournal(entries(3), owner);
    EXPECT_EQ(failureOf([&] { Keyboard::loadJournal(owner, 100); }), Kind::Storage);
    // The limit applies to writing as well, and a refused write must leave the earlier journal
    // readable, as the next line checks.
    EXPECT_EQ(failureOf([&] { Keyboard::writeJournal(entries(3), owner, 100); }), Kind::Storage);
    EXPECT_EQ(Keyboard::loadJournal(owner)->size(), 3);
}

TEST_F(PersonalKeyboardIntakeTest, MarksAMissingOrOldSnapshotAndStillUsesAnOldOne) {
    struct Case {
        const char* name;
        std::optional<double> age; // none: no snapshot
        bool marked;
        int rows;
    };
    // A snapshot counts as old from exactly 86400 seconds, and one second less is still fresh. Old
    // ones are marked but still give their row, and a creation time ahead of the clock is not
    // treated as old.
    for (const Case& c : {Case{"missing", std::nullopt, true, 0}, Case{"a day old", 86'400, true, 1},
                          Case{"fresh", 86'399, false, 1}, Case{"from the future", -3'600, false, 1}}) {
        SCOPED_TRACE(c.name);
        // Both files are removed so that neither the marker nor the snapshot of the previous case
        // can decide this one.
        QFile::remove(pendingPath());
        QFile::remove(folder() + u'/' + Keyboard::snapshotFileName);
        if (c.age) {
            writeSnapshot({row(QStringLiteral("a"))}, *c.age);
        }
        EXPECT_EQ(merge().size(), c.rows);
        EXPECT_EQ(pending(), c.marked);
    }
}

TEST_F(PersonalKeyboardIntakeTest, UnusableSnapshotsAreMarkedAndRefused) {
    QList<PersonalLearningRow> tooMany;
    for (int i = 0; i < 513; ++i) {
        tooMany.append(row(QStringLiteral("r%1").arg(i)));
    }
    // Each case has a single fault: a version of 2 with one good row, or 513 rows under the
    // accepted version 1. Unlike an old snapshot, these stop the merge, yet they leave the marker
    // too.
    for (const auto& [rows, version] :
         {std::pair(QList{row(QStringLiteral("a"))}, qint64(2)), std::pair(tooMany, qint64(1))}) {
        QFile::remove(pendingPath());
        writeSnapshot(rows, 60, {}, version);
        EXPECT_EQ(failureOf([&] { merge(); }), Kind::Storage);
        EXPECT_TRUE(pending());
    }
}

TEST_F(PersonalKeyboardIntakeTest, MergesTheJournalOverTheSnapshot) {
    const QString device = QStringLiteral("device-a");
    // The snapshot already contains the operation "merged", so the journal entry with that id must
    // be skipped, or its count of 99 would replace the 5. The Settings row is there to be filtered
    // out by category.
    writeSnapshot({row(QStringLiteral("counted"), {}, PersonalCategory::Words, 0, false, {{device, 5}}),
                   row(QStringLiteral("deleted"), {}, PersonalCategory::Words, 0, true),
                   row(QStringLiteral("other"), {}, PersonalCategory::Settings)},
                  60, {QStringLiteral("merged")});
    // Traced in order: "inc" adds 2 to the 5 of device-a and sets the text; "revive" cannot bring
    // back a deleted row of the same generation; "gen" is ignored because its generation 1 differs
    // from the row's 0; "new" creates a row whose count of 3 goes to the device named in
    // counterDeviceId; "del" then deletes that row.
    Keyboard::writeJournal(
        {entry(operation(QStringLiteral("merged"), 1, QStringLiteral("counted"),
                         {{QStringLiteral("count"), PersonalValue::number(99)}})),
         entry(operation(QStringLiteral("inc"), 2, QStringLiteral("counted"),
                         {{QStringLiteral("text"), PersonalValue::string(QStringLiteral("t"))}}),
               2),
         entry(operation(QStringLiteral("revive"), 3, QStringLiteral("deleted"),
                         {{QStringLiteral("text"), PersonalValue::string(QStringLiteral("no"))}})),
         entry(operation(QStringLiteral("gen"), 4, QStringLiteral("counted"), {}, QStringLiteral("set"), 1)),
         entry(operation(
             QStringLiteral("new"), 5, QStringLiteral("fresh"),
             {{QStringLiteral("count"), PersonalValue::number(3)},
              {QStringLiteral("counterDeviceId"), PersonalValue::string(QStringLiteral("device-b"))}})),
         entry(operation(QStringLiteral("del"), 6, QStringLiteral("fresh"),
                         {{QStringLiteral("text"), PersonalValue::string(QStringLiteral("kept"))}},
                         QStringLiteral("delete")))},
        owner);

    const auto rows = merge(true);
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows.at(0), row(QStringLiteral("counted"),
                              {{QStringLiteral("text"), PersonalValue::string(QStringLiteral("t"))}},
                              PersonalCategory::Words, 0, false, {{device, 7}}));
    EXPECT_EQ(rows.at(1), row(QStringLiteral("deleted"), {}, PersonalCategory::Words, 0, true));
    // The deleted row keeps its count and counter, but the text sent along with the delete is not
    // stored, and counterDeviceId only picks the counter without becoming a value.
    EXPECT_EQ(rows.at(2), row(QStringLiteral("fresh"), {{QStringLiteral("count"), PersonalValue::number(3)}},
                              PersonalCategory::Words, 0, true, {{QStringLiteral("device-b"), 3}}));
    EXPECT_EQ(entities(merge()), QStringList({entity(QStringLiteral("counted"))}));
    // An empty category list selects nothing; it does not mean every category.
    EXPECT_TRUE(Keyboard::merge(owner, {}, true).isEmpty());
}

TEST_F(PersonalKeyboardIntakeTest, AppliesTheJournalToTheRepositoryOnce) {
    const QString device = QStringLiteral("device-a");
    PersonalSyncState state;
    // A record reset to generation 1 at clock 100, whose counter for the device stands at 5.
    PersonalProjection::fold(operation(QStringLiteral("reset"), 100, QStringLiteral("counted"),
                                       {{QStringLiteral("count"), PersonalValue::number(5)}},
                                       QStringLiteral("reset"), 1),
                             state);
    // Looks the record up at the time of each call, so it sees the state after applyJournal. A
    // missing key gives a default record rather than a failure.
    auto recordOf = [&](const QString& key) {
        return state.records.value(PersonalRecord::key(PersonalCategory::Words, entity(key)));
    };
    // With generationKnown false, the clock decides. "stale" at 100 is not later than the reset at
    // 100 and is discarded, while "unknown" at 160 is later and joins generation 1. "new" has no
    // record to join, so it starts at generation 0 whatever its own 4 says.
    Keyboard::writeJournal(
        {entry(operation(QStringLiteral("inc"), 150, QStringLiteral("counted"), {}, QStringLiteral("set"), 1),
               2),
         entry(
             operation(QStringLiteral("stale"), 100, QStringLiteral("counted"), {}, QStringLiteral("set"), 0),
             1, false),
         entry(operation(QStringLiteral("unknown"), 160, QStringLiteral("counted"), {}, QStringLiteral("set"),
                         0),
               1, false),
         entry(operation(QStringLiteral("new"), 170, QStringLiteral("fresh"), {}, QStringLiteral("set"), 4),
               3, false),
         entry(operation(QStringLiteral("plain"), 180, QStringLiteral("plain"),
                         {{QStringLiteral("text"), PersonalValue::string(QStringLiteral("p"))}}))},
        owner);
    const auto journal = Keyboard::loadJournal(owner);

    Keyboard::applyJournal(owner, state);
    EXPECT_EQ(recordOf(QStringLiteral("counted")).components.value(device), 8); // 5 + 2, then 7 + 1
    EXPECT_EQ(recordOf(QStringLiteral("fresh")).generation, 0);
    EXPECT_EQ(recordOf(QStringLiteral("fresh")).components.value(device), 3);
    EXPECT_EQ(recordOf(QStringLiteral("plain")).values(),
              (PersonalValues{{QStringLiteral("text"), PersonalValue::string(QStringLiteral("p"))}}));
    QStringList dirty;
    for (const PersonalLocalOperation& op : std::as_const(state.dirty)) {
        dirty.append(op.id);
    }
    EXPECT_EQ(dirty, QStringList({QStringLiteral("inc"), QStringLiteral("unknown"), QStringLiteral("new"),
                                  QStringLiteral("plain")}));
    // The queued operation carries the resulting total, 5 + 2 = 7, not the amount of 2.
    EXPECT_EQ(state.dirty.first().fields.value(QStringLiteral("count")), PersonalValue::number(7));
    // A discarded entry is still remembered as applied, though it never becomes dirty, so later
    // passes skip it.
    EXPECT_TRUE(state.hasApplied(QStringLiteral("stale")));

    // Applying leaves the journal file as it was, so the same entries come round again. The
    // remembered ids are what keep the counters from being added twice.
    Keyboard::applyJournal(owner, state);
    EXPECT_EQ(state.dirty.size(), 4);
    EXPECT_EQ(Keyboard::loadJournal(owner), journal);
}

TEST_F(PersonalKeyboardIntakeTest, AnExtensionAppendsToTheJournalInsteadOfTheInbox) {
    runAsExtension();
    const PersonalLocalOperation op = operation(QStringLiteral("typed"), 1, QStringLiteral("w"));
    PersonalInbox::append(op, owner);
    // The redirected operation arrives with neither an amount nor a generationKnown flag.
    EXPECT_EQ(Keyboard::loadJournal(owner), QList<Entry>({entry(op)}));
    EXPECT_FALSE(QFileInfo::exists(inboxFolder()));
    EXPECT_TRUE(pending());
}

TEST_F(PersonalKeyboardIntakeTest, TheHostAloneAppliesTheJournal) {
    runAsExtension();
    PersonalSyncState state;
    // No journal has been written here, so the refusal comes from running as an extension and not
    // from the contents of a file.
    EXPECT_EQ(failureOf([&] { Keyboard::applyJournal(owner, state); }), Kind::Storage);
}

} // namespace

/*
 * Checks what a repository change writes to disk and what it leaves alone, and how answers and
 * refusals alter a state. The first tests go through changeRepository and then compare the raw
 * bytes or the inode of the files with those from before, so an unwanted save shows even when the
 * state is equal. The others call markSynced, quarantinePending, isolateOperation and applyPulled
 * on a state in memory and read its lists and cursor. The last one feeds decodeOperations and
 * applyPulled with randomly altered members.
 */
#include "SyncTestSupport.h"

#include "base/Crypto.h"
#include "base/NotificationCenter.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "sync/PersonalSyncChanges.h"
#include "sync/PersonalSyncRun.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <sys/stat.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Looks at the account's folder directly rather than through the sync code, so a test can tell an
// unchanged file from one that was saved again with the same state.
class RepositoryTest : public SyncFixture {
public:
    // Files waiting here are queued operations that no change has taken in yet. A missing folder
    // gives an empty list, as QDir does, not an error.
    QStringList inbox() const {
        return QDir(PersonalStorage::folder(owner) + u"/inbox"_s).entryList(QDir::Files);
    }
    // The file is named by the hash of its logical name, so the path has to be computed the same
    // way here.
    QString repositoryPath() const {
        return PersonalStorage::folder(owner) + u'/' + Crypto::sha256Hex("repository") + u".sealed"_s;
    }
    // A missing or unreadable file gives an empty array. Two such results would compare equal, so
    // a test makes a change first to have a file to compare with.
    QByteArray repositoryBytes() const {
        QFile file(repositoryPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Posts of a notification while the object lives.
    struct Posts {
        // The callback keeps a pointer to this object, so the object has to stay where it was
        // created for as long as it observes.
        explicit Posts(const QString& name) {
            NotificationCenter::instance().observe(name, &context,
                                                   [this](const QVariantMap& info) { infos.append(info); });
        }
        QObject context;
        QList<QVariantMap> infos;
    };
};

TEST_F(RepositoryTest, AFailingChangeSavesNothingAndKeepsTheInbox) {
    // Puts a repository on disk before anything fails, which gives the comparisons below real
    // contents to work with.
    change([](PersonalSyncState& s) { s.cursor = u"1"_s; });
    const QByteArray before = repositoryBytes();
    queue(local(u"queued"_s));
    struct Case {
        const char* name;
        std::function<PersonalSyncState()> mutate;
        PersonalCrypto::Failure::Kind failure;
    };
    std::stop_source cancelled;
    cancelled.request_stop();
    // The order matters. The last case opens another session for the same account, after which the
    // fixture's session is refused, so a case placed behind it would fail with Account whatever it
    // meant to test.
    const QList<Case> cases = {
        {"change throws",
         [&] {
             return PersonalSync::changeRepository(session, [](PersonalSyncState& s) {
                 // The state is altered before the throw. Were the half-made change saved, the
                 // missing cursor would change the file.
                 s.cursor.reset();
                 throw PersonalCrypto::Failure::payload();
             });
         },
         PersonalCrypto::Failure::Kind::Payload},
        {"cancelled",
         [&] {
             return PersonalSync::changeRepository(session, PersonalSync::clearCursor, cancelled.get_token());
         },
         PersonalCrypto::Failure::Kind::Account},
        {"app extension",
         [&] {
             PersonalStorage::injectProcessKind(PersonalStorage::ProcessKind::AppExtension);
             return PersonalSync::changeRepository(session, PersonalSync::clearCursor);
         },
         PersonalCrypto::Failure::Kind::Storage},
        {"replaced session",
         [&] {
             PersonalSync::openSession(owner, u"token-b"_s);
             return PersonalSync::changeRepository(session, PersonalSync::clearCursor);
         },
         PersonalCrypto::Failure::Kind::Account},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf(c.mutate), c.failure) << c.name;
        // Undoes the process kind that the third case injects; otherwise the case after it would
        // fail with Storage instead of Account.
        PersonalStorage::injectProcessKind(std::nullopt);
        EXPECT_EQ(repositoryBytes(), before) << c.name;
        // The queued operation must remain in the inbox, because the change that would have
        // carried it into the repository was not saved.
        EXPECT_EQ(inbox().size(), 1) << c.name;
    }
}

TEST_F(RepositoryTest, ADamagedRepositoryFailsWithoutWriting) {
    // A change with an empty function is enough to create the file that is damaged next.
    change({});
    QFile file(repositoryPath());
    // ReadWrite keeps the contents, while WriteOnly alone would truncate the file and leave
    // nothing to damage in the middle.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.seek(file.size() / 2);
    file.write("garbage");
    file.close();
    const QByteArray damaged = repositoryBytes();
    queue(local(u"queued"_s));
    EXPECT_ANY_THROW(PersonalSync::changeRepository(session, PersonalSync::clearCursor));
    // The damaged file is not replaced by a fresh repository, and the inbox is not emptied into
    // one. Either would lose data that is still on disk.
    EXPECT_EQ(repositoryBytes(), damaged);
    EXPECT_EQ(inbox().size(), 1);
}

TEST_F(RepositoryTest, MarkSyncedStampsOnlySettledEnabledCategories) {
    PersonalSyncState state;
    // One category for each situation: words is enabled and settled, settings still has a pending
    // operation, expression a dirty one, and frequency is off.
    state.policy = {
        {u"words"_s, true}, {u"settings"_s, true}, {u"expression"_s, true}, {u"frequency"_s, false}};
    state.pending = {PersonalSync::sealOperation(local(u"a"_s, 0, PersonalCategory::Settings), key)};
    state.dirty = {local(u"b"_s, 0, PersonalCategory::Expression)};
    state.lastSuccess = QMap<QString, qint64>{{u"settings"_s, 5}, {u"frequency"_s, 6}};
    PersonalSync::markSynced(state);
    ASSERT_TRUE(state.lastSuccess);
    // Words gains a stamp, expression gains none, and the stamps that settings and frequency
    // already had are not removed. QMap returns its keys sorted, hence the alphabetical order.
    EXPECT_EQ(state.lastSuccess->keys(), (QStringList{u"frequency"_s, u"settings"_s, u"words"_s}));
    // A stamp of 5 is far older than an hour, so it would have moved if the pending operation did
    // not hold it back.
    EXPECT_EQ(state.lastSuccess->value(u"settings"_s), 5);
    // The bound lies in November 2023 when read as milliseconds; a stamp in seconds would be about
    // a thousand times smaller and fail.
    EXPECT_GT(state.lastSuccess->value(u"words"_s), 1'700'000'000'000);

    // A stamp is kept to the hour: a recent one stays, an older one or one from the future moves.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The function reads the clock slightly later than this test does. A minute of margin keeps
    // the two sides of the limit apart, and the stamp of exactly an hour can only get older
    // meanwhile.
    const struct {
        const char* name;
        qint64 stamp;
        bool moves;
    } stamps[] = {
        {"a minute old", now - 60'000, false},
        {"just under an hour old", now - PersonalSync::stampResolutionMs + 60'000, false},
        {"an hour old", now - PersonalSync::stampResolutionMs, true},
        {"in the future", now + 60'000, true},
    };
    for (const auto& c : stamps) {
        PersonalSyncState settled;
        settled.policy = {{u"words"_s, true}};
        settled.lastSuccess = QMap<QString, qint64>{{u"words"_s, c.stamp}};
        PersonalSync::markSynced(settled);
        EXPECT_EQ(settled.lastSuccess->value(u"words"_s) != c.stamp, c.moves) << c.name;
    }
}

// A change that leaves the state as this process saved it rewrites neither file; one made after another
// writer replaced the repository saves again.
TEST_F(RepositoryTest, AChangeThatChangesNothingWritesNothing) {
    change([](PersonalSyncState& s) { s.cursor = u"1"_s; });
    const QString projection =
        PersonalStorage::folder(owner) + u'/' + Crypto::sha256Hex("learning-projection") + u".sealed"_s;
    // The inode number belongs to the file rather than to its contents, so it shows whether the
    // projection was replaced by a new file. A file that stat cannot reach gives 0.
    auto inode = [](const QString& path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
    };
    const QByteArray repository = repositoryBytes();
    const auto projectionFile = inode(projection);
    change({});
    // Here the function does run and assigns the cursor, but to the value it already has. What
    // counts is the resulting state, not whether something was assigned.
    change([](PersonalSyncState& s) { s.cursor = u"1"_s; });
    EXPECT_EQ(repositoryBytes(), repository);
    EXPECT_EQ(inode(projection), projectionFile);

    // A new cursor changes the repository, not the records its projection lists.
    change([](PersonalSyncState& s) { s.cursor = u"2"_s; });
    EXPECT_NE(repositoryBytes(), repository);
    EXPECT_EQ(inode(projection), projectionFile);

    // Rewritten elsewhere with the same state: read anew, then saved by the next change.
    const auto stored = PersonalSealedFile::load<PersonalSyncState>(u"repository"_s, owner);
    PersonalSealedFile::save(*stored, u"repository"_s, owner);
    const QByteArray elsewhere = repositoryBytes();
    change({});
    // Sealing equal states twice gives different bytes, so a difference here proves a save. The
    // next change finds its own file again and writes nothing.
    EXPECT_NE(repositoryBytes(), elsewhere);
    const QByteArray saved = repositoryBytes();
    change({});
    EXPECT_EQ(repositoryBytes(), saved);
}

TEST_F(RepositoryTest, QuarantiningAndIsolatingKeepOneCopy) {
    PersonalSyncState state;
    const PersonalOperation first = PersonalSync::sealOperation(local(u"a"_s), key);
    const PersonalOperation second = PersonalSync::sealOperation(local(u"b"_s), key);
    state.pending = {first, second};
    state.cursor = u"9"_s;
    // Clearing the cursor makes the next pull start from the beginning, and that happens before or
    // regardless of the search for the id.
    PersonalSync::quarantinePending(state, u"not-pending"_s);
    EXPECT_FALSE(state.cursor) << "the cursor is cleared even for an unknown id";
    EXPECT_EQ(state.pending.size(), 2);

    PersonalSync::quarantinePending(state, first.id);
    // The operation has already left pending and sits in the quarantine, so this second step must
    // not add it again. An invalid_operation is not issued again either, hence the empty dirty
    // list.
    PersonalSync::isolateOperation(state, first, PersonalSyncFailure(409, u"invalid_operation"_s), key,
                                   session);
    EXPECT_EQ(state.quarantine, QList<PersonalOperation>{first});
    EXPECT_TRUE(state.dirty.isEmpty());

    state.cursor = u"3"_s;
    // For operation_conflict the sealed operation is opened with the key and its fields go into
    // dirty under a new id, so the content can be sent once more.
    PersonalSync::isolateOperation(state, second, PersonalSyncFailure(409, u"operation_conflict"_s), key,
                                   session);
    EXPECT_EQ(state.cursor, u"3"_s) << "isolation leaves the cursor";
    EXPECT_TRUE(state.pending.isEmpty());
    ASSERT_EQ(state.dirty.size(), 1) << "a conflict is re-issued";
    EXPECT_NE(state.dirty.first().id, second.id);
    EXPECT_EQ(state.dirty.first().fields.value(u"text"_s), PersonalValue::string(u"b"_s));
}

TEST_F(RepositoryTest, LogIsolationWritesAndPostsOnlyForCounts) {
    QStringList lines;
    PersonalSync::setSystemLogSink([&](const QString& line) { lines.append(line); });
    Posts posts(Notifications::personalSyncIsolated);
    PersonalSync::logIsolation(u"precheck"_s, 0, 0);
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_TRUE(posts.infos.isEmpty());
    // One count above zero is enough for the line and the post; with both at zero, as before,
    // neither is made.
    PersonalSync::logIsolation(u"rejected"_s, 1, 0);
    EXPECT_EQ(lines, QStringList{u"personal_sync_isolated stage=rejected quarantined=1 rebound=0"_s});
    ASSERT_EQ(posts.infos.size(), 1);
    EXPECT_EQ(posts.infos.first(), (QVariantMap{{u"event"_s, u"personal_sync_isolated"_s},
                                                {u"stage"_s, u"rejected"_s},
                                                {u"quarantined"_s, 1},
                                                {u"rebound"_s, 0}}));
}

TEST_F(RepositoryTest, ABadPulledOperationIsQuarantinedWhileTheRestIsFolded) {
    PersonalLocalOperation remote = local(u"remote"_s);
    remote.deviceId = u"device-b"_s;
    const PersonalOperation good = PersonalSync::sealOperation(remote, key);
    // Sealed while it still names the device that made it; the device id is part of the context,
    // so the change on the next line keeps it from opening.
    PersonalOperation tampered = PersonalSync::sealOperation(local(u"tampered"_s), key);
    tampered.deviceId = u"device-b"_s; // no longer matches its context
    PersonalOperation malformed = good;
    malformed.id = malformed.id.toUpper();
    // Well formed on the wire but sealed under another key, so it passes validation of its fields
    // and fails on opening.
    PersonalOperation otherKey = PersonalSync::sealOperation(local(u"other"_s), Crypto::sha256("k"));
    PersonalOperation disabled =
        PersonalSync::sealOperation(local(u"off"_s, 0, PersonalCategory::Settings), key);
    // Would fail if it were opened. As settings is not in the policy, it must be passed over
    // before that, and it appears in neither count.
    disabled.payload = u"not sealed at all"_s;

    PersonalSyncState state;
    state.policy = {{u"words"_s, true}};
    const auto counts =
        PersonalSync::applyPulled(state, {tampered, good, malformed, otherKey, disabled}, key, session,
                                  {PersonalSync::PullKind::Isolation, {}, {}, 0, {}});
    EXPECT_EQ(counts.folded, 1);
    // The tampered, the malformed and the wrongly keyed one. With one folded and one disabled this
    // accounts for the five pulled.
    EXPECT_EQ(counts.quarantined, 3);
    EXPECT_EQ(state.records.size(), 1);
    EXPECT_TRUE(state.hasApplied(good.id));
    EXPECT_EQ(state.quarantine.size(), 3) << "the disabled category is neither opened nor set aside";
    // Asking with 0 leaves the stored clock to decide. It must have been raised by the folded
    // operation, or a later local change could be ordered before one this device has already seen.
    EXPECT_GT(PersonalStorage::nextClock(0, owner), good.clock) << "the clock moved past the pulled one";
}

TEST_F(RepositoryTest, APushAnswerMovesTheCursorOnlyWhenNothingMovedMeanwhile) {
    struct Case {
        const char* name;
        // The cursor in the repository when the answer arrives. The request itself was made at
        // cursor 1 and revision 2, as passed to applyPulled below.
        std::optional<QString> stored;
        qint64 storedRevision;
        QJsonObject answer;
        std::optional<QString> cursor;
    };
    // The answer's cursor is adopted when stored cursor and revision still equal those of the
    // request. With cursor 3 or revision 4 the stored one stays. An answer without a cursor clears
    // it, so the next pull starts over.
    const QList<Case> cases = {
        {"unchanged", u"1"_s, 2, {{u"cursor"_s, u"5"_s}}, u"5"_s},
        {"no cursor in the answer", u"1"_s, 2, {}, std::nullopt},
        {"cursor moved meanwhile", u"3"_s, 2, {{u"cursor"_s, u"5"_s}}, u"3"_s},
        {"revision moved meanwhile", u"1"_s, 4, {{u"cursor"_s, u"5"_s}}, u"1"_s},
    };
    for (const Case& c : cases) {
        PersonalSyncState state;
        const PersonalOperation sent = PersonalSync::sealOperation(local(u"a"_s), key);
        state.pending = {sent};
        state.cursor = c.stored;
        state.revision = c.storedRevision;
        PersonalSync::applyPulled(state, {}, key, session,
                                  {PersonalSync::PullKind::Push, {sent.id}, u"1"_s, 2, c.answer});
        EXPECT_EQ(state.cursor, c.cursor) << c.name;
        // The operations sent leave pending in all four cases: the server has taken them, even
        // where the cursor of its answer is out of date.
        EXPECT_TRUE(state.pending.isEmpty()) << c.name;
    }
}

} // namespace

namespace {

// Pulled answers with members of every wrong type and size: each element is folded, set aside or counted as
// undecodable, and nothing else happens.
TEST_F(RepositoryTest, MangledPulledAnswersAreFoldedSetAsideOrCounted) {
    PersonalLocalOperation remote = local(u"remote"_s);
    remote.deviceId = u"device-b"_s;
    const QJsonObject good = PersonalSync::wireObject(PersonalSync::sealOperation(remote, key));
    // Null, wrong types, a fraction, numbers beyond the integer range, a text over the payload
    // limit and a category in the wrong case. The literal 9007199254740993.0 is not representable
    // and becomes 9007199254740992, one above the largest number accepted.
    const QList<QJsonValue> oddValues = {QJsonValue(),          QJsonValue(true),
                                         QJsonValue(-1),        QJsonValue(1e300),
                                         QJsonValue(0.5),       QJsonValue(9007199254740993.0),
                                         QJsonValue(u""_s),     QJsonValue(QString(70000, u'A')),
                                         QJsonArray{1, 2},      QJsonObject{{u"x"_s, 1}},
                                         QJsonValue(u"WORDS"_s)};
    // The fixed seed makes the same 300 rounds of eight operations come up in each run, so a
    // failure can be repeated.
    QRandomGenerator random(30);
    const QStringList keys = good.keys();
    int folded = 0;
    for (int round = 0; round < 300; ++round) {
        QJsonArray operations;
        for (int i = 0; i < 8; ++i) {
            QJsonObject mangled = good; // left whole a third of the time, to be folded
            const int edits = random.bounded(3);
            for (int e = 0; e < edits; ++e) {
                const QString member = keys.at(random.bounded(keys.size()));
                // A quarter of the edits remove a member instead of replacing it, so missing
                // members are covered as well. Two edits may hit the same member.
                if (random.bounded(4) == 0) {
                    mangled.remove(member);
                } else {
                    mangled.insert(member, oddValues.at(random.bounded(oddValues.size())));
                }
            }
            operations.append(mangled);
        }
        int skipped = 0;
        const QList<PersonalOperation> decoded =
            PersonalSync::decodeOperations(QJsonObject{{u"operations"_s, operations}}, skipped);
        // Each element is either decoded or counted as skipped, never both and never dropped
        // silently. The sum further down depends on this.
        ASSERT_EQ(decoded.size() + skipped, operations.size());
        PersonalSyncState state;
        state.policy = {{u"words"_s, true}};
        const auto counts = PersonalSync::applyPulled(state, decoded, key, session,
                                                      {PersonalSync::PullKind::Isolation, {}, {}, 0, {}});
        // An operation that lost words as its category is passed over by applyPulled without being
        // counted, so it has to be added here for the sum to come out.
        const int disabled =
            int(std::count_if(decoded.begin(), decoded.end(), [](const PersonalOperation& o) {
                return o.category != PersonalCategory::Words;
            }));
        EXPECT_EQ(counts.folded + counts.quarantined + disabled, decoded.size());
        folded += counts.folded;
        // Copies that still open share one entity, since a changed entity no longer fits the
        // context. However many are folded, they land in the same record.
        EXPECT_LE(state.records.size(), 1);
    }
    // Guards the test itself: if nothing were ever folded, the sums above would still hold.
    EXPECT_GT(folded, 0);
}

} // namespace

#include "SyncTestSupport.h"

#include "base/Crypto.h"
#include "base/NotificationCenter.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "sync/PersonalSyncChanges.h"
#include "sync/PersonalSyncRun.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>

using namespace Qt::Literals::StringLiterals;

namespace {

class RepositoryTest : public SyncFixture {
public:
    QStringList inbox() const {
        return QDir(PersonalStorage::folder(owner) + u"/inbox"_s).entryList(QDir::Files);
    }
    QString repositoryPath() const {
        return PersonalStorage::folder(owner) + u'/' + Crypto::sha256Hex("repository") + u".sealed"_s;
    }
    QByteArray repositoryBytes() const {
        QFile file(repositoryPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Posts of a notification while the object lives.
    struct Posts {
        explicit Posts(const QString& name) {
            NotificationCenter::instance().observe(name, &context,
                                                   [this](const QVariantMap& info) { infos.append(info); });
        }
        QObject context;
        QList<QVariantMap> infos;
    };
};

TEST_F(RepositoryTest, AFailingChangeSavesNothingAndKeepsTheInbox) {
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
    const QList<Case> cases = {
        {"change throws",
         [&] {
             return PersonalSync::changeRepository(session, [](PersonalSyncState& s) {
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
        PersonalStorage::injectProcessKind(std::nullopt);
        EXPECT_EQ(repositoryBytes(), before) << c.name;
        EXPECT_EQ(inbox().size(), 1) << c.name;
    }
}

TEST_F(RepositoryTest, ADamagedRepositoryFailsWithoutWriting) {
    change({});
    QFile file(repositoryPath());
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.seek(file.size() / 2);
    file.write("garbage");
    file.close();
    const QByteArray damaged = repositoryBytes();
    queue(local(u"queued"_s));
    EXPECT_ANY_THROW(PersonalSync::changeRepository(session, PersonalSync::clearCursor));
    EXPECT_EQ(repositoryBytes(), damaged);
    EXPECT_EQ(inbox().size(), 1);
}

TEST_F(RepositoryTest, MarkSyncedStampsOnlySettledEnabledCategories) {
    PersonalSyncState state;
    state.policy = {
        {u"words"_s, true}, {u"settings"_s, true}, {u"expression"_s, true}, {u"frequency"_s, false}};
    state.pending = {PersonalSync::sealOperation(local(u"a"_s, 0, PersonalCategory::Settings), key)};
    state.dirty = {local(u"b"_s, 0, PersonalCategory::Expression)};
    state.lastSuccess = QMap<QString, qint64>{{u"settings"_s, 5}, {u"frequency"_s, 6}};
    PersonalSync::markSynced(state);
    ASSERT_TRUE(state.lastSuccess);
    EXPECT_EQ(state.lastSuccess->keys(), (QStringList{u"frequency"_s, u"settings"_s, u"words"_s}));
    EXPECT_EQ(state.lastSuccess->value(u"settings"_s), 5);
    EXPECT_GT(state.lastSuccess->value(u"words"_s), 1'700'000'000'000);
}

TEST_F(RepositoryTest, QuarantiningAndIsolatingKeepOneCopy) {
    PersonalSyncState state;
    const PersonalOperation first = PersonalSync::sealOperation(local(u"a"_s), key);
    const PersonalOperation second = PersonalSync::sealOperation(local(u"b"_s), key);
    state.pending = {first, second};
    state.cursor = u"9"_s;
    PersonalSync::quarantinePending(state, u"not-pending"_s);
    EXPECT_FALSE(state.cursor) << "the cursor is cleared even for an unknown id";
    EXPECT_EQ(state.pending.size(), 2);

    PersonalSync::quarantinePending(state, first.id);
    PersonalSync::isolateOperation(state, first, PersonalSyncFailure(409, u"invalid_operation"_s), key,
                                   session);
    EXPECT_EQ(state.quarantine, QList<PersonalOperation>{first});
    EXPECT_TRUE(state.dirty.isEmpty());

    state.cursor = u"3"_s;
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
    PersonalOperation tampered = PersonalSync::sealOperation(local(u"tampered"_s), key);
    tampered.deviceId = u"device-b"_s; // no longer matches its context
    PersonalOperation malformed = good;
    malformed.id = malformed.id.toUpper();
    PersonalOperation otherKey = PersonalSync::sealOperation(local(u"other"_s), Crypto::sha256("k"));
    PersonalOperation disabled =
        PersonalSync::sealOperation(local(u"off"_s, 0, PersonalCategory::Settings), key);
    disabled.payload = u"not sealed at all"_s;

    PersonalSyncState state;
    state.policy = {{u"words"_s, true}};
    const auto counts =
        PersonalSync::applyPulled(state, {tampered, good, malformed, otherKey, disabled}, key, session,
                                  {PersonalSync::PullKind::Isolation, {}, {}, 0, {}});
    EXPECT_EQ(counts.folded, 1);
    EXPECT_EQ(counts.quarantined, 3);
    EXPECT_EQ(state.records.size(), 1);
    EXPECT_TRUE(state.hasApplied(good.id));
    EXPECT_EQ(state.quarantine.size(), 3) << "the disabled category is neither opened nor set aside";
    EXPECT_GT(PersonalStorage::nextClock(0, owner), good.clock) << "the clock moved past the pulled one";
}

TEST_F(RepositoryTest, APushAnswerMovesTheCursorOnlyWhenNothingMovedMeanwhile) {
    struct Case {
        const char* name;
        std::optional<QString> stored;
        qint64 storedRevision;
        QJsonObject answer;
        std::optional<QString> cursor;
    };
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
    const QList<QJsonValue> oddValues = {QJsonValue(),          QJsonValue(true),
                                         QJsonValue(-1),        QJsonValue(1e300),
                                         QJsonValue(0.5),       QJsonValue(9007199254740993.0),
                                         QJsonValue(u""_s),     QJsonValue(QString(70000, u'A')),
                                         QJsonArray{1, 2},      QJsonObject{{u"x"_s, 1}},
                                         QJsonValue(u"WORDS"_s)};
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
        ASSERT_EQ(decoded.size() + skipped, operations.size());
        PersonalSyncState state;
        state.policy = {{u"words"_s, true}};
        const auto counts = PersonalSync::applyPulled(state, decoded, key, session,
                                                      {PersonalSync::PullKind::Isolation, {}, {}, 0, {}});
        const int disabled =
            int(std::count_if(decoded.begin(), decoded.end(), [](const PersonalOperation& o) {
                return o.category != PersonalCategory::Words;
            }));
        EXPECT_EQ(counts.folded + counts.quarantined + disabled, decoded.size());
        folded += counts.folded;
        EXPECT_LE(state.records.size(), 1);
    }
    EXPECT_GT(folded, 0);
}

} // namespace

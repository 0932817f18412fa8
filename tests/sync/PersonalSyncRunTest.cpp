/*
 * Drives whole sync runs against a server inside the test process and checks the requests sent,
 * the repository left behind, the log lines and the posted notifications. A test queues local
 * operations or puts remote ones in the server's log, tells the server to refuse or alter its
 * answers, and then calls run(). A run checks account and key, pushes and pulls in rounds, sets
 * refused operations aside and saves as it goes. Later tests call isolateBatch directly, cancel a
 * run midway, hand one to a worker queue, and hold the file lock a run needs.
 */
#include "SyncTestSupport.h"

#include "base/Crypto.h"
#include "base/FileLock.h"
#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "sync/PersonalSyncRun.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTest>
#include <QThread>
#include <atomic>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Counts the change notifications and collects the log lines from construction on. A test with
// several cases has to reset these members itself between them.
class RunTest : public SyncFixture {
public:
    RunTest() {
        NotificationCenter::instance().observe(Notifications::personalSyncChanged, &context,
                                               [this](const QVariantMap&) { ++changedPosts; });
        PersonalSync::setSystemLogSink([this](const QString& line) { logLines.append(line); });
    }
    PersonalSyncState run() { return PersonalSync::run(session); }
    // Catches just the failure type asked for, by default a refusal from the server. Another
    // exception leaves the function and fails the test, so it cannot pass for a run that
    // succeeded, which gives nullopt.
    template <typename E = PersonalSyncFailure>
    std::optional<E> runFailure() {
        try {
            run();
        } catch (const E& error) {
            return error;
        }
        return std::nullopt;
    }

    QObject context;
    // Goes up once for a run that completes its rounds, however many there were. It stays 0 when a
    // run fails or ends right after the account check.
    int changedPosts = 0;
    QStringList logLines;
};

TEST_F(RunTest, PushesEightyOperationsARoundByClockThenId) {
    QList<PersonalLocalOperation> made;
    for (int i = 0; i < 81; ++i) {
        // Clocks fall while the index rises: index 0 gets 1040, 1 and 2 both get 1039, and 79 and
        // 80 both get 1000. Queue order is thus the wrong order for sending, and the pairs need
        // the id to decide.
        made.append(local(u"w%1"_s.arg(i), 1000 + (80 - i) / 2)); // pairs share a clock
        queue(made.last());
    }
    std::sort(made.begin(), made.end(), [](const auto& a, const auto& b) {
        return a.clock != b.clock ? a.clock < b.clock : a.id < b.id;
    });
    QStringList expected;
    for (const auto& operation : made) {
        expected.append(operation.id);
    }
    const PersonalSyncState state = run();
    const auto sent = pushes();
    // At least two, since 81 operations make one batch of 80 and one of 1. A further round that
    // only pulls is allowed.
    ASSERT_GE(sent.size(), 2);
    EXPECT_EQ(sentIds(sent.at(0)), expected.first(80));
    // The operation left for the second round is the one with the highest clock, 1040, which was
    // queued first.
    EXPECT_EQ(sentIds(sent.at(1)), expected.sliced(80));
    EXPECT_TRUE(state.pending.isEmpty());
    EXPECT_TRUE(state.dirty.isEmpty());
    EXPECT_EQ(server.log(owner).size(), 81);
    EXPECT_EQ(changedPosts, 1);
    ASSERT_TRUE(state.lastSuccess);
    EXPECT_EQ(state.lastSuccess->size(), 7);
    const QJsonObject body = sent.at(0).json();
    EXPECT_EQ(body.value(u"deviceId"_s), session.deviceID);
    EXPECT_EQ(body.value(u"keyId"_s), PersonalSync::keyId(key));
    EXPECT_EQ(body.value(u"supportedCategories"_s).toArray().size(), 7);
    EXPECT_FALSE(body.contains(u"cursor"_s)) << "a first push has no cursor";
    EXPECT_TRUE(sent.at(1).json().contains(u"cursor"_s));
}

TEST_F(RunTest, AnAllOffPolicyEndsAfterTheAccountCheck) {
    server.setPolicy(owner, policy(false), 7);
    queue(local(u"queued"_s));
    // If the run went on to need the key it would fail with a Key failure, so the normal return
    // below shows that it stopped earlier.
    PersonalKeychain::set(u"sync."_s + owner, std::nullopt); // no key is read either
    const PersonalSyncState state = run();
    ASSERT_EQ(requests().size(), 1);
    EXPECT_EQ(requests().first().method, "GET");
    EXPECT_EQ(state.revision, 7);
    // The default of true makes a missing entry fail too: the policy must be stored as off, not
    // just be absent.
    EXPECT_EQ(state.policy.value(u"words"_s, true), false);
    EXPECT_EQ(state.dirty.size(), 1) << "disabled operations stay dirty";
    EXPECT_EQ(changedPosts, 0);
}

TEST_F(RunTest, AccountAndKeyChecksFailBeforeAnyPush) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        PersonalCrypto::Failure::Kind failure;
    };
    // The first three cases end with a Key failure and the last two with an Account failure. The
    // text that is not hex has the 64 characters of a real key, so its length alone does not give
    // it away.
    const QList<Case> cases = {
        {"another account's key id",
         [&] {
             server.addAccount(owner, {PersonalSync::keyId(Crypto::sha256("other")), 1, policy()});
         },
         PersonalCrypto::Failure::Kind::Key},
        {"no sync key", [&] { PersonalKeychain::set(u"sync."_s + owner, std::nullopt); },
         PersonalCrypto::Failure::Kind::Key},
        {"a sync key that is not hex", [&] { PersonalKeychain::set(u"sync."_s + owner, QString(64, u'z')); },
         PersonalCrypto::Failure::Kind::Key},
        {"another device", [&] { server.addToken(token, owner, u"device-other"_s); },
         PersonalCrypto::Failure::Kind::Account},
        {"another account", [&] { server.addToken(token, u"acct-2"_s, session.deviceID); },
         PersonalCrypto::Failure::Kind::Account},
    };
    // Restores account, token and key before a case spoils one of them; otherwise the damage of an
    // earlier case would decide the later ones.
    for (const Case& c : cases) {
        server.addAccount(owner, {PersonalSync::keyId(key), 1, policy()});
        server.addToken(token, owner, session.deviceID);
        PersonalKeychain::set(u"sync."_s + owner, PersonalStorage::hex(key));
        clearRequests();
        c.arrange();
        EXPECT_EQ(failureOf([&] { run(); }), c.failure) << c.name;
        EXPECT_TRUE(pushes().isEmpty()) << c.name;
    }
    EXPECT_EQ(changedPosts, 0);
}

TEST_F(RunTest, AnAccountWithoutKeyIdIsAccepted) {
    // An empty key id leaves nothing to compare the local key with, so the run accepts the account
    // instead of failing with Key.
    server.addAccount(owner, {QString(), 1, policy()});
    queue(local(u"a"_s));
    EXPECT_NO_THROW(run());
    EXPECT_EQ(server.log(owner).size(), 1);
}

TEST_F(RunTest, AGenerationConflictQuarantinesThenPullsFromTheStart) {
    // Starts from a stored cursor, so that the missing cursor in the second request shows that the
    // conflict cleared it.
    change([](PersonalSyncState& s) { s.cursor = u"0"_s; });
    const auto refused = local(u"refused"_s, 10);
    const auto other = local(u"other"_s, 20);
    queue(refused);
    queue(other);
    server.refuseNextPushes({{409, u"generation_conflict"_s, {{u"operationId"_s, refused.id}}}});
    // With one operation a page and two in the log, pulling from the start takes two answers. That
    // keeps the run in its pull-only state for a round longer and makes the order of the four
    // requests visible.
    server.setPageSize(1);
    PersonalLocalOperation remote = local(u"remote"_s, 5);
    remote.deviceId = u"device-b"_s;
    for (int i = 0; i < 2; ++i) {
        // The id is part of the context, so each copy is sealed after it got its own.
        remote.id = newId();
        server.appendToLog(owner, PersonalSync::wireObject(PersonalSync::sealOperation(remote, key)));
    }
    const PersonalSyncState state = run();
    const auto sent = pushes();
    ASSERT_GE(sent.size(), 4);
    EXPECT_EQ(sentIds(sent.at(0)), (QStringList{refused.id, other.id}));
    EXPECT_TRUE(sentIds(sent.at(1)).isEmpty()) << "the round after a conflict only pulls";
    EXPECT_FALSE(sent.at(1).json().contains(u"cursor"_s));
    EXPECT_TRUE(sentIds(sent.at(2)).isEmpty()) << "pull-only while the server has more";
    EXPECT_EQ(sentIds(sent.at(3)), QStringList{other.id}) << "pushing resumes once the pull caught up";
    ASSERT_EQ(state.quarantine.size(), 1);
    // The refused operation is set aside and not issued again; the other one of the same batch
    // stays pending until the pull is done.
    EXPECT_EQ(state.quarantine.first().id, refused.id);
    EXPECT_EQ(changedPosts, 1);
}

TEST_F(RunTest, RefusalsEndOrRedirectTheRun) {
    struct Case {
        const char* name;
        QList<StandInPersonalization::Refusal> refusals;
        bool queueOne;
        std::optional<QString> failure; // the code the run fails with; none: it succeeds
    };
    // Only the first refusal lets the run go on, after dropping its cursor. The others end it,
    // because nothing tells which operation to set aside: the name is missing or unknown, the
    // batch is empty, or the code is not about an operation.
    const QList<Case> cases = {
        {"cursor_policy_changed", {{409, u"cursor_policy_changed"_s, {}}}, true, std::nullopt},
        {"a conflict without operationId",
         {{409, u"generation_conflict"_s, {}}},
         true,
         u"generation_conflict"_s},
        {"invalid_operation naming an operation that was not sent",
         {{400, u"invalid_operation"_s, {{u"operationId"_s, u"x"_s}}}},
         true,
         u"invalid_operation"_s},
        {"invalid_operation of an empty batch",
         {{400, u"invalid_operation"_s, {}}},
         false,
         u"invalid_operation"_s},
        {"another code", {{500, u"internal"_s, {}}}, true, u"internal"_s},
        {"an unnamed refusal that does not repeat",
         {{400, u"operation_conflict"_s, {}}},
         true,
         u"operation_conflict"_s},
    };
    for (const Case& c : cases) {
        // A failed run leaves its operation pending. Without clearing it, the next case would send
        // it too, and the case of the empty batch would no longer be empty.
        change([](PersonalSyncState& s) {
            s.cursor = u"0"_s;
            s.pending.clear();
        });
        if (c.queueOne) {
            queue(local(u"one"_s));
        }
        clearRequests();
        changedPosts = 0;
        server.refuseNextPushes(c.refusals);
        const auto failure = runFailure();
        // Both sides are optional, so a run that succeeds where a refusal was expected fails here
        // as clearly as one with the wrong code.
        EXPECT_EQ(failure ? std::optional(failure->serverCode()) : std::nullopt, c.failure) << c.name;
        EXPECT_EQ(changedPosts, c.failure ? 0 : 1) << c.name;
        if (!c.failure) {
            // The first push is the refused one and the second is the retry, which must go out
            // without a cursor.
            ASSERT_GE(pushes().size(), 2) << c.name;
            EXPECT_FALSE(pushes().at(1).json().contains(u"cursor"_s)) << c.name;
        }
    }
}

TEST_F(RunTest, ANamedRefusalSetsThatOperationAsideAndTheRestGoOn) {
    for (const QString& code : {u"invalid_operation"_s, u"operation_conflict"_s}) {
        change([](PersonalSyncState& s) {
            s.pending.clear();
            s.quarantine.clear();
        });
        QList<PersonalLocalOperation> made;
        for (int i = 0; i < 3; ++i) {
            made.append(local(code + QString::number(i), 100 + i));
            queue(made.last());
        }
        const QString refused = made.at(1).id;
        // Just the next push is refused. The server would accept the same operation later, so what
        // keeps it from going out again is the client alone.
        server.refuseNextPushes({{400, code, {{u"operationId"_s, refused}}}});
        clearRequests();
        logLines.clear();
        // The server's log keeps growing over both codes, so the operations of this pass are those
        // behind the present length.
        const qsizetype logged = server.log(owner).size();
        const PersonalSyncState state = run();
        ASSERT_EQ(state.quarantine.size(), 1) << code.toStdString();
        EXPECT_EQ(state.quarantine.first().id, refused) << code.toStdString();
        EXPECT_TRUE(state.pending.isEmpty()) << code.toStdString();
        const auto sent = pushes();
        ASSERT_GE(sent.size(), 2) << code.toStdString();
        // Starts at 1 because the first push did carry the operation; it was the one refused.
        for (qsizetype i = 1; i < sent.size(); ++i) {
            EXPECT_FALSE(sentIds(sent.at(i)).contains(refused)) << code.toStdString() << " is not sent again";
        }
        QStringList reached;
        const QJsonArray log = server.log(owner);
        for (qsizetype i = logged; i < log.size(); ++i) {
            reached.append(log.at(i).toObject().value(u"id"_s).toString());
        }
        EXPECT_TRUE(reached.contains(made.at(0).id)) << code.toStdString();
        EXPECT_TRUE(reached.contains(made.at(2).id)) << code.toStdString();
        // A conflict is issued again under a new id; an invalid operation is not.
        EXPECT_EQ(reached.size(), code == u"operation_conflict" ? 3 : 2) << code.toStdString();
        // A conflict is issued again as well, yet the line says rebound=0 for both codes. The
        // reissue after a conflict is not counted there.
        EXPECT_TRUE(logLines.contains(u"personal_sync_isolated stage=rejected quarantined=1 rebound=0"_s))
            << code.toStdString();
    }
}

// Clocks travel as numbers of at most 2^53 - 1. One clock at the top of that range, from a damaged clock file
// or from another device, must not push every later local clock beyond it.
TEST_F(RunTest, AClockAtTheTopOfTheWireRangeDoesNotStopLaterChanges) {
    // The largest clock that validation accepts, 2^53 - 1. An operation carrying it is well formed
    // on the wire, so a check beyond the wire rules has to catch it.
    constexpr qint64 top = 9007199254740991;
    {
        // The file is written directly, past the clock code. It lives in its own block so that it
        // is closed, and its contents flushed, before the next operation takes a clock.
        QFile stored(PersonalStorage::folder(owner) + u"/clock"_s);
        ASSERT_TRUE(stored.open(QIODevice::WriteOnly | QIODevice::Truncate));
        stored.write(QByteArray::number(top));
    }
    const PersonalLocalOperation afterDamage = local(u"after a damaged clock"_s);
    queue(afterDamage);
    // Sealed correctly and within the wire range. Adopting it would leave no room above it for
    // this device's next clock.
    PersonalLocalOperation remote = local(u"remote"_s, top);
    remote.deviceId = u"device-b"_s;
    const PersonalOperation pulled = PersonalSync::sealOperation(remote, key);
    server.appendToLog(owner, PersonalSync::wireObject(pulled));
    PersonalSyncState state = run();
    ASSERT_EQ(state.quarantine.size(), 1);
    EXPECT_EQ(state.quarantine.first().id, pulled.id) << "set aside, not adopted";
    EXPECT_FALSE(state.hasApplied(pulled.id));

    const PersonalLocalOperation afterPull = local(u"after the pull"_s);
    // Clocks drawn after both incidents must still be below the top, and the operation must
    // travel, as the server's log shows at the end.
    EXPECT_LT(afterPull.clock, top);
    queue(afterPull);
    state = run();
    EXPECT_TRUE(state.pending.isEmpty());
    // Still the one operation from the first run: the second adds no other and no further copy.
    EXPECT_EQ(state.quarantine.size(), 1);
    QStringList reached;
    for (const QJsonValue& operation : server.log(owner)) {
        reached.append(operation.toObject().value(u"id"_s).toString());
    }
    EXPECT_TRUE(reached.contains(afterDamage.id));
    EXPECT_TRUE(reached.contains(afterPull.id));
}

// A server that keeps answering with pages of new operations that do not open: each run stops after a few
// such pages, and what the repository keeps of them stays bounded however long it goes on.
TEST_F(RunTest, PagesOfInvalidOperationsStopTheRunAndKeepTheQuarantineBounded) {
    // A long text gives each refused operation a large body, so that limiting the number of
    // entries alone would not keep the repository small.
    PersonalLocalOperation remote = local(QString(4000, u'x'));
    remote.deviceId = u"device-b"_s;
    const QJsonObject sealed = PersonalSync::wireObject(PersonalSync::sealOperation(remote, key));
    const int invalidPages = 15;
    std::atomic<int> served = 0;
    server.setAnswerFilter([&](QJsonObject& answer) {
        // The counter returns its old value, so answers 0 to 14 are replaced and the sixteenth is
        // the first to pass through unchanged.
        if (served++ >= invalidPages) {
            return;
        }
        QJsonArray operations;
        for (int i = 0; i < 80; ++i) {
            QJsonObject tampered = sealed;
            // A new id for each also keeps the 80 operations of a page distinct, so they cannot be
            // merged as copies of one.
            tampered.insert(u"id"_s, newId()); // no longer opens under its context
            operations.append(tampered);
        }
        answer.insert(u"operations"_s, operations);
        answer.insert(u"hasMore"_s, true);
    });
    queue(local(u"mine"_s));
    int failedRuns = 0;
    std::optional<PersonalSyncState> state;
    // Ends with the first run that succeeds. The bound stops the test should no run ever do so.
    for (int runs = 0; runs < invalidPages && !state; ++runs) {
        const int before = served;
        if (failureOf([&] { state = run(); }) == PersonalCrypto::Failure::Kind::Payload) {
            ++failedRuns;
            EXPECT_EQ(served - before, 5) << "a run stops after five pages of refused operations";
        }
    }
    // Fifteen bad pages at five a run make three failed runs; the fourth meets ordinary answers.
    EXPECT_EQ(failedRuns, 3);
    ASSERT_TRUE(state) << "the run after them succeeds";
    EXPECT_EQ(server.log(owner).size(), 1) << "this device's own operation was pushed all the same";
    // Three runs of five pages with 80 operations each refuse 1200, of which the oldest 200 are
    // dropped.
    EXPECT_EQ(state->quarantine.size(), 1000) << "the newest of the 1200 refused ones";
    qsizetype bodies = 0;
    for (const PersonalOperation& operation : std::as_const(state->quarantine)) {
        bodies += operation.payload.size();
    }
    // 262144 characters shared by 1000 entries are about 262 each. The entries stay, so their ids
    // are still known, but most cannot keep a body sealed from a text of 4000 characters.
    EXPECT_LE(bodies, 256 * 1024);
}

// The server never sends this device its own operations back: a repository file that went missing takes
// its records from the learning projection saved beside it, and the rest comes again from the start.
TEST_F(RunTest, AMissingRepositoryGetsItsRecordsBack) {
    queue(local(u"first"_s));
    queue(local(u"second"_s));
    PersonalLocalOperation remote = local(u"elsewhere"_s);
    remote.deviceId = u"device-b"_s;
    server.appendToLog(owner, PersonalSync::wireObject(PersonalSync::sealOperation(remote, key)));
    const PersonalSyncState before = run();
    ASSERT_EQ(before.records.size(), 3);
    ASSERT_TRUE(before.cursor);

    // Only the repository goes. The learning projection next to it stays and is the source of this
    // device's own two records.
    ASSERT_TRUE(
        QFile::remove(PersonalStorage::folder(owner) + u'/' + PersonalSealedFile::fileName(u"repository"_s)));
    const PersonalSyncState after = run();
    ASSERT_EQ(after.records.size(), 3);
    for (const PersonalRecord& record : before.records) {
        const PersonalRecord* back = after.findRecord(record.id());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->values(), record.values());
    }
    EXPECT_TRUE(after.hasApplied(remote.id)) << "pulled again from the start";
    // Two own operations and the remote one, as before the loss: restored records must not be
    // turned into new operations and pushed.
    EXPECT_EQ(server.log(owner).size(), 3) << "nothing is sent again";

    // A later change of this device wins over what came back.
    PersonalLocalOperation changed = local(u"first"_s);
    changed.fields = {{u"text"_s, PersonalValue::string(u"first, changed"_s)}};
    queue(changed);
    const PersonalSyncState latest = run();
    const PersonalRecord* first =
        latest.findRecord(PersonalRecord::key(PersonalCategory::Words, changed.entity));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->values().value(u"text"_s).stringValue().value_or(QString()), u"first, changed"_s);
}

TEST_F(RunTest, AServerThatNeverConfirmsEndsAtTheRoundLimit) {
    // The operation stays pending after each push, so there is always a reason for another round
    // and only the limit can end the run.
    server.setNeverConfirm(true);
    queue(local(u"stuck"_s));
    EXPECT_EQ(failureOf([&] { run(); }), PersonalCrypto::Failure::Kind::Payload);
    // Exactly 1000 requests went out. A changed round limit shows up here.
    EXPECT_EQ(pushes().size(), 1000);
    EXPECT_EQ(state().pending.size(), 1) << "nothing is lost";
    EXPECT_EQ(changedPosts, 0);
}

TEST_F(RunTest, AnUnnamedRefusalIsIsolatedAndTheRestPushed) {
    QList<PersonalLocalOperation> made;
    for (int i = 0; i < 5; ++i) {
        made.append(local(u"w%1"_s.arg(i), 100 + i));
        queue(made.last());
    }
    // Refuses any batch with this id and does not say which operation is at fault. The run has to
    // find it by splitting, unlike in the test with named refusals.
    server.refuseBatchesHolding({made.at(3).id}, u"invalid_operation"_s);
    const PersonalSyncState state = run();
    ASSERT_EQ(state.quarantine.size(), 1);
    EXPECT_EQ(state.quarantine.first().id, made.at(3).id);
    EXPECT_TRUE(state.pending.isEmpty());
    EXPECT_EQ(server.log(owner).size(), 4);
    EXPECT_TRUE(logLines.contains(u"personal_sync_isolated stage=rejected quarantined=1 rebound=0"_s));
}

TEST_F(RunTest, BadPulledOperationsAreSetAsideAndTheRestFolded) {
    PersonalLocalOperation remote = local(u"remote"_s);
    remote.deviceId = u"device-b"_s;
    const PersonalOperation good = PersonalSync::sealOperation(remote, key);
    server.appendToLog(owner, PersonalSync::wireObject(good));
    server.setAnswerFilter([&](QJsonObject& answer) {
        QJsonArray operations = answer.value(u"operations"_s).toArray();
        // An answer without operations stays as it is; there would be no first element to copy
        // below.
        if (operations.isEmpty()) {
            return;
        }
        QJsonObject fractional = operations.first().toObject();
        fractional.insert(u"generation"_s, 0.5);
        QJsonObject tooLarge = operations.first().toObject();
        tooLarge.insert(u"clock"_s, 1e300);
        QJsonObject tampered = operations.first().toObject();
        tampered.insert(u"id"_s, newId());
        // Placed in front of the valid one, so the run has to get past a failure before it folds.
        // The page then holds five: tampered, valid, a fractional generation, a clock far beyond
        // the integer range, and a plain string.
        operations.prepend(tampered);
        operations.append(fractional);
        operations.append(tooLarge);
        operations.append(u"not an object"_s);
        answer.insert(u"operations"_s, operations);
    });
    const PersonalSyncState state = run();
    EXPECT_TRUE(state.hasApplied(good.id));
    EXPECT_EQ(state.records.size(), 1);
    EXPECT_EQ(state.quarantine.size(), 1) << "the tampered one; the undecodable ones are only counted";
    // One that does not open and three that cannot be decoded make 4. Only the first has a form
    // that the quarantine can store.
    EXPECT_TRUE(logLines.contains(u"personal_sync_isolated stage=pulled quarantined=4 rebound=0"_s))
        << logLines.join(u'\n').toStdString();
}

TEST_F(RunTest, AHugePageIsCountedWithoutCrashing) {
    server.setAnswerFilter([](QJsonObject& answer) {
        QJsonArray operations;
        for (int i = 0; i < 100000; ++i) {
            // A number as id and no other member: decoding gives up on each of them, so they are
            // counted without being stored.
            operations.append(QJsonObject{{u"id"_s, i}});
        }
        answer.insert(u"operations"_s, operations);
    });
    queue(local(u"a"_s));
    const PersonalSyncState state = run();
    EXPECT_TRUE(state.pending.isEmpty());
    EXPECT_TRUE(logLines.contains(u"personal_sync_isolated stage=pulled quarantined=100000 rebound=0"_s));
}

TEST_F(RunTest, ACancelledRunFailsItsNextStep) {
    std::stop_source source;
    // Stopped before the run begins, so its first step must notice. Not even the account request
    // goes out.
    source.request_stop();
    EXPECT_EQ(failureOf([&] { PersonalSync::run(session, source.get_token()); }),
              PersonalCrypto::Failure::Kind::Account);
    EXPECT_TRUE(requests().isEmpty());
}

TEST_F(RunTest, AnAppExtensionNeverRuns) {
    PersonalStorage::injectProcessKind(PersonalStorage::ProcessKind::AppExtension);
    EXPECT_EQ(failureOf([&] { run(); }), PersonalCrypto::Failure::Kind::Storage);
    EXPECT_TRUE(requests().isEmpty());
}

TEST_F(RunTest, IsolationSplitsDepthFirst) {
    struct Case {
        const char* name;
        int size;
        QList<int> refused;
        // A refused batch is halved and the first half is finished before the second is sent. For
        // three with the last refused: 0,1,2 fails; 0 passes; 1,2 fails; 1 passes; 2 alone fails
        // and is set aside. With an odd size the first half is the smaller one.
        QList<QList<int>> sequence; // the operations of each request, by index
        int quarantined;
    };
    const QList<Case> cases = {
        {"one refused", 1, {0}, {{0}}, 1},
        {"two, the second refused", 2, {1}, {{0, 1}, {0}, {1}}, 1},
        {"three, the last refused", 3, {2}, {{0, 1, 2}, {0}, {1, 2}, {1}, {2}}, 1},
        {"accepted on the second try", 2, {}, {{0, 1}}, 0},
    };
    for (const Case& c : cases) {
        QList<PersonalOperation> batch;
        QSet<QString> refused;
        for (int i = 0; i < c.size; ++i) {
            batch.append(PersonalSync::sealOperation(local(u"w%1"_s.arg(i), 100 + i), key));
            if (c.refused.contains(i)) {
                refused.insert(batch.last().id);
            }
        }
        // Sets the repository up by hand, since isolateBatch is called here without the run that
        // would have sealed and saved the batch.
        change([&](PersonalSyncState& s) {
            s.policy = {{u"words"_s, true}};
            s.pending = batch;
            s.quarantine.clear();
        });
        server.refuseBatchesHolding(refused, u"invalid_operation"_s);
        clearRequests();
        // The function passed last is how isolateBatch saves its results, so the caller decides
        // under which session and cancellation the repository changes.
        const auto counts = PersonalSync::isolateBatch(
            batch, u"0"_s, key, PersonalSync::keyId(key), session,
            [&](const PersonalSync::Change& body) { return PersonalSync::changeRepository(session, body); });
        EXPECT_EQ(counts, (PersonalSync::IsolationCounts{c.quarantined, 0})) << c.name;
        QList<QList<int>> sequence;
        for (const auto& request : pushes()) {
            QList<int> indexes;
            for (const QString& id : sentIds(request)) {
                // An id outside the batch would give the batch size as its index, which matches no
                // expected sequence.
                indexes.append(
                    int(std::find_if(batch.begin(), batch.end(), [&](const auto& o) { return o.id == id; }) -
                        batch.begin()));
            }
            sequence.append(indexes);
            // The pieces are all sent with the cursor the batch began with; answers to earlier
            // pieces do not move it.
            EXPECT_EQ(request.json().value(u"cursor"_s), u"0"_s) << c.name;
        }
        EXPECT_EQ(sequence, c.sequence) << c.name;
        const PersonalSyncState after = state();
        // Accepted operations leave pending as well as refused ones, so a later run sends none of
        // the batch again.
        EXPECT_TRUE(after.pending.isEmpty()) << c.name;
        EXPECT_EQ(after.quarantine.size(), c.quarantined) << c.name;
    }
}

TEST_F(RunTest, IsolationPassesOnARefusalThatNamesTheOperation) {
    const PersonalOperation one = PersonalSync::sealOperation(local(u"a"_s), key);
    // The first refusal names nothing and makes the batch split. The second, for the first half,
    // names its operation, and splitting cannot add to that, so it goes to the caller.
    server.refuseNextPushes(
        {{409, u"invalid_operation"_s, {}}, {409, u"operation_conflict"_s, {{u"operationId"_s, one.id}}}});
    try {
        PersonalSync::isolateBatch({one, PersonalSync::sealOperation(local(u"b"_s), key)}, std::nullopt, key,
                                   PersonalSync::keyId(key), session, [&](const PersonalSync::Change& body) {
                                       return PersonalSync::changeRepository(session, body);
                                   });
        FAIL() << "no refusal passed on";
    } catch (const PersonalSyncFailure& failure) {
        EXPECT_EQ(failure.serverCode(), u"operation_conflict"_s);
    }
    // The whole batch and its first half. The exception leaves the depth-first walk before it
    // reaches the second.
    EXPECT_EQ(pushes().size(), 2) << "the second half is not sent after a failing first";
}

} // namespace

namespace {

TEST_F(RunTest, DisabledCategoriesNeverTravelNorKeepTheRunGoing) {
    QJsonObject onlyWords = policy(false);
    onlyWords.insert(u"words"_s, true);
    server.setPolicy(owner, onlyWords, 2);
    // The stored policy still has settings on, so this operation was sealed in good order before
    // the server's newer policy turned the category off.
    change([&](PersonalSyncState& s) {
        s.policy = {{u"words"_s, true}, {u"settings"_s, true}};
        s.pending = {
            PersonalSync::sealOperation(local(u"sealed earlier"_s, 0, PersonalCategory::Settings), key)};
    });
    queue(local(u"still dirty"_s, 0, PersonalCategory::Settings));
    queue(local(u"travels"_s));
    const PersonalSyncState state = run();
    // A single push also means that the leftover settings operation does not count as work to do;
    // otherwise the run would go on asking until its round limit.
    ASSERT_EQ(pushes().size(), 1);
    EXPECT_EQ(sentIds(pushes().first()).size(), 1);
    // What is sealed stays sealed and what is dirty stays dirty, ready for the day the category is
    // enabled again.
    EXPECT_EQ(state.pending.size(), 1);
    EXPECT_EQ(state.dirty.size(), 1);
    EXPECT_EQ(changedPosts, 1);
}

TEST_F(RunTest, CancellingDuringARunFailsItsNextStepAndKeepsWhatWasSaved) {
    std::stop_source source;
    // Wraps the usual transport instead of replacing it: the server handles the request in full,
    // and the stop falls between its answer and the step that would save it.
    PersonalSync::setTransport(
        [&, inner = inProcessTransport(server)](const PersonalSync::Request& request,
                                                const PersonalSync::Cancellation& cancel) {
            QJsonObject answer = inner(request, cancel);
            // The account request comes first and must pass, or the run would end before it pushed
            // anything.
            if (request.path == u"v1/personalization/sync") {
                source.request_stop(); // as the account binding does on a switch while the answer travels
            }
            return answer;
        });
    queue(local(u"a"_s));
    EXPECT_EQ(failureOf([&] { PersonalSync::run(session, source.get_token()); }),
              PersonalCrypto::Failure::Kind::Account);
    EXPECT_EQ(server.log(owner).size(), 1) << "the push reached the server";
    // The operation was sealed and saved before the push, so it survives although the server
    // already has it. Pushing must therefore tolerate an operation arriving twice.
    EXPECT_EQ(state().pending.size(), 1) << "its answer was dropped; the next run sends it again";
    EXPECT_EQ(changedPosts, 0);
    EXPECT_TRUE(PersonalSync::sessionIsActive(session)) << "cancelling is not revoking";
}

TEST_F(RunTest, StartRunHandsTheResultToTheMainThread) {
    SerialQueue worker(u"velmora.sync-test"_s);
    queue(local(u"a"_s));
    std::optional<PersonalSync::RunResult> delivered;
    bool onMain = false;
    // The context object decides where the callback runs and whether it runs at all: the result is
    // handed to its thread, and dropped once it is destroyed.
    PersonalSync::startRun(worker, session, {}, &context, [&](PersonalSync::RunResult result) {
        onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        delivered = std::move(result);
    });
    // Waits with a running event loop. Blocking this thread instead would keep the queued result
    // from ever being delivered to it.
    QTRY_VERIFY_WITH_TIMEOUT(delivered.has_value(), 30'000);
    EXPECT_TRUE(onMain);
    ASSERT_TRUE(delivered->state);
    EXPECT_FALSE(delivered->error);
    EXPECT_TRUE(delivered->state->pending.isEmpty());

    auto gone = std::make_unique<QObject>();
    bool called = false;
    PersonalSync::startRun(worker, session, {}, gone.get(), [&](PersonalSync::RunResult) { called = true; });
    // The main thread handles no events between the start and this line, so the result cannot have
    // been delivered before the context is gone, even if the worker is already done.
    gone.reset();
    worker.drain();
    // Gives a result that was posted the chance to arrive. Without this step the flag would stay
    // false simply because nothing was processed.
    QCoreApplication::processEvents();
    EXPECT_FALSE(called) << "a result for a context that is gone is dropped";
}

} // namespace

namespace {

// Whether the thread `tid` of this process is blocked taking the lock of the file `path` (as the kernel shows
// the call it waits in, and the descriptor the call holds).
bool blockedOnFileLock(pid_t tid, const QString& path) {
    // The kernel lists the number of the system call a blocked thread waits in, followed by its
    // arguments. For a thread that is not blocked there is a word instead, which fails to parse as
    // a number below.
    QFile file(u"/proc/self/task/%1/syscall"_s.arg(tid));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
    bool ok = false;
    if (fields.value(0).toLong(&ok) != SYS_flock || !ok) {
        return false;
    }
    // The arguments are hexadecimal with a 0x prefix, which base 0 lets Qt recognise. The first
    // argument of flock is the descriptor.
    const qulonglong descriptor = fields.value(1).toULongLong(&ok, 0);
    // The link of an open descriptor shows the resolved path of its file, so the caller has to
    // pass a canonical path; one with a symbolic link in it would not match.
    return ok && QFile::symLinkTarget(u"/proc/self/fd/%1"_s.arg(descriptor)) == path;
}

TEST_F(RunTest, ARunWaitsForTheLearningLockOfAnotherHolder) {
    queue(local(u"a"_s));
    const QString lockFile = PersonalStorage::folder(owner) + u"/learning.lock"_s;
    std::optional<FileLock> held = FileLock::acquire(lockFile);
    ASSERT_TRUE(held);
    std::optional<PersonalSyncState> result;
    // Stays 0 until the thread has stored its id. There is no task with that number, so the check
    // just answers false until then.
    std::atomic<pid_t> runnerId{0};
    std::atomic<bool> ended{false};
    std::thread runner([&] {
        runnerId = gettid();
        // Read by the test only after the join, which makes a plain optional enough. The flag that
        // is read while the thread still runs is atomic.
        result = PersonalSync::run(session);
        ended = true;
    });
    // The run gets as far as the lock and waits there (or, wrongly, goes on without it). Not an assertion:
    // the lock is released and the run joined whatever happened.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // Any of the three ends the wait, so a run that ignores the lock is noticed at once
            // and not after the full 30 seconds. The two checks below then tell which it was.
            return ended || !pushes().isEmpty() ||
                   blockedOnFileLock(runnerId, QFileInfo(lockFile).canonicalFilePath());
        },
        30'000));
    EXPECT_FALSE(ended);
    EXPECT_TRUE(pushes().isEmpty()) << "no repository change runs while another holder has the lock";
    // Has to come before the join: the run cannot finish without the lock, and the join would wait
    // for it forever.
    held.reset();
    runner.join();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->pending.isEmpty());
    EXPECT_EQ(server.log(owner).size(), 1);
}

} // namespace

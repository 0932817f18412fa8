#include "RoundControllerFixture.h"

#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "core/CurrentOwnerKey.h"
#include "history/HistoryDatabase.h"
#include "history/HistoryLocalCipher.h"
#include "round/RoundSpool.h"
#include "support/OffMainThread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <csignal>
#include <future>
#include <sqlite3.h>

using namespace Qt::StringLiterals;

namespace {

void say(const QString& line) {
    ::fputs((line + u'\n').toUtf8().constData(), stdout);
    ::fflush(stdout);
}

// A delivered round, as history holds it: the text it delivered, and no failure stage when the clean-up
// answered (with the words as heard, when a loaded machine spent the clean-up's budget, a clean-up failure
// at most): never an interrupted round.
void expectDelivered(const HistoryEntry& entry, const QString& delivered) {
    EXPECT_EQ(entry.clean, delivered) << "the text as delivered";
    const std::string failure =
        entry.failure ? HistoryFailureStages::rawValue(*entry.failure).toStdString() : std::string("none");
    if (delivered == u"Hello world."_s) {
        EXPECT_FALSE(entry.failure.has_value()) << "a delivered round marked " << failure;
    } else {
        EXPECT_TRUE(!entry.failure || *entry.failure == HistoryFailureStage::cleanup)
            << "a delivered round marked " << failure;
    }
}

// Hands the round `ms` of voiced audio in 100 ms chunks; at its real pace, each chunk once its time has
// passed.
void feedTone(ManualCapture& capture, int ms, bool realPace) {
    const QByteArray tone = tonePCM(100);
    for (int fed = 0; fed < ms; fed += 100) {
        capture.feed(tone);
        if (realPace) {
            waitUntil([] { return false; }, 100);
        }
    }
}

} // namespace

// The child: rounds one after another, against stand-ins slow enough that a kill lands in every stage,
// telling the parent where it is and what text it has shown. Each round has a second of voice before its
// stop, however late a loaded machine starts the capture: a shorter recording is not worth recovering. The
// delivery is announced inside the field's write, before the text lands; with VELMORA_ROUND_HOLD_WRITE the
// child holds that write until the parent kills it, so the kill lands there.
TEST_F(ControllerTest, ChildRunsRoundsUntilKilled) {
    if (!isChildRun()) {
        GTEST_SKIP() << "runs as the child of KilledRoundsAreRecoveredAtTheNextStart";
    }
    recognizer.setScript(helloScript().delayReplies(80));
    backend.on("POST", "v1/cleanup",
               StandInBackend::Reply::json(QJsonObject{{u"text"_s, u"Hello world."_s}}).after(300));
    manual = std::make_shared<ManualCapture>();
    const bool holdWrite = qEnvironmentVariableIsSet("VELMORA_ROUND_HOLD_WRITE");
    field->duringWrite = [holdWrite] {
        say(u"phase:delivery"_s);
        if (holdWrite) {
            // Bounded only in case the parent is gone without killing it.
            QThread::sleep(600);
            std::_Exit(3);
        }
    };
    controller();
    say(u"ready"_s);
    for (int round = 0; round < 1000; ++round) {
        field->text = QString();
        field->selection = TextRange{0, 0};
        say(u"phase:recording"_s);
        pressShortcut();
        ASSERT_TRUE(waitUntil([&] { return manual->running(); }, 60'000))
            << "the round's capture did not start within 60 s";
        feedTone(*manual, 1000, false);
        ASSERT_TRUE(waitForText(u"hello"_s));
        say(u"id:"_s + controller().utteranceID().toString(QUuid::WithoutBraces));
        say(u"shown:"_s + controller().latestText());
        ASSERT_TRUE(waitForText(u"hello world"_s));
        say(u"shown:"_s + controller().latestText());
        const qsizetype cleanups = backend.requests(u"v1/cleanup"_s).size();
        pressShortcut();
        say(u"phase:finalizing"_s);
        waitUntil([&] { return backend.requests(u"v1/cleanup"_s).size() > cleanups; });
        say(u"phase:cleanup"_s);
        ASSERT_TRUE(waitForIdle());
        say(u"done:"_s + field->text.value_or(QString()));
    }
}

// The parent: kills the child at a random moment of each stage in turn (a moment after the child says it
// reached the stage, so that a slow machine spreads the kills as a fast one does), then does what the next
// start does (open history, which recovers leftover spools, and save a leftover draft before a round) and
// looks for the killed round's text.
TEST(ControllerKillTest, KilledRoundsAreRecoveredAtTheNextStart) {
    if (isChildRun()) {
        GTEST_SKIP();
    }
    TempHome home; // shared with the children, who keep the keys in the session's keyring
    Defaults::reloadAll();
    AppState& settings = AppState::shared();
    settings.setSaveHistory(true);
    settings.setHistoryDays(0);
    installRoundRecoveryHooks(settings);
    QMap<QString, int> phases;
    // Every round a child finished, with the text it delivered (a loaded machine can spend the clean-up's
    // budget, and the round then delivers the words as heard).
    QMap<QUuid, QString> finished;
    int killedWithText = 0;
    for (int kill = 0; kill < 20; ++kill) {
        SCOPED_TRACE(kill);
        // The last one lands after a finished round: between rounds or early in the next.
        static const QByteArray stages[] = {"phase:recording\n", "phase:finalizing\n", "phase:cleanup\n",
                                            "phase:delivery\n", "done:"};
        const QByteArray& stage = stages[kill % 5];
        // Aimed at the delivery, the child holds the field's write until it is killed there.
        QMap<QString, QString> environment{{u"VELMORA_ROUND_SHARED_HOME"_s, u"1"_s}};
        const bool heldWrite = stage == "phase:delivery\n";
        if (heldWrite) {
            environment.insert(u"VELMORA_ROUND_HOLD_WRITE"_s, u"1"_s);
        }
        const std::unique_ptr<QProcess> child =
            startTestInChild(u"ControllerTest.ChildRunsRoundsUntilKilled"_s, environment);
        ASSERT_TRUE(child->waitForStarted(60'000)) << "the child did not start within 60 s";
        // A hang guard only: the child's set-up may wait up to a minute for its keyring, then runs a round.
        const QDeadlineTimer reached(180'000);
        QByteArray output;
        while (!output.contains(stage) && child->state() == QProcess::Running && !reached.hasExpired()) {
            child->waitForReadyRead(100);
            output += child->readAllStandardOutput();
        }
        ASSERT_TRUE(output.contains(stage)) << "the child did not reach " << stage.trimmed().toStdString()
                                            << " within 180 s: " << output.toStdString();
        if (!heldWrite) {
            QThread::msleep(QRandomGenerator::global()->bounded(0, 300));
        }
        child->kill();
        child->waitForFinished();
        output += child->readAllStandardOutput();

        // What the child said: the rounds it finished and, for the round it was in, its stage and text.
        QString phase = u"start"_s;
        QString shown;
        QUuid round;
        int finishedByThisChild = 0;
        for (const QByteArray& raw : output.split('\n')) {
            const QString line = QString::fromUtf8(raw);
            if (line.startsWith(u"phase:"_s)) {
                phase = line.mid(6);
                if (phase == u"recording"_s) {
                    shown.clear();
                    round = QUuid();
                }
            } else if (line.startsWith(u"id:"_s)) {
                round = QUuid::fromString(line.mid(3));
            } else if (line.startsWith(u"shown:"_s)) {
                shown = line.mid(6);
            } else if (line.startsWith(u"done:"_s)) {
                finished.insert(round, line.mid(5));
                ++finishedByThisChild;
                phase = u"between"_s;
                shown.clear();
            }
        }
        ++phases[phase];

        // The next start.
        HistoryLocalCipher::forgetCachedKeys();
        HistoryStore history(
            Paths::appSupport(),
            [](const QString& owner, bool create) { return HistoryLocalCipher(owner, create); }, false,
            settings);
        DictationDraftStore drafts(settings);
        // Killed while it recorded or was being stopped, the round left on disk the words of its draft's last
        // write and the audio its spool had written (the newest words and second of audio may still have been
        // in memory): the next start must keep all of that. A round killed before it showed text is known by
        // its draft.
        const bool recordingKill = phase == u"recording"_s || phase == u"finalizing"_s;
        std::optional<DictationDraftStore::Draft> leftDraft =
            drafts.readStored(DictationDraftStore::ownerID());
        if (recordingKill && round.isNull() && leftDraft && leftDraft->id &&
            !finished.contains(*leftDraft->id)) {
            round = *leftDraft->id;
        }
        QString draftWords;
        if (leftDraft && leftDraft->id == round) {
            draftWords = leftDraft->raw;
        }
        QByteArray spooled;
        if (recordingKill && !round.isNull()) {
            const QString spool = HistoryStore::spoolFile(QFileInfo(history.audioFolder()).path(), round);
            spooled = offMainThread([&] {
                return RoundSpool::readRecords(spool, round, HistoryLocalCipher(currentOwnerKey(), false))
                    .pcm;
            });
        }
        history.ensureOwner();
        std::optional<bool> mayStart;
        auto settle = [&] {
            for (int i = 0; i < 50; ++i) {
                history.io().drain();
                QCoreApplication::processEvents();
            }
        };
        settle();
        recoverDictationDraft(drafts, history, [&](bool answer) { mayStart = answer; });
        ASSERT_TRUE(waitUntil(
            [&] {
                settle();
                return mayStart.has_value() && !history.isBusy();
            },
            30'000));
        EXPECT_TRUE(*mayStart) << "the leftover draft was saved";
        EXPECT_FALSE(drafts.readStored(DictationDraftStore::ownerID()));
        EXPECT_FALSE(QFile::exists(drafts.fileURL(DictationDraftStore::ownerID())));

        QMap<QUuid, HistoryEntry> stored;
        for (const HistoryEntry& entry : history.entries()) {
            stored.insert(entry.id, entry);
        }
        for (auto it = finished.cbegin(); it != finished.cend(); ++it) {
            ASSERT_TRUE(stored.contains(it.key())) << "a finished round is missing from history";
            expectDelivered(stored[it.key()], it.value());
        }
        if (!shown.isEmpty()) {
            ++killedWithText;
        }
        if (recordingKill && !round.isNull()) {
            SCOPED_TRACE("killed in " + phase.toStdString() + " with \"" + draftWords.toStdString() +
                         "\" and " + std::to_string(spooled.size() / 32) + " ms on disk");
            // Only what the recognizer sent and the microphone gave.
            EXPECT_TRUE(u"hello world"_s.startsWith(draftWords));
            EXPECT_LE(spooled.size(), 32'000);
            if (finishedByThisChild == 0 && !shown.isEmpty()) {
                // No write came before in this process: the first words went to disk at once.
                EXPECT_FALSE(draftWords.isEmpty()) << "the first words shown were not written";
            }
            const bool audioKept = spooled.size() >= HistoryStore::spoolKeepBytes &&
                                   RoundSpool::voicedMilliseconds(spooled) >= HistoryStore::spoolKeepVoicedMs;
            if (audioKept || !draftWords.isEmpty()) {
                ASSERT_TRUE(stored.contains(round)) << "the round was lost";
                EXPECT_EQ(stored[round].raw, draftWords) << "the words on disk";
            }
            if (audioKept) {
                EXPECT_EQ(stored[round].audioMs, spooled.size() / 32) << "the audio spooled";
                EXPECT_TRUE(history.hasAudio(round));
            }
        }
        // From the stop on, the round's words and audio are on disk before anything waits on the network
        // (while it records, the last second of each may not be yet).
        if (phase == u"cleanup"_s || phase == u"delivery"_s) {
            ASSERT_FALSE(round.isNull());
            ASSERT_TRUE(stored.contains(round))
                << "the round killed in " << phase.toStdString() << " was lost";
            EXPECT_EQ(stored[round].raw, u"hello world"_s);
            EXPECT_EQ(stored[round].audioMs, 1000) << "all of the round's audio";
            EXPECT_TRUE(history.hasAudio(round));
        }
    }
    // The kills spread over the stages of a round, and each kill aimed at the delivery landed in its write.
    EXPECT_GE(phases.size(), 3) << QStringList(phases.keys()).join(u", "_s).toStdString();
    EXPECT_GE(phases.value(u"delivery"_s), 4);
    std::printf("kills by stage:");
    for (auto it = phases.cbegin(); it != phases.cend(); ++it) {
        std::printf(" %s=%d", qPrintable(it.key()), it.value());
    }
    std::printf("; rounds finished %d; killed with text %d\n", int(finished.size()), killedWithText);
}

// The child of the next test: one round of 3.5 s fed at its real pace, stopped, and a clean-up that never
// answers; it tells the parent the round's id once the clean-up request is out, and waits to be killed. On a
// loaded machine the round's last words can come after the clean-up's budget is spent: the round then ends
// without asking for one, and the child says so.
TEST_F(ControllerTest, ChildWaitsForCleanUpUntilKilled) {
    if (!isChildRun() || !qEnvironmentVariableIsSet("VELMORA_ROUND_CLEANUP_HELD")) {
        GTEST_SKIP() << "runs as the child of KilledWhileCleanUpWaitsKeepsEveryWordAndAllTheAudio";
    }
    backend.on("POST", "v1/cleanup", StandInBackend::Reply::hang());
    manual = std::make_shared<ManualCapture>();
    controller();
    history->ensureOwner();
    settleHistory();
    pressShortcut();
    ASSERT_TRUE(waitUntil([&] { return manual->running(); }, 60'000))
        << "the round's capture did not start within 60 s";
    feedTone(*manual, 3500, true);
    // "hello" wrote the draft; "hello world" came within the second after it.
    ASSERT_TRUE(waitForText(u"hello world"_s));
    say(u"id:"_s + controller().utteranceID().toString(QUuid::WithoutBraces));
    pressShortcut();
    ASSERT_TRUE(waitUntil(
        [&] { return !backend.requests(u"v1/cleanup"_s).isEmpty() || !controller().busy(); }, 30'000));
    if (backend.requests(u"v1/cleanup"_s).isEmpty()) {
        say(u"phase:no-cleanup"_s);
        return;
    }
    say(u"phase:cleanup"_s);
    // The clean-up's budget can run out before the kill: the round then delivers the words it heard.
    waitUntil([&] { return !controller().busy(); }, 60'000);
    if (!controller().busy()) {
        say(u"delivered:"_s + field->text.value_or(QString()));
        say(u"phase:ended"_s);
    }
    waitUntil([] { return false; }, 60'000);
}

// Killed while the clean-up is waiting for its answer: the next start finds every final word (from the
// draft) and all of the round's audio (from the spool) in the recovered entry. A kill that lands after the
// clean-up's budget ran out finds the round ended: its entry then also holds the text it delivered.
TEST(ControllerKillTest, KilledWhileCleanUpWaitsKeepsEveryWordAndAllTheAudio) {
    if (isChildRun()) {
        GTEST_SKIP();
    }
    TempHome home;
    Defaults::reloadAll();
    AppState& settings = AppState::shared();
    settings.setSaveHistory(true);
    settings.setHistoryDays(0);
    installRoundRecoveryHooks(settings);
    int kills = 0;
    QMap<QString, int> stages;
    for (int attempt = 0; attempt < 20 && kills < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::unique_ptr<QProcess> child = startTestInChild(
            u"ControllerTest.ChildWaitsForCleanUpUntilKilled"_s,
            {{u"VELMORA_ROUND_SHARED_HOME"_s, u"1"_s}, {u"VELMORA_ROUND_CLEANUP_HELD"_s, u"1"_s}});
        ASSERT_TRUE(child->waitForStarted());
        QByteArray output;
        while (!output.contains("phase:cleanup\n") && !output.contains("phase:no-cleanup\n") &&
               child->state() == QProcess::Running) {
            child->waitForReadyRead(5000);
            output += child->readAllStandardOutput();
        }
        if (output.contains("phase:no-cleanup\n")) {
            child->waitForFinished();
            continue; // no kill landed where this test aims; another round is tried
        }
        ASSERT_TRUE(output.contains("phase:cleanup\n")) << output.toStdString();
        ++kills;
        QThread::msleep(QRandomGenerator::global()->bounded(0, 800));
        child->kill();
        child->waitForFinished();
        output += child->readAllStandardOutput();
        std::optional<QUuid> id;
        std::optional<QString> delivered;
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith("id:")) {
                id = QUuid::fromString(QString::fromUtf8(line.mid(3)));
            } else if (line.startsWith("delivered:")) {
                delivered = QString::fromUtf8(line.mid(10));
            }
        }
        ASSERT_TRUE(id);
        const bool ended = output.contains("phase:ended\n");
        ++stages[ended ? u"ended"_s : u"cleanup"_s];
        SCOPED_TRACE(ended ? "killed after the round ended" : "killed while the clean-up waited");

        // The next start.
        HistoryLocalCipher::forgetCachedKeys();
        HistoryStore history(
            Paths::appSupport(),
            [](const QString& owner, bool create) { return HistoryLocalCipher(owner, create); }, false,
            settings);
        history.ensureOwner();
        std::optional<HistoryEntry> recovered;
        ASSERT_TRUE(waitUntil(
            [&] {
                history.io().drain();
                QCoreApplication::processEvents();
                for (const HistoryEntry& entry : history.entries()) {
                    if (entry.id == *id && entry.audioMs > 0) {
                        recovered = entry;
                    }
                }
                return recovered.has_value() && !history.isBusy();
            },
            30'000));
        EXPECT_EQ(recovered->raw, u"hello world"_s) << "the final words are in the recovered entry";
        EXPECT_EQ(recovered->audioMs, 3500) << "all of the round's audio is in the recovered entry";
        EXPECT_TRUE(history.hasAudio(*id));
        if (ended) {
            expectDelivered(*recovered, delivered.value_or(u"?"_s));
        } else if (recovered->clean.isEmpty()) {
            EXPECT_EQ(recovered->failure, HistoryFailureStage::interrupted);
        } else {
            // The round ended in the moment before the kill, before the child could say so: with no answer
            // from the clean-up it delivered the words as heard.
            expectDelivered(*recovered, u"hello world"_s);
        }
    }
    EXPECT_GT(kills, 0) << "no round asked for its clean-up in time";
    std::printf("kills by stage:");
    for (auto it = stages.cbegin(); it != stages.cend(); ++it) {
        std::printf(" %s=%d", qPrintable(it.key()), it.value());
    }
    std::printf("\n");
}

// The child of the next test: one round of 3.5 s fed at its real pace, cleaned up and written into the field.
// History's queue is held from before the stop, so the round ends with its entry still to be saved; the child
// then lets the save go on as far as VELMORA_ROUND_KILL_AT says and ends itself with SIGKILL there:
//   audio   nothing of the entry is on disk yet;
//   row     the recording is written and the entry's record waits for the database (whose lock the child
//           holds);
//   report  the record is written and history's report of it has not reached the round.
TEST_F(ControllerTest, ChildEndsItselfWhileItsRoundIsSaved) {
    const QString at = qEnvironmentVariable("VELMORA_ROUND_KILL_AT");
    if (!isChildRun() || at.isEmpty()) {
        GTEST_SKIP() << "runs as the child of ARoundKilledWhileItsEntryIsSavedIsRecoveredWhole";
    }
    manual = std::make_shared<ManualCapture>();
    controller();
    history->ensureOwner();
    settleHistory();
    pressShortcut();
    ASSERT_TRUE(waitUntil([&] { return manual->running(); }, 60'000))
        << "the round's capture did not start within 60 s";
    feedTone(*manual, 3500, true);
    ASSERT_TRUE(waitForText(u"hello world"_s));
    const QUuid id = controller().utteranceID();

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    history->io().async([released] { released.wait(); });
    pressShortcut();
    ASSERT_TRUE(waitForIdle());
    say(u"id:"_s + id.toString(QUuid::WithoutBraces));
    say(u"delivered:"_s + field->text.value_or(QString()));

    if (at == u"row"_s) {
        const QString file = QFileInfo(history->audioFolder()).path() + u'/' + HistoryDatabase::fileName;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(file).constData(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        release.set_value();
        // The main thread no longer runs events: nothing of the round hears from history from here on.
        while (!history->hasAudio(id)) {
            QThread::usleep(500);
        }
    } else if (at == u"report"_s) {
        std::promise<void> saved;
        std::future<void> savedNow = saved.get_future();
        release.set_value();
        history->io().async([&saved] { saved.set_value(); });
        savedNow.wait();
    }
    say(u"stage:"_s + at);
    ::raise(SIGKILL);
}

// A kill at each step of saving a finished round (before its recording is written, between the recording and
// the record, after the record and before history's report): the next start holds the round once, with the
// words it heard, the text it delivered and all of its audio, and neither its draft nor its spool is left.
TEST(ControllerKillTest, ARoundKilledWhileItsEntryIsSavedIsRecoveredWhole) {
    if (isChildRun()) {
        GTEST_SKIP();
    }
    for (const QString& stage : {u"audio"_s, u"row"_s, u"report"_s}) {
        SCOPED_TRACE(stage.toStdString());
        TempHome home;
        Defaults::reloadAll();
        AppState& settings = AppState::shared();
        settings.setSaveHistory(true);
        settings.setHistoryDays(0);
        installRoundRecoveryHooks(settings);

        const std::unique_ptr<QProcess> child =
            startTestInChild(u"ControllerTest.ChildEndsItselfWhileItsRoundIsSaved"_s,
                             {{u"VELMORA_ROUND_SHARED_HOME"_s, u"1"_s}, {u"VELMORA_ROUND_KILL_AT"_s, stage}});
        ASSERT_TRUE(child->waitForStarted());
        ASSERT_TRUE(child->waitForFinished(180'000));
        const QByteArray output = child->readAllStandardOutput();
        ASSERT_TRUE(output.contains(QByteArray(QByteArray("stage:") + stage.toUtf8() + "\n")))
            << output.toStdString();
        ASSERT_EQ(child->exitStatus(), QProcess::CrashExit);
        std::optional<QUuid> id;
        QString delivered;
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith("id:")) {
                id = QUuid::fromString(QString::fromUtf8(line.mid(3)));
            } else if (line.startsWith("delivered:")) {
                delivered = QString::fromUtf8(line.mid(10));
            }
        }
        ASSERT_TRUE(id);
        // The clean-up's text, or the words as heard when a loaded machine spent the clean-up's budget.
        EXPECT_TRUE(delivered == u"Hello world."_s || delivered == u"hello world"_s)
            << delivered.toStdString();

        // The next start.
        HistoryLocalCipher::forgetCachedKeys();
        HistoryStore history(
            Paths::appSupport(),
            [](const QString& owner, bool create) { return HistoryLocalCipher(owner, create); }, false,
            settings);
        const QString spool = HistoryStore::spoolFile(QFileInfo(history.audioFolder()).path(), *id);
        EXPECT_TRUE(QFile::exists(spool)) << "the spool outlives the round until history holds its audio";
        EXPECT_EQ(history.hasAudio(*id), stage != u"audio"_s);
        history.ensureOwner();
        DictationDraftStore drafts(settings);
        std::optional<bool> mayStart;
        auto settle = [&] {
            for (int i = 0; i < 50; ++i) {
                history.io().drain();
                QCoreApplication::processEvents();
            }
        };
        settle();
        recoverDictationDraft(drafts, history, [&](bool answer) { mayStart = answer; });
        QList<HistoryEntry> found;
        ASSERT_TRUE(waitUntil(
            [&] {
                settle();
                found.clear();
                for (const HistoryEntry& entry : history.entries()) {
                    if (entry.id == *id) {
                        found.append(entry);
                    }
                }
                return mayStart.has_value() && !history.isBusy() && !found.isEmpty() && !QFile::exists(spool);
            },
            30'000))
            << "entries " << found.size() << ", spool left " << QFile::exists(spool);
        EXPECT_TRUE(*mayStart);
        ASSERT_EQ(found.size(), 1);
        EXPECT_EQ(found[0].raw, u"hello world"_s) << "every final word";
        expectDelivered(found[0], delivered);
        EXPECT_EQ(found[0].audioMs, 3500) << "all of the round's audio";
        EXPECT_TRUE(history.hasAudio(*id));
        EXPECT_FALSE(drafts.readStored(DictationDraftStore::ownerID())) << "the draft went with it";
    }
}

// The same steps in one process: the spool of a delivered round stays, closed, until history reports the
// entry and its recording stored, and then goes with the draft; with history not kept, nothing takes the
// audio and the spool goes as soon as history has answered.
class DeliveredRoundSpool : public ControllerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeliveredRoundSpool, StaysUntilHistoryHoldsItsAudio) {
    const bool saveHistory = GetParam();
    AppState::shared().setSaveHistory(saveHistory);
    controller();
    history->ensureOwner();
    settleHistory();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    const QUuid id = controller().utteranceID();
    const QString spool = HistoryStore::spoolFile(QFileInfo(history->audioFolder()).path(), id);
    history->io().async([released] { released.wait(); });
    pressShortcut();
    ASSERT_TRUE(waitForIdle());
    EXPECT_FALSE(field->text.value_or(QString()).isEmpty()) << "the round delivered";
    if (saveHistory) {
        EXPECT_TRUE(QFile::exists(spool)) << "history has not stored the round yet";
        EXPECT_TRUE(draftFileExists());
    }
    release.set_value();
    settleHistory();
    EXPECT_FALSE(QFile::exists(spool));
    EXPECT_FALSE(draftFileExists());
    EXPECT_EQ(history->hasAudio(id), saveHistory);
}

INSTANTIATE_TEST_SUITE_P(HistoryKeptOrNot, DeliveredRoundSpool, ::testing::Bool());

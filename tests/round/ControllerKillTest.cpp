#include "RoundControllerFixture.h"

#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "core/CurrentOwnerKey.h"
#include "history/HistoryLocalCipher.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

using namespace Qt::StringLiterals;

namespace {

void say(const QString& line) {
    ::fputs((line + u'\n').toUtf8().constData(), stdout);
    ::fflush(stdout);
}

} // namespace

// The child: rounds one after another, against stand-ins slow enough that a kill lands in every stage,
// telling the parent where it is and what text it has shown.
TEST_F(ControllerTest, ChildRunsRoundsUntilKilled) {
    if (!isChildRun()) {
        GTEST_SKIP() << "runs as the child of KilledRoundsAreRecoveredAtTheNextStart";
    }
    recognizer.setScript(helloScript().delayReplies(80));
    backend.on("POST", "v1/cleanup",
               StandInBackend::Reply::json(QJsonObject{{u"text"_s, u"Hello world."_s}}).after(300));
    controller();
    say(u"ready"_s);
    for (int round = 0; round < 1000; ++round) {
        field->text = QString();
        field->selection = TextRange{0, 0};
        say(u"phase:recording"_s);
        pressShortcut();
        ASSERT_TRUE(waitForText(u"hello"_s));
        say(u"shown:"_s + controller().latestText());
        ASSERT_TRUE(waitForText(u"hello world"_s));
        say(u"shown:"_s + controller().latestText());
        const qsizetype cleanups = backend.requests(u"v1/cleanup"_s).size();
        pressShortcut();
        say(u"phase:finalizing"_s);
        waitUntil([&] { return backend.requests(u"v1/cleanup"_s).size() > cleanups; });
        say(u"phase:cleanup"_s);
        waitUntil([&] { return !field->writes.isEmpty() || !controller().busy(); });
        say(u"phase:delivery"_s);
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
    int completed = 0;
    int killedWithText = 0;
    for (int kill = 0; kill < 20; ++kill) {
        SCOPED_TRACE(kill);
        const std::unique_ptr<QProcess> child = startTestInChild(
            u"ControllerTest.ChildRunsRoundsUntilKilled"_s, {{u"VELMORA_ROUND_SHARED_HOME"_s, u"1"_s}});
        ASSERT_TRUE(child->waitForStarted());
        // The last one lands after a finished round: between rounds or early in the next.
        static const QByteArray stages[] = {"phase:recording\n", "phase:finalizing\n", "phase:cleanup\n",
                                            "phase:delivery\n", "done:"};
        const QByteArray& stage = stages[kill % 5];
        QByteArray output;
        while (!output.contains(stage) && child->state() == QProcess::Running) {
            child->waitForReadyRead(5000);
            output += child->readAllStandardOutput();
        }
        ASSERT_TRUE(output.contains(stage)) << output.toStdString();
        QThread::msleep(QRandomGenerator::global()->bounded(0, 300));
        child->kill();
        child->waitForFinished();
        output += child->readAllStandardOutput();

        // What the child said: the rounds it finished and, for the round it was in, its stage and text.
        QString phase = u"start"_s;
        QString shown;
        for (const QByteArray& raw : output.split('\n')) {
            const QString line = QString::fromUtf8(raw);
            if (line.startsWith(u"phase:"_s)) {
                phase = line.mid(6);
                if (phase == u"recording"_s) {
                    shown.clear();
                }
            } else if (line.startsWith(u"shown:"_s)) {
                shown = line.mid(6);
            } else if (line.startsWith(u"done:"_s)) {
                ++completed;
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
        ASSERT_TRUE(waitUntil(
            [&] {
                settle();
                return mayStart.has_value() && !history.isBusy();
            },
            30'000));
        EXPECT_TRUE(*mayStart) << "the leftover draft was saved";
        EXPECT_FALSE(drafts.readStored(DictationDraftStore::ownerID()));
        EXPECT_FALSE(QFile::exists(drafts.fileURL(DictationDraftStore::ownerID())));

        int delivered = 0;
        bool found = shown.isEmpty();
        for (const HistoryEntry& entry : history.entries()) {
            delivered += entry.clean == u"Hello world."_s ? 1 : 0;
            found = found || entry.raw.startsWith(u"hello"_s) || entry.clean == u"Hello world."_s;
        }
        EXPECT_GE(delivered, completed) << "every finished round is in history";
        if (!shown.isEmpty()) {
            ++killedWithText;
            EXPECT_TRUE(found) << "the text shown in " << phase.toStdString() << " was lost";
        }
    }
    // The kills spread over the stages of a round.
    EXPECT_GE(phases.size(), 3) << QStringList(phases.keys()).join(u", "_s).toStdString();
    std::printf("kills by stage:");
    for (auto it = phases.cbegin(); it != phases.cend(); ++it) {
        std::printf(" %s=%d", qPrintable(it.key()), it.value());
    }
    std::printf("; rounds finished %d; killed with text %d\n", completed, killedWithText);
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
    ASSERT_TRUE(manual->running());
    const QByteArray tone = tonePCM(100);
    for (int chunk = 0; chunk < 35; ++chunk) {
        manual->feed(tone);
        waitUntil([] { return false; }, 100);
    }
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
    waitUntil([] { return false; }, 30000);
}

// Killed while the clean-up is waiting for its answer: the next start finds every final word (from the
// draft) and all of the round's audio (from the spool) in the recovered entry.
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
        std::optional<QUuid> id;
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith("id:")) {
                id = QUuid::fromString(QString::fromUtf8(line.mid(3)));
            }
        }
        ASSERT_TRUE(id);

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
    }
    EXPECT_GT(kills, 0) << "no round asked for its clean-up in time";
}

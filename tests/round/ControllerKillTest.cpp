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

// The parent: kills the child at random moments, then does what the next start does (open history, which
// recovers leftover spools, and save a leftover draft before a round) and looks for the killed round's text.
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
        QByteArray output;
        while (!output.contains("ready\n") && child->state() == QProcess::Running) {
            child->waitForReadyRead(5000);
            output += child->readAllStandardOutput();
        }
        ASSERT_TRUE(output.contains("ready\n")) << output.toStdString();
        QThread::msleep(QRandomGenerator::global()->bounded(100, 2000));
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
            10000));
        EXPECT_TRUE(*mayStart) << "the leftover draft was saved";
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

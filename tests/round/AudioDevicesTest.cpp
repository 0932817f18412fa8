/*
 * Checks how the output is muted and released, how a mute left by a dead process is undone, how
 * inputs are selected and how route changes are logged, all against a live sound server. The
 * muting tests compare the sink's state on the server, the key stored in Defaults and the entries
 * in the diagnostics log. The sink is shared by the tests, so the fixture unmutes it before and
 * after each one. The crash case spans two tests: one dies in a child process, the other cleans up
 * after it.
 */
#include "round/AudioDevices.h"
#include "base/SupportDiagnostics.h"
#include "platform/AudioHardware.h"
#include "platform/Defaults.h"
#include "support/ChildProcess.h"
#include "support/EventLoopWait.h"
#include "support/TempHome.h"
#include "support/TestSoundServer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>

using namespace Qt::Literals::StringLiterals;

// Against the real sound server of the test desktop: its sink "null_out" is the default output.
namespace {

const QString sink = u"null_out"_s;

// Flushes first so that pending entries are counted. A log that cannot be opened counts as 0, so
// an expected 0 also holds when nothing was ever written.
int loggedCount(const QString& event) {
    SupportDiagnostics::flush();
    QFile file(SupportDiagnostics::logFileURL());
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    // Matches raw text, so it relies on the log writing "event":"output_muted" without a space
    // after the colon.
    return static_cast<int>(
        file.readAll().count(QByteArray(QByteArray("\"event\":\"") + event.toUtf8() + '"')));
}

// The input named by each "audio_route_changed" entry of the log, in order.
QStringList loggedRouteInputs() {
    SupportDiagnostics::flush();
    QFile file(SupportDiagnostics::logFileURL());
    QStringList inputs;
    if (!file.open(QIODevice::ReadOnly)) {
        return inputs;
    }
    // The piece after the last newline is empty and parses to an empty object, so it matches no
    // event and is passed over.
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.value(u"event"_s).toString() == u"audio_route_changed") {
            inputs.append(entry.value(u"input"_s).toString());
        }
    }
    return inputs;
}

class AudioDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TestSoundServer::available()) {
            // A missing server skips the tests on a developer's machine but fails them in CI,
            // where a skip could go unnoticed. FAIL returns at once, and TearDown still runs in
            // both cases.
            if (qEnvironmentVariableIsSet("CI")) {
                FAIL() << "CI must run the audio tests against the PulseAudio of scripts/with-desktop.sh";
            }
            GTEST_SKIP() << "no test sound server";
        }
        TestSoundServer::setSinkMuted(sink, false);
    }
    void TearDown() override {
        // Releases a mute that a test stopped by a failed check may still hold; the next line
        // clears one set directly on the server.
        AudioDevices::unmuteOutput();
        TestSoundServer::setSinkMuted(sink, false);
    }
    std::optional<QString> storedUID() {
        return Defaults::standard().textValue(AudioDevices::mutedOutputKey);
    }

    // Built before SetUp and destroyed after TearDown, so the release in TearDown still works
    // within the temporary home.
    TempHome home;
};

} // namespace

TEST_F(AudioDevicesTest, MutesTheDefaultOutputOnceAndUnmutesIt) {
    AudioDevices::muteOutput();
    EXPECT_TRUE(TestSoundServer::sinkBecomes(sink, true));
    EXPECT_TRUE(AudioDevices::holdsMutedOutput());
    EXPECT_EQ(storedUID(), sink);
    // A second mute while the first is held must not log again.
    AudioDevices::muteOutput();
    EXPECT_EQ(loggedCount(u"output_muted"_s), 1);

    AudioDevices::unmuteOutput();
    EXPECT_TRUE(TestSoundServer::sinkBecomes(sink, false));
    EXPECT_FALSE(storedUID());
    EXPECT_EQ(loggedCount(u"output_restored"_s), 1);
    AudioDevices::unmuteOutput();
    EXPECT_EQ(loggedCount(u"output_restored"_s), 1) << "nothing to undo, nothing logged";
}

TEST_F(AudioDevicesTest, AnOutputMutedByTheUserStaysMuted) {
    TestSoundServer::setSinkMuted(sink, true);
    AudioDevices::muteOutput();
    EXPECT_FALSE(AudioDevices::holdsMutedOutput());
    EXPECT_FALSE(storedUID());
    AudioDevices::unmuteOutput();
    EXPECT_TRUE(TestSoundServer::sinkBecomes(sink, true));
}

TEST_F(AudioDevicesTest, UnmutesEvenWhenTheUserUnmutedAndMutedAgainMeanwhile) {
    AudioDevices::muteOutput();
    // Both changes bypass AudioDevices, so its hold from the first mute remains and the release
    // still unmutes.
    TestSoundServer::setSinkMuted(sink, false);
    TestSoundServer::setSinkMuted(sink, true);
    AudioDevices::unmuteOutput();
    EXPECT_TRUE(TestSoundServer::sinkBecomes(sink, false));
}

// Run only in a child process, in the parent's temporary home: mutes the output and dies the way a crash
// does.
TEST(AudioDevicesChild, MutesAndCrashes) {
    // Without this guard, a normal run of all tests would abort here.
    if (!isChildRun()) {
        GTEST_SKIP() << "runs in a child process";
    }
    AudioDevices::muteOutput();
    // No destructors run on abort, so the stored key must already be on disk when muteOutput
    // returns.
    std::abort();
}

TEST_F(AudioDevicesTest, TheNextLaunchUndoesAMuteLeftByACrash) {
    const ChildRun child = runTestInChild(u"AudioDevicesChild.MutesAndCrashes"_s);
    // A child that skipped or passed would exit with 0, so this proves it really died.
    ASSERT_EQ(child.exitCode, -1) << qPrintable(child.output);
    EXPECT_TRUE(TestSoundServer::sinkBecomes(sink, true));
    // The key was written by another process, so the file has to be read again first.
    Defaults::standard().reload();
    ASSERT_EQ(storedUID(), sink);

    AudioDevices::restoreLeftoverMute();
    EXPECT_TRUE(TestSoundServer::sinkBecomes(sink, false));
    EXPECT_FALSE(storedUID());
    Defaults::standard().reload();
    EXPECT_FALSE(storedUID()) << "the key is gone from the file too";
}

TEST_F(AudioDevicesTest, LeftoverMuteOfAGoneOrUnmutedDeviceIsOnlyForgotten) {
    // A device the user unmuted meanwhile is left alone.
    Defaults::standard().set(AudioDevices::mutedOutputKey, sink);
    AudioDevices::restoreLeftoverMute();
    EXPECT_FALSE(storedUID());
    EXPECT_EQ(loggedCount(u"diagnostic"_s), 0);

    // A device that is no longer attached.
    TestSoundServer::setSinkMuted(sink, true);
    // The stored name matches no device, and the muted default sink must not be unmuted in its
    // place.
    Defaults::standard().set(AudioDevices::mutedOutputKey, u"unplugged_headphones"_s);
    AudioDevices::restoreLeftoverMute();
    EXPECT_FALSE(storedUID());
    EXPECT_TRUE(TestSoundServer::sinkBecomes(sink, true));

    AudioDevices::restoreLeftoverMute(); // nothing stored: nothing happens
    EXPECT_TRUE(TestSoundServer::sinkBecomes(sink, true));
}

TEST_F(AudioDevicesTest, SelectsOnlyAttachedInputs) {
    EXPECT_EQ(AudioDevices::selectInput(u"null_in"_s), u"null_in"_s);
    EXPECT_EQ(AudioDevices::selectInput(u"unplugged-usb-mic"_s), std::nullopt);
    EXPECT_EQ(AudioDevices::selectInput(u"null_out"_s), std::nullopt) << "an output is no input";
    EXPECT_EQ(AudioDevices::selectInput(std::nullopt), std::nullopt);
    // Selecting null_in above leaves the server's default alone; otherwise this would be NullIn.
    EXPECT_EQ(AudioDevices::defaultInputName(), u"LoopIn"_s);
    EXPECT_EQ(AudioDevices::defaultOutputName(), u"NullOut"_s);
    EXPECT_NE(AudioDevices::defaultInputID(), 0u);
}

TEST_F(AudioDevicesTest, LogsChangesOfTheDefaultDevices) {
    // If the second call also subscribed, each switch could be logged twice and the counts below
    // would be 2.
    AudioDevices::observeRoutes();
    AudioDevices::observeRoutes(); // only the first call acts
    // Other changes of the server may be logged too; what counts is the entry for each switch.
    const auto switchTo = [](const QString& source, const QString& name) {
        TestSoundServer::pactl({u"set-default-source"_s, source});
        waitUntil([&] { return loggedRouteInputs().contains(name); }, 30'000);
        // After a timeout the count is 0, so the caller's check fails.
        return loggedRouteInputs().count(name);
    };
    EXPECT_EQ(switchTo(u"null_in"_s, u"NullIn"_s), 1);
    // Back to the default, seen before the next test starts.
    EXPECT_EQ(switchTo(u"loop_in"_s, u"LoopIn"_s), 1);
}

#include "RoundControllerFixture.h"

#include "base/AtomicFile.h"
#include "base/SerialQueue.h"
#include "round/AudioCapture.h"
#include "support/TestSoundServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>
#include <QtEndian>
#include <cmath>
#include <iostream>

using namespace Qt::StringLiterals;

namespace {

constexpr int frameMs = 10;

// Which 10 ms frames of 16 kHz mono PCM hold sound.
QList<bool> voicedFrames(const QByteArray& pcm) {
    QList<bool> voiced;
    const qsizetype frameBytes = 16 * frameMs * 2;
    for (qsizetype at = 0; at + frameBytes <= pcm.size(); at += frameBytes) {
        double sum = 0;
        for (qsizetype i = at; i < at + frameBytes; i += 2) {
            const double sample = qFromLittleEndian<qint16>(pcm.constData() + i) / 32768.0;
            sum += sample * sample;
        }
        voiced.append(std::sqrt(sum / (frameBytes / 2.0)) > 0.05);
    }
    return voiced;
}

} // namespace

// The first words on the real sound server (PulseAudio or PipeWire, as the test desktop runs it): the
// microphone prepared after launch, a user who starts speaking 200 ms after the press. Everything said
// reaches the recognizer. The microphone is a device of its own, since the round mutes the default output.
TEST_F(ControllerTest, SpeechStartingJustAfterThePressReachesTheRecognizerWhole) {
    if (!TestSoundServer::available()) {
        if (qEnvironmentVariableIsSet("CI")) {
            FAIL() << "CI must run the audio tests against the sound server of scripts/with-desktop.sh";
        }
        GTEST_SKIP() << "no test sound server";
    }
    TestSoundServer::Microphone mic(u"desk_mic"_s);
    ASSERT_TRUE(mic.plugged());
    struct Restore {
        ~Restore() {
            TestSoundServer::setDefaultSource(u"loop_in"_s);
            AudioCapture::prepareQueue().drain();
            AudioCapture::takePrepared(u"-"_s);
        }
    } restore;
    ASSERT_TRUE(TestSoundServer::setDefaultSource(u"desk_mic"_s))
        << "the default source is " << TestSoundServer::pactl({u"get-default-source"_s}).toStdString();
    // Two words: 300 ms of sound, a 100 ms pause, 400 ms of sound.
    const QString speechFile = QDir::homePath() + u"/speech.wav"_s;
    AtomicFile::write(speechFile,
                      wavFile(tonePCM(300, 12000) + StandInRecognizer::pcm(100) + tonePCM(400, 12000)));
    QProcess speaker;
    struct Stop {
        QProcess& process;
        ~Stop() {
            if (process.state() != QProcess::NotRunning && !process.waitForFinished(3000)) {
                process.kill();
                process.waitForFinished();
            }
        }
    } stopSpeaker{speaker};

    microphoneInstalled.reset(); // the sound server's microphone, not a recording
    controller();
    AudioCapture::warmUp(AppState::shared().micUID());
    AudioCapture::prepareQueue().drain();
    // The press comes a while after launch, as a user's does: a PulseAudio null sink adopts the new stream's
    // latency only when its thread next wakes, up to 2 s later (real devices wake far more often).
    waitUntil([] { return false; }, 2500);

    QElapsedTimer sincePress;
    sincePress.start();
    pressShortcut();
    ASSERT_TRUE(controller().isRecording());
    waitUntil([&] { return sincePress.elapsed() >= 200; }, 1000);
    speaker.start(u"paplay"_s, {u"--device="_s + mic.feedSink(), speechFile});
    ASSERT_TRUE(recognizer.waitUntil(
        [&](const auto& connections) {
            return !connections.isEmpty() && voicedFrames(connections[0].audio).count(true) >= 70;
        },
        10000))
        << "the speech did not reach the recognizer" << [&] {
               // What the speaker and the capture said, and what arrived.
               std::string seen = "; speaker state " + std::to_string(int(speaker.state())) + ", exit " +
                                  std::to_string(speaker.exitCode()) + " " +
                                  speaker.readAllStandardError().toStdString();
               for (const QString& event : {u"mic_start_begin"_s, u"mic_engine_started"_s,
                                            u"mic_config_change"_s, u"mic_prepare_failed"_s}) {
                   for (const QJsonObject& record : loggedRecords(event)) {
                       seen += "\n  " + QJsonDocument(record).toJson(QJsonDocument::Compact).toStdString();
                   }
               }
               const auto connections = recognizer.connections();
               if (!connections.isEmpty()) {
                   seen +=
                       "\n  voiced frames: " + std::to_string(voicedFrames(connections[0].audio).count(true));
               }
               return seen;
           }();
    // A little after the speech, so that what the server still holds comes through.
    waitUntil([&] { return sincePress.elapsed() >= 200 + 800 + 300; }, 5000);
    pressShortcut();
    ASSERT_TRUE(recognizer.waitUntil([](const auto& c) { return c.size() == 1 && c[0].endOfAudio; }));
    ASSERT_TRUE(waitForIdle());

    const QList<bool> voiced = voicedFrames(recognizer.connections()[0].audio);
    const qsizetype onset = voiced.indexOf(true);
    ASSERT_GE(onset, 0);
    EXPECT_GE(onset * frameMs, 50) << "the microphone ran before the speech began";
    // Both words whole, the first frame of each included; at most one frame at each edge may be half sound.
    // The first word spans from the onset to the pause. A sound server that falls a cycle behind on a loaded
    // machine leaves a frame or two of silence inside a word (the test desktop's server does so with no
    // program of ours reading): a gap shorter than the pause does not end the word, and at most 20 ms of
    // the whole speech may be such gaps. A capture that started late would cut the word's start instead.
    constexpr qsizetype pauseFrames = 5; // of the 100 ms between the words
    qsizetype firstWord = 0;
    for (qsizetype at = onset, silent = 0; at < voiced.size() && silent < pauseFrames; ++at) {
        silent = voiced[at] ? 0 : silent + 1;
        if (voiced[at]) {
            firstWord = at - onset + 1;
        }
    }
    // What came from the onset on, one mark a frame: "#" sound, "." silence.
    std::string heard;
    for (qsizetype i = onset; i < voiced.size() && i < onset + 90; ++i) {
        heard += voiced[i] ? '#' : '.';
    }
    EXPECT_GE(firstWord * frameMs, 290) << "the first word lost its beginning: " << heard;
    EXPECT_LE(firstWord * frameMs, 330) << heard;
    EXPECT_GE(voiced.count(true) * frameMs, 680) << heard;
    std::cout << "press to the first sound: " << onset * frameMs << " ms of audio before it; "
              << voiced.count(true) * frameMs << " ms voiced of 700\n";
}

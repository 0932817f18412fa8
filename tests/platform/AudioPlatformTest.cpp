/*
 * Checks the audio classes with generated tones. Resampling, WAV parsing, channel picking and
 * sound loading need only data in memory, while the hardware, recording and playback tests talk to
 * a PulseAudio server and are skipped without one. Those expect a fixed set-up: null_out is the
 * default output, and the default input loop_in hears what it plays, which lets the player test
 * record its own sound. The mute switch and the PULSE_SERVER variable are shared by the tests of a
 * process, so the tests that change them put them back.
 */
#include "platform/AudioConverter.h"
#include "platform/AudioHardware.h"
#include "platform/AudioInput.h"
#include "platform/AudioPlayer.h"
#include "platform/SoundPlayer.h"
#include "platform/WavFile.h"
#include "platform/linux/PulseAudioHardware.h"
#include "support/BufferAudioInput.h"
#include "support/ChildProcess.h"
#include "support/EventLoopWait.h"
#include "support/TestSoundServer.h"

#include <gtest/gtest.h>

#include <cstring>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <cmath>
#include <cstdlib>
#include <thread>

using namespace Qt::Literals::StringLiterals;

namespace {

using Format = AudioInput::Format;
using Type = AudioInput::SampleType;

// Turns 16-bit little-endian samples into values from -1 up to just below 1: the bytes 00 40 are
// 16384, which gives 0.5. The bound i + 1 leaves out an odd last byte instead of reading past the
// end.
std::vector<double> samplesOf(const QByteArray& pcm) {
    std::vector<double> out;
    for (qsizetype i = 0; i + 1 < pcm.size(); i += 2) {
        out.push_back(qFromLittleEndian<qint16>(pcm.constData() + i) / 32768.0);
    }
    return out;
}

// Root mean square of the samples from index `from` on, which lets a caller leave out a filter's
// start.
double rms(const std::vector<double>& samples, size_t from = 0) {
    double sum = 0;
    for (size_t i = from; i < samples.size(); ++i) {
        sum += samples[i] * samples[i];
    }
    // The comparison comes before the subtraction because both sizes are unsigned: a `from` past
    // the end would wrap to a huge count, and one equal to the size would divide by zero.
    return samples.size() > from ? std::sqrt(sum / static_cast<double>(samples.size() - from)) : 0;
}

// Rising zero crossings per second.
double frequency(const std::vector<double>& samples, double rate, size_t from = 0) {
    // A tone of 440 Hz crosses about 418 times in 15200 samples at 16000 Hz, and 418 * 16000 /
    // 15200 is 440. One crossing more or less at the edges shifts the result by about 1 Hz, which
    // the caller's tolerance must allow for.
    int crossings = 0;
    for (size_t i = from + 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            ++crossings;
        }
    }
    return crossings * rate / static_cast<double>(samples.size() - from);
}

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in:
// inside a helper they would end the helper and let the test go on. Use it at the start of a test
// body. With CI set, a missing server is a failure, so the audio tests cannot drop out of a run
// unnoticed.
#define SKIP_WITHOUT_SOUND_SERVER()                                                                          \
    if (!TestSoundServer::available()) {                                                                     \
        if (qEnvironmentVariableIsSet("CI")) {                                                               \
            FAIL() << "CI must run the audio tests against the PulseAudio of scripts/with-desktop.sh";       \
        }                                                                                                    \
        GTEST_SKIP() << "no test sound server";                                                              \
    }

} // namespace

TEST(AudioConverterTest, ResamplesAToneKeepingPitchAndLevelAcrossChunks) {
    struct Case {
        double rate;
        qsizetype chunkFrames;
    };
    // The rates cover a division by three, an uneven ratio, no change of rate and a doubling.
    // Except at 16000 Hz, the chunks do not divide the second evenly, so the last one is shorter
    // than the rest.
    for (const Case& c : {Case{48000, 2048}, Case{44100, 2048}, Case{16000, 1000}, Case{8000, 333}}) {
        SCOPED_TRACE(c.rate);
        AudioConverter converter(c.rate, 16000);
        ASSERT_TRUE(converter.isValid());
        const Format mono{static_cast<int>(c.rate), 1, Type::Float};
        const QByteArray tone = makeTone(mono, 1.0, 440, 0.5);
        const auto* samples = reinterpret_cast<const float*>(tone.constData());
        // Mono float samples of four bytes each, so this counts frames as well as samples.
        const qsizetype total = tone.size() / 4;
        QByteArray out;
        for (qsizetype at = 0; at < total; at += c.chunkFrames) {
            const qsizetype frames = std::min(c.chunkFrames, total - at);
            // The frames this chunk should yield plus 32 spare: 2048 frames at 48000 Hz give 682.7
            // + 32, cut to 714. The spare room takes what the converter held back from earlier
            // chunks.
            const qsizetype capacity = static_cast<qsizetype>(frames * 16000 / c.rate + 32);
            const QByteArray chunk = converter.process(samples + at, frames, capacity);
            // The capacity counts output samples, which are two bytes each.
            EXPECT_LE(chunk.size(), capacity * 2);
            out.append(chunk);
        }
        // Short of a second by the filter's delay, which the end of the stream drains.
        const qsizetype beforeFlush = out.size() / 2;
        EXPECT_GT(beforeFlush, 14000);
        out.append(converter.flush(4000));
        const std::vector<double> converted = samplesOf(out);
        // One second of input must come out as one second at 16000 Hz, give or take two samples;
        // losing or repeating a sample at each chunk border would exceed that.
        EXPECT_NEAR(static_cast<double>(converted.size()), 16000, 2);
        // The first 800 samples, 50 ms, are left out while the filter settles. A sine with peak
        // 0.5 has a root mean square of 0.5 / √2, about 0.354.
        EXPECT_NEAR(rms(converted, 800), 0.5 / std::sqrt(2.0), 0.01);
        EXPECT_NEAR(frequency(converted, 16000, 800), 440, 3);
    }
    EXPECT_FALSE(AudioConverter(0, 16000).isValid());
}

TEST(WavFileTest, ReadsWhatItWritesAndRefusesDamage) {
    const Format stereo{48000, 2, Type::Int16};
    const QByteArray frames = makeTone(stereo, 0.01, 1000, 0.25);
    const QByteArray file = WavFile::write(stereo, frames);
    // The header is exactly 44 bytes, which the fixed offsets below rely on: the format chunk's
    // name at 12, the sample rate at 24, the bits per sample at 34 and the data size at 40.
    ASSERT_EQ(file.size(), 44 + frames.size());
    const std::optional<WavFile::Audio> audio = WavFile::parse(file);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->format.sampleRate, 48000);
    EXPECT_EQ(audio->format.channels, 2);
    EXPECT_EQ(audio->frames, frames);

    // A data size past the end reads the data that is there, in whole frames.
    QByteArray longer = file;
    // The header now claims about 4 GiB of data, and the chop leaves the last frame with three of
    // its four bytes. That frame is dropped whole, hence the size less 4.
    qToLittleEndian<quint32>(0xFFFFFFFFu, longer.data() + 40);
    longer.chop(1);
    ASSERT_TRUE(WavFile::parse(longer));
    EXPECT_EQ(WavFile::parse(longer)->frames.size(), frames.size() - 4);

    QByteArray noFormat = file;
    noFormat.replace(12, 4, "junk");
    QByteArray badRate = file;
    qToLittleEndian<quint32>(0, badRate.data() + 24);
    QByteArray bits24 = file;
    qToLittleEndian<quint16>(24, bits24.data() + 34);
    // The cut at 20 bytes ends right after the format chunk's own header, and the last entry has a
    // RIFF header but no chunks at all.
    for (const QByteArray& damaged :
         {QByteArray(), file.left(20), noFormat, badRate, bits24, QByteArray("RIFF1234WAVE")}) {
        EXPECT_FALSE(WavFile::parse(damaged));
    }
}

TEST(AudioInputTest, FirstChannelOfEachSampleType) {
    const std::vector<std::pair<Type, float>> cases = {
        {Type::Float, 0.5f}, {Type::Int16, 0.5f}, {Type::Int32, 0.5f}, {Type::UInt8, 0.5f}};
    for (const auto& [type, expected] : cases) {
        const Format format{8000, 3, type};
        // Channel 0 constant 0.5, the others at -0.25: only the first may come through.
        const QByteArray frames = makeTone(format, 0.01, 0, 0.5, {0, 0, 0});
        QByteArray mixed = frames;
        const Format other{8000, 3, type};
        const QByteArray quiet = makeTone(other, 0.01, 0, -0.25);
        // Bytes of one sample: a frame holds three channels, so a 12-byte float frame gives 4.
        const int sample = format.bytesPerFrame() / 3;
        for (qsizetype f = 0; f < frames.size() / format.bytesPerFrame(); ++f) {
            for (int c = 1; c < 3; ++c) {
                const qsizetype at = f * format.bytesPerFrame() + c * sample;
                // Overwrites channels 1 and 2 in place with bytes from the same position of the
                // quiet tone, so the frame layout stays as it was.
                mixed.replace(at, sample, quiet.mid(at, sample));
            }
        }
        std::vector<float> out;
        AudioInput::firstChannel(format, QByteArrayView(mixed), out);
        // 0.01 seconds at 8000 Hz are 80 frames, and each gives one value.
        ASSERT_EQ(out.size(), 80u);
        for (float value : out) {
            // The tolerance has to cover 8-bit samples, whose steps are 1/128, about 0.008.
            EXPECT_NEAR(value, expected, 0.01);
        }
    }
}

// TearDown also runs after a failed assertion, so a test that stops while null_out is muted does
// not leave it silent for the playback test.
class PulseAudioHardwareTest : public ::testing::Test {
protected:
    void TearDown() override { TestSoundServer::setSinkMuted(u"null_out"_s, false); }
    PulseAudioHardware hardware;
};

TEST_F(PulseAudioHardwareTest, ListsRecordingDevicesAndTheDefaults) {
    SKIP_WITHOUT_SOUND_SERVER();
    const QList<AudioHardware::Device> inputs = hardware.inputDevices();
    QStringList uids;
    for (const AudioHardware::Device& device : inputs) {
        uids.append(device.uid);
    }
    EXPECT_TRUE(uids.contains(u"null_in"_s));
    EXPECT_TRUE(uids.contains(u"loop_in"_s));
    EXPECT_FALSE(uids.contains(u"null_out.monitor"_s)) << "monitors are no microphones";

    const std::optional<AudioHardware::Device> input = hardware.defaultInput();
    ASSERT_TRUE(input);
    EXPECT_EQ(input->uid, u"loop_in"_s);
    EXPECT_EQ(input->name, u"LoopIn"_s);
    // The default must equal its entry in the list as a whole device, not just share its uid.
    EXPECT_TRUE(inputs.contains(*input));
    const std::optional<AudioHardware::Device> output = hardware.defaultOutput();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->uid, u"null_out"_s);
    EXPECT_EQ(hardware.outputDevice(u"null_out"_s), output);
    EXPECT_FALSE(hardware.outputDevice(u"no_such_sink"_s));
}

TEST_F(PulseAudioHardwareTest, SetsAndReadsTheMuteSwitch) {
    SKIP_WITHOUT_SOUND_SERVER();
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(hardware.setOutputMuted(u"null_out"_s, true));
    // The switch is read through TestSoundServer as well as through the class under test, so a
    // setter and a getter that are wrong in the same way cannot confirm each other.
    EXPECT_TRUE(TestSoundServer::sinkBecomes(u"null_out"_s, true));
    EXPECT_EQ(hardware.outputMuted(u"null_out"_s), true);
    ASSERT_TRUE(hardware.setOutputMuted(u"null_out"_s, false));
    EXPECT_EQ(hardware.outputMuted(u"null_out"_s), false);
    EXPECT_TRUE(TestSoundServer::sinkBecomes(u"null_out"_s, false));

    EXPECT_FALSE(hardware.setOutputMuted(u"no_such_sink"_s, true));
    EXPECT_FALSE(hardware.outputMuted(u"no_such_sink"_s));
    EXPECT_FALSE(hardware.setOutputMuted(QString(), true));
}

// Run only in a child process: ends the process while another thread is still asking the sound server, as
// a quitting application may.
TEST(PulseAudioHardwareChild, EndsWhileAnotherThreadAsks) {
    // Without this check, the std::exit below would end the whole test program in an ordinary run.
    if (!isChildRun()) {
        GTEST_SKIP() << "runs only as the child of a test";
    }
    std::thread asker([] {
        for (;;) {
            AudioHardware::current().defaultInput();
        }
    });
    // The loop never returns, so a join would hang, and destroying a thread that is still joinable
    // would terminate the program.
    asker.detach();
    // Gives the thread time to get into its calls before the process ends.
    QThread::msleep(20);
    // Runs the static destructors while the detached thread goes on, which is the situation under
    // test.
    std::exit(0);
}

TEST_F(PulseAudioHardwareTest, TheProcessEndsCleanlyWhileAnotherThreadStillAsks) {
    SKIP_WITHOUT_SOUND_SERVER();
    // Where the exit falls within a call differs from run to run, so one clean end would say
    // little.
    for (int i = 0; i < 10; ++i) {
        const ChildRun run = runTestInChild(u"PulseAudioHardwareChild.EndsWhileAnotherThreadAsks"_s);
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    }
}

TEST_F(PulseAudioHardwareTest, WithoutAServerEverythingIsAbsentAndQuick) {
    const QByteArray saved = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/velmora-test.sock");
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(hardware.inputDevices().isEmpty());
    EXPECT_FALSE(hardware.defaultInput());
    EXPECT_FALSE(hardware.defaultOutput());
    EXPECT_FALSE(hardware.outputMuted(u"null_out"_s));
    EXPECT_FALSE(hardware.setOutputMuted(u"null_out"_s, true));
    // All five calls together must take less than the deadline, so none of them may wait it out.
    EXPECT_LT(timer.elapsed(), PulseAudioHardware::callDeadlineMs);
    // An unset variable is read as a null array and must be unset again; putting back an empty
    // value would leave it set.
    if (saved.isNull()) {
        qunsetenv("PULSE_SERVER");
    } else {
        qputenv("PULSE_SERVER", saved);
    }
}

namespace {

// Our recording streams as the server lists them: "corked" or "recording" each.
QStringList ourStreams() {
    QStringList states;
    const QString listing = TestSoundServer::pactl({u"list"_s, u"source-outputs"_s});
    // Cuts the listing into one block per stream. The match goes by the English words of pactl's
    // output and by the stream's media name, so other programs' recordings are left out.
    for (const QString& block : listing.split(u"Source Output #"_s, Qt::SkipEmptyParts)) {
        if (block.contains(u"media.name = \"Dictation\""_s)) {
            states.append(block.contains(u"Corked: yes"_s) ? u"corked"_s : u"recording"_s);
        }
    }
    return states;
}

} // namespace

// An opened input is a stream the server has set up but keeps corked (nothing is recorded, so the prepared
// microphone costs nothing and starts at once); start uncorks it, stop removes it.
TEST(PulseAudioInputTest, OpensCorkedAndRecordsOnlyOnceStarted) {
    SKIP_WITHOUT_SOUND_SERVER();
    bool selectionFailed = false;
    std::unique_ptr<AudioInput> input = AudioInput::open(u"no_such_mic"_s, &selectionFailed);
    ASSERT_TRUE(input);
    EXPECT_TRUE(selectionFailed);
    EXPECT_EQ(input->deviceUID(), u"loop_in"_s) << "a missing microphone records from the default input";
    EXPECT_EQ(input->deviceName(), u"LoopIn"_s);
    const Format format = input->format();
    EXPECT_EQ(format.sampleRate, 48000);
    EXPECT_EQ(format.channels, 2);
    EXPECT_EQ(format.sampleType, Type::Float);
    EXPECT_TRUE(input->isConnected());
    EXPECT_FALSE(input->isRunning());
    EXPECT_EQ(ourStreams(), QStringList{u"corked"_s});

    QByteArray frames;
    QStringList failures;
    input->start([&](QByteArrayView bytes) { frames.append(bytes.data(), bytes.size()); },
                 [&](const QString& reason) { failures.append(reason); });
    EXPECT_TRUE(input->isRunning());
    // 9600 frames of two 4-byte floats, 76800 bytes: enough to show a steady flow and not just a
    // first buffer.
    const qsizetype fifthOfASecond = 48000 / 5 * format.bytesPerFrame();
    ASSERT_TRUE(waitUntil([&] { return frames.size() >= fifthOfASecond; }, 30'000)) << frames.size();
    EXPECT_EQ(frames.size() % format.bytesPerFrame(), 0) << "whole frames only";
    EXPECT_EQ(ourStreams(), QStringList{u"recording"_s});

    input->stop();
    const qsizetype stoppedAt = frames.size();
    // The condition is never true, so this simply waits 100 ms, in which a late delivery would
    // show up.
    waitUntil([] { return false; }, 100);
    EXPECT_EQ(frames.size(), stoppedAt) << "nothing is handed over after stop";
    EXPECT_FALSE(input->isRunning());
    EXPECT_TRUE(ourStreams().isEmpty());
    EXPECT_TRUE(failures.isEmpty()) << qPrintable(failures.join(u", "_s));
}

// A server that goes away: an input waiting to start knows it can no longer start, and one recording reports
// the failure once. A private PulseAudio, so the test desktop's server stays.
TEST(PulseAudioInputTest, ALostServerIsNoticedBeforeAndDuringRecording) {
    SKIP_WITHOUT_SOUND_SERVER();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString socket = folder.filePath(u"pulse.sock"_s);
    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"DBUS_SESSION_BUS_ADDRESS"_s,
                       u"unix:path=/nonexistent"_s); // the desktop's has its own
    server.setProcessEnvironment(environment);
    // The private server has no sound card. A sink's monitor is not listed among the input
    // devices, so a remapped source on top of it gives the server a microphone to open. It must
    // not exit when idle, since no client is connected at first.
    server.start(u"pulseaudio"_s,
                 {u"-n"_s, u"--daemonize=no"_s, u"--exit-idle-time=-1"_s, u"--use-pid-file=no"_s,
                  u"--log-target=stderr"_s, u"--log-level=error"_s, u"-L"_s,
                  u"module-native-protocol-unix auth-anonymous=1 socket="_s + socket, u"-L"_s,
                  u"module-null-sink sink_name=private_out"_s, u"-L"_s,
                  u"module-remap-source master=private_out.monitor source_name=private_in"_s});
    ASSERT_TRUE(server.waitForStarted());
    const QByteArray saved = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:" + socket.toUtf8());
    // Puts the variable back on every way out of the test, including a failed assertion, so later
    // tests reach the desktop's server again.
    struct Restore {
        QByteArray saved;
        ~Restore() { qputenv("PULSE_SERVER", saved); }
    } restore{saved};
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(socket); }, 30'000));

    std::unique_ptr<AudioInput> waiting;
    ASSERT_TRUE(waitUntil(
        [&] {
            // The socket's module is loaded before the one that makes the source, so the file can
            // exist while there is no input to open yet. Until then a failed open just means
            // another try.
            try {
                waiting = AudioInput::open(std::nullopt);
            } catch (const AudioInput::Failure&) {
            }
            return waiting != nullptr;
        },
        30'000));
    std::unique_ptr<AudioInput> recording = AudioInput::open(std::nullopt);
    qsizetype bytes = 0;
    QStringList failures;
    recording->start([&](QByteArrayView frames) { bytes += frames.size(); },
                     [&](const QString& reason) { failures.append(reason); });
    // Waits for the first bytes, so the server is lost in the middle of a recording and not while
    // the stream is still starting.
    ASSERT_TRUE(waitUntil([&] { return bytes > 0; }, 30'000));

    // Killed rather than asked to quit, so the server gets no chance to close its streams in good
    // order.
    server.kill();
    server.waitForFinished();
    ASSERT_TRUE(waitUntil([&] { return !failures.isEmpty() && !waiting->isConnected(); }, 30'000));
    // Leaves time for a second report, which the count below would catch.
    waitUntil([] { return false; }, 100);
    EXPECT_EQ(failures.size(), 1);
    EXPECT_FALSE(recording->isRunning());
    // On a lost connection start throws; the failure callback is for losses after a successful
    // start.
    EXPECT_THROW(waiting->start([](QByteArrayView) {}, [](const QString&) {}), AudioInput::Failure);
    recording->stop();
}

TEST(SoundPlayerTest, LoadsSixteenBitWavAndRefusesTheRest) {
    const Format mono{44100, 1, Type::Int16};
    EXPECT_TRUE(SoundPlayer::current().load(WavFile::write(mono, makeTone(mono, 0.01, 440, 0.1))));
    const Format floats{44100, 1, Type::Float};
    // The float file is written without complaint, so the refusal has to come from load.
    EXPECT_FALSE(SoundPlayer::current().load(WavFile::write(floats, makeTone(floats, 0.01, 440, 0.1))));
    EXPECT_FALSE(SoundPlayer::current().load(QByteArray("not a sound")));
}

TEST(AudioPlayerTest, PlaysARecordingIntoTheSinkAndEnds) {
    SKIP_WITHOUT_SOUND_SERVER();
    EXPECT_FALSE(AudioPlayer::make(QByteArray("RIFF not really")));
    // As long as a WAV header but without any of its marks.
    EXPECT_FALSE(AudioPlayer::make(QByteArray(44, '\0')));
    const Format mono{16000, 1, Type::Int16};
    // 0.6 seconds at 16000 Hz are 9600 frames, from which the duration follows.
    std::unique_ptr<AudioPlayer> player =
        AudioPlayer::make(WavFile::write(mono, makeTone(mono, 0.6, 440, 0.5)));
    ASSERT_TRUE(player);
    EXPECT_DOUBLE_EQ(player->duration(), 0.6);
    bool finished = false;
    player->onFinished = [&] {
        finished = true;
    };

    // The default source hears the sink: what it records while the player plays carries the tone.
    std::unique_ptr<AudioInput> input = AudioInput::open({}, nullptr);
    ASSERT_TRUE(input);
    const Format heard = input->format();
    QByteArray frames;
    // Recording starts before the player does, so the beginning of the tone is not missed.
    input->start([&](QByteArrayView bytes) { frames.append(bytes.data(), bytes.size()); },
                 [](const QString&) {});
    ASSERT_TRUE(player->play());
    // The position moves while it plays and stands at the end once it has ended.
    EXPECT_TRUE(waitUntil([&] { return player->currentTime() > 0.05 && !finished; }, 30'000));
    ASSERT_TRUE(waitUntil([&] { return finished; }, 30'000));
    // After the end the position stays at the full duration and does not fall back to zero.
    EXPECT_DOUBLE_EQ(player->currentTime(), 0.6);
    input->stop();
    // Float stereo frames: the first channel of each.
    double sum = 0;
    qsizetype count = 0;
    // Steps by whole frames and reads the float at the front of each, leaving out an incomplete
    // last frame. The copy avoids reading a float from a byte buffer that may not be aligned for
    // it.
    for (qsizetype i = 0; i + heard.bytesPerFrame() <= frames.size(); i += heard.bytesPerFrame()) {
        float sample = 0;
        std::memcpy(&sample, frames.constData() + i, sizeof sample);
        sum += double(sample) * sample;
        ++count;
    }
    // Stops before the division below when nothing was recorded.
    ASSERT_GT(count, 0);
    // The tone alone would give about 0.35 at full level, but the recording also holds the silence
    // around it. The low bound only tells sound from silence.
    EXPECT_GT(std::sqrt(sum / count), 0.02) << "the monitor heard nothing";
}

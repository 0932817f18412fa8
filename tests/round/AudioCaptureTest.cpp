#include "round/AudioCapture.h"
#include "base/Error.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "platform/AudioInput.h"
#include "platform/SoundPlayer.h"
#include "platform/WavFile.h"
#include "support/BufferAudioInput.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"
#include "support/TestSoundServer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QtEndian>
#include <cmath>
#include <iostream>
#include <mutex>
#include <optional>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

using Format = AudioInput::Format;
using Type = AudioInput::SampleType;

// What a capture's consumer received, on the capture thread.
struct Collected {
    std::mutex lock;
    QList<QByteArray> chunks;
    bool onCaptureThread = true;

    AudioCapture::DataHandler handler() {
        return [this](const QByteArray& pcm) {
            std::lock_guard guard(lock);
            chunks.append(pcm);
            onCaptureThread = onCaptureThread && AudioCapture::prepareQueue().isCurrent();
        };
    }
    QByteArray all() {
        std::lock_guard guard(lock);
        QByteArray joined;
        for (const QByteArray& chunk : chunks) {
            joined.append(chunk);
        }
        return joined;
    }
    qsizetype bytes() { return all().size(); }
};

bool pumpUntil(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

std::vector<double> samplesOf(const QByteArray& pcm, qsizetype from = 0) {
    std::vector<double> out;
    for (qsizetype i = from * 2; i + 1 < pcm.size(); i += 2) {
        out.push_back(qFromLittleEndian<qint16>(pcm.constData() + i) / 32768.0);
    }
    return out;
}

double rms(const std::vector<double>& samples) {
    double sum = 0;
    for (double s : samples) {
        sum += s * s;
    }
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

double mean(const std::vector<double>& samples) {
    double sum = 0;
    for (double s : samples) {
        sum += s;
    }
    return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
}

double frequency(const std::vector<double>& samples) {
    int crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            ++crossings;
        }
    }
    return crossings * 16000.0 / static_cast<double>(samples.size());
}

// Where the longest unbroken stretch of tone starts, and its length: no gap in it is as long as a period of
// 440 Hz without a loud sample. The player that feeds the test server's sink may stall for a moment on a busy
// machine; the silence it leaves is its doing, not the capture's.
std::pair<size_t, size_t> longestTone(const std::vector<double>& samples) {
    constexpr size_t period = 40; // 440 Hz at 16 kHz is 36.4 samples
    size_t bestStart = 0, bestLength = 0, start = 0;
    std::optional<size_t> lastLoud;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) <= 0.3) {
            continue;
        }
        if (!lastLoud || i - *lastLoud > period) {
            start = i;
        }
        lastLoud = i;
        if (i + 1 - start > bestLength) {
            bestStart = start;
            bestLength = i + 1 - start;
        }
    }
    return {bestStart, bestLength};
}

// The diagnostics records of one event written so far.
QStringList logged(const QString& event) {
    SupportDiagnostics::flush();
    QFile file(SupportDiagnostics::logFileURL());
    QStringList lines;
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.contains(QByteArray("\"event\":\"" + event.toUtf8() + "\""))) {
                lines.append(QString::fromUtf8(line));
            }
        }
    }
    return lines;
}

class AudioCaptureTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Nothing prepared by one test may serve the next.
        AudioCapture::prepareQueue().drain();
        AudioCapture::takePrepared(u"-"_s);
    }
    TempHome home;
};

} // namespace

TEST_F(AudioCaptureTest, ConvertsTheFirstChannelOf48kHzStereoTo16kHzMonoChunks) {
    // Left: a 440 Hz tone; right: a loud constant that would show as an offset if the channels were mixed.
    const Format stereo{48000, 2, Type::Float};
    auto source = BufferAudioSource::make(stereo, makeTone(stereo, 1.0, 0, 0.5, {440, 0}));
    for (qsizetype f = 0; f < source->frames.size() / 8; ++f) {
        const float right = 0.8f;
        std::memcpy(source->frames.data() + f * 8 + 4, &right, 4);
    }
    source->burstFrames = 3000; // not a multiple of the 2048-frame buffer
    auto installed = source->install();

    Collected collected;
    std::shared_ptr<AudioCapture> capture = AudioCapture::create();
    capture->setOnData(collected.handler());
    capture->start(std::nullopt);
    EXPECT_TRUE(capture->isRunning());
    ASSERT_TRUE(pumpUntil([&] { return capture->statistics().tapCalls >= 23; }, 30'000));
    capture->stop();

    // 48,000 frames: 23 whole buffers of 2048 frames and a last short one at the stop.
    const AudioCapture::Statistics stats = capture->statistics();
    EXPECT_EQ(stats.tapCalls, 24);
    EXPECT_EQ(stats.frames, 48000);
    EXPECT_EQ(stats.convertFails, 0);
    EXPECT_NEAR(stats.peak, 0.5, 0.001);
    EXPECT_NEAR(stats.rms, 0.5 / std::sqrt(2.0), 0.001);
    EXPECT_GE(stats.firstCallMs, 0);

    std::lock_guard guard(collected.lock);
    EXPECT_TRUE(collected.onCaptureThread);
    // Every chunk fits the room of its buffer: 2048 × 16000 / 48000 + 32 = 714 frames.
    ASSERT_EQ(AudioCapture::outputCapacity(2048, 48000), 714);
    for (const QByteArray& chunk : collected.chunks) {
        EXPECT_LE(chunk.size(), 714 * 2);
        EXPECT_EQ(chunk.size() % 2, 0);
    }
    // The converter works in filter blocks, so single chunks vary, but over the stream each buffer gives its
    // 682.67 frames.
    ASSERT_EQ(collected.chunks.size(), 25) << "one chunk a buffer, and the filter's tail at the stop";
    qsizetype middle = 0;
    for (qsizetype i = 4; i < 22; ++i) {
        EXPECT_GT(collected.chunks[i].size(), 0);
        middle += collected.chunks[i].size() / 2;
    }
    EXPECT_NEAR(static_cast<double>(middle) / 18, 2048.0 / 3, 30);
    QByteArray pcm;
    for (const QByteArray& chunk : collected.chunks) {
        pcm.append(chunk);
    }
    // One second in, one second out; the left channel alone.
    EXPECT_NEAR(static_cast<double>(pcm.size()) / 2, 16000, 2);
    const std::vector<double> samples = samplesOf(pcm, 800);
    EXPECT_NEAR(rms(samples), 0.5 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(mean(samples), 0, 0.01);
    EXPECT_NEAR(frequency(samples), 440, 3);
}

TEST_F(AudioCaptureTest, OutputRoomFollowsTheInputRate) {
    struct Case {
        qsizetype frames;
        double rate;
        qsizetype capacity;
    };
    for (const Case& c :
         {Case{2048, 48000, 714}, Case{2048, 44100, 775}, Case{2048, 16000, 2080}, Case{2048, 8000, 4128},
          Case{2048, 96000, 373}, Case{0, 48000, 32}, Case{10, 0, 0}}) {
        EXPECT_EQ(AudioCapture::outputCapacity(c.frames, c.rate), c.capacity) << c.rate;
    }
}

TEST_F(AudioCaptureTest, ConvertsMonoAndIntegerInputs) {
    for (const Format& format :
         {Format{16000, 1, Type::Int16}, Format{44100, 1, Type::Int32}, Format{22050, 3, Type::UInt8}}) {
        SCOPED_TRACE(format.description().toStdString());
        auto source = BufferAudioSource::make(format, makeTone(format, 0.5, 300, 0.4));
        auto installed = source->install();
        Collected collected;
        std::shared_ptr<AudioCapture> capture = AudioCapture::create();
        capture->setOnData(collected.handler());
        capture->start(std::nullopt);
        ASSERT_TRUE(pumpUntil([&] { return capture->statistics().frames >= (format.sampleRate / 2) - 2048; },
                              30'000));
        pumpUntil([] { return false; }, 60); // the last burst, shorter than a buffer
        capture->stop();
        const QByteArray pcm = collected.all();
        EXPECT_NEAR(static_cast<double>(pcm.size()) / 2, 8000, 2);
        const std::vector<double> samples = samplesOf(pcm, 800);
        EXPECT_NEAR(rms(samples), 0.4 / std::sqrt(2.0), 0.02);
        EXPECT_NEAR(frequency(samples), 300, 4);
    }
}

TEST_F(AudioCaptureTest, StartFailuresAreThrownAndNothingRuns) {
    const Format mono{48000, 1, Type::Float};
    auto source = BufferAudioSource::make(mono, makeTone(mono, 0.1, 440, 0.1));
    auto installed = source->install();

    source->noDevice = true;
    std::shared_ptr<AudioCapture> capture = AudioCapture::create();
    try {
        capture->start(std::nullopt);
        FAIL() << "started without a device";
    } catch (const AudioCapture::Failure& failure) {
        EXPECT_EQ(failure.domain(), u"Velmora"_s);
        EXPECT_EQ(failure.code(), 2);
        EXPECT_TRUE(failure.description().startsWith(u"no input device (fmt="_s));
    }
    EXPECT_FALSE(capture->isRunning());

    source->noDevice = false;
    source->startFails = true;
    capture = AudioCapture::create();
    EXPECT_THROW(capture->start(std::nullopt), AudioInput::Failure);
    EXPECT_FALSE(capture->isRunning());

    // A format no converter exists for.
    source->startFails = false;
    source->format = Format{0, 1, Type::Float};
    capture = AudioCapture::create();
    EXPECT_THROW(capture->start(std::nullopt), AudioCapture::Failure);

    EXPECT_FALSE(AudioCapture::unavailableMessage().isEmpty());
}

TEST_F(AudioCaptureTest, ADeviceThatGoesAwayIsReopenedAtMostThreeTimes) {
    const Format mono{16000, 1, Type::Int16};
    auto source = BufferAudioSource::make(mono, makeTone(mono, 0.5, 440, 0.3));
    source->failAfterBytes = 2048 * 2 * 2; // the first input stops after two buffers
    auto installed = source->install();
    Collected collected;
    std::shared_ptr<AudioCapture> capture = AudioCapture::create();
    capture->setOnData(collected.handler());
    capture->start(std::nullopt);
    // The replacement input plays the whole source again: three more whole buffers.
    ASSERT_TRUE(pumpUntil([&] { return collected.bytes() >= (5 * 2048 - 500) * 2; }, 30'000))
        << collected.bytes();
    EXPECT_EQ(capture->restarts(), 1);
    EXPECT_EQ(source->opened.load(), 2);
    EXPECT_TRUE(capture->isRunning());
    capture->stop();
    EXPECT_EQ(logged(u"mic_rebuilt"_s).size(), 1);

    // Every input fails at once: three rebuilds, then the fourth failure is only logged.
    auto failing = BufferAudioSource::make(mono, makeTone(mono, 0.5, 440, 0.3));
    failing->failAfterBytes = 0;
    failing->failEveryInput = true;
    auto reinstalled = failing->install();
    capture = AudioCapture::create();
    capture->start(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return logged(u"mic_config_change"_s).size() == 5; }, 30'000));
    pumpUntil([] { return false; }, 100);
    EXPECT_EQ(capture->restarts(), 3);
    EXPECT_EQ(failing->opened.load(), 4);
    EXPECT_FALSE(capture->isRunning());
    capture->stop();

    // A rebuild that cannot open a device is logged, and the capture stays silent until stopped.
    auto vanishing = BufferAudioSource::make(mono, makeTone(mono, 0.5, 440, 0.3));
    vanishing->failAfterBytes = 0;
    auto again = vanishing->install();
    capture = AudioCapture::create();
    capture->start(std::nullopt);
    vanishing->noDevice = true;
    ASSERT_TRUE(pumpUntil([&] { return logged(u"mic_restart_failed"_s).size() == 1; }, 30'000));
    EXPECT_FALSE(capture->isRunning());
    capture->stop();
}

TEST_F(AudioCaptureTest, PreparedCaptureServesTheNextRoundOnlyWhileCurrent) {
    const Format mono{48000, 1, Type::Float};
    auto source = BufferAudioSource::make(mono, makeTone(mono, 0.2, 440, 0.3));
    auto installed = source->install();

    AudioCapture::prepareQueue().sync([] { AudioCapture::prepare(std::nullopt); });
    std::shared_ptr<AudioCapture> prepared = AudioCapture::takePrepared(std::nullopt);
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(prepared->isPrepared());
    EXPECT_FALSE(AudioCapture::takePrepared(std::nullopt)) << "the slot is empty once taken";
    Collected collected;
    prepared->setOnData(collected.handler());
    prepared->start(std::nullopt);
    EXPECT_TRUE(prepared->wasPrepared());
    EXPECT_EQ(source->opened.load(), 1) << "a prepared capture starts its own input";
    ASSERT_TRUE(pumpUntil([&] { return collected.bytes() > 0; }, 30'000));
    prepared->stop();

    // Another microphone setting makes the prepared capture unusable.
    AudioCapture::prepareQueue().sync([] { AudioCapture::prepare(std::nullopt); });
    EXPECT_FALSE(AudioCapture::takePrepared(u"usb-mic"_s));
    AudioCapture::prepareQueue().sync([] { AudioCapture::prepare(u"usb-mic"_s); });
    std::shared_ptr<AudioCapture> other = AudioCapture::takePrepared(u"usb-mic"_s);
    ASSERT_TRUE(other);
    // A setting that names no attached input records from the default one.
    EXPECT_EQ(source->lastRequestedUID, std::nullopt);

    // A failed preparation leaves the slot empty and is logged.
    source->noDevice = true;
    AudioCapture::prepareQueue().sync([] { AudioCapture::prepare(std::nullopt); });
    EXPECT_FALSE(AudioCapture::takePrepared(std::nullopt));
    EXPECT_EQ(logged(u"mic_prepare_failed"_s).size(), 1);

    // A prepared input that its server dropped (a restart, say) could not start: the round opens its own.
    source->noDevice = false;
    AudioCapture::prepareQueue().sync([] { AudioCapture::prepare(std::nullopt); });
    source->disconnected = true;
    EXPECT_FALSE(AudioCapture::takePrepared(std::nullopt));
}

TEST_F(AudioCaptureTest, SilentMicrophoneIsReportedOnceAfterOneAndAHalfSeconds) {
    const Format mono{48000, 1, Type::Float};
    auto source = BufferAudioSource::make(mono, QByteArray());
    auto installed = source->install();
    std::shared_ptr<AudioCapture> silent = AudioCapture::create();
    std::shared_ptr<AudioCapture> stoppedEarly = AudioCapture::create();
    silent->start(std::nullopt);
    stoppedEarly->start(std::nullopt);
    stoppedEarly->stop();
    QElapsedTimer sinceStart;
    sinceStart.start();
    ASSERT_TRUE(pumpUntil([] { return !logged(u"mic_no_audio_1500ms"_s).isEmpty(); }, 30'000));
    EXPECT_GE(sinceStart.elapsed(), AudioCapture::noAudioCheckMs - 100);
    pumpUntil([] { return false; }, 200);
    silent->stop();
    const QStringList reports = logged(u"mic_no_audio_1500ms"_s);
    ASSERT_EQ(reports.size(), 1) << "once, and not for the capture stopped early";
    EXPECT_TRUE(reports.first().contains(u"\"tap_calls\":0"_s));
    const QStringList summaries = logged(u"mic_summary"_s);
    ASSERT_EQ(summaries.size(), 2);
    EXPECT_TRUE(summaries.first().contains(u"\"first_call_ms\":-1"_s));
    EXPECT_TRUE(summaries.first().contains(u"\"rms\":0"_s));
}

TEST_F(AudioCaptureTest, DecodesWavFiles) {
    const Format stereo{48000, 2, Type::Int16};
    const QString path = home.file(u"tone.wav"_s);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(WavFile::write(stereo, makeTone(stereo, 0.5, 0, 0.5, {440, 0})));
    file.close();
    const QByteArray pcm = AudioCapture::decodeFile(path);
    // Half a second, short by the converter's delay; the first channel only.
    EXPECT_GT(pcm.size() / 2, 7600);
    EXPECT_LE(pcm.size() / 2, 8000);
    const std::vector<double> samples = samplesOf(pcm, 800);
    EXPECT_NEAR(frequency(samples), 440, 4);
    EXPECT_NEAR(mean(samples), 0, 0.01);

    EXPECT_THROW(AudioCapture::decodeFile(home.file(u"missing.wav"_s)), AudioCapture::Failure);
    QFile text(home.file(u"notes.wav"_s));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not audio");
    text.close();
    EXPECT_TRUE(AudioCapture::decodeFile(text.fileName()).isEmpty());
}

// AIFF clips as another program writes them (Python's aifc): big-endian samples of 8 to 24 bits, AIFF-C
// uncompressed, any rate; each comes out as the tone it holds.
TEST_F(AudioCaptureTest, DecodesAiffFilesWrittenByAnotherProgram) {
    struct Case {
        const char* name;
        int channels;
        int bytes;
        int rate;
        bool aifc;
    };
    const Case cases[] = {
        {"16-bit mono", 1, 2, 22050, false},
        {"8-bit stereo", 2, 1, 16000, false},
        {"24-bit mono", 1, 3, 44100, false},
        {"AIFF-C uncompressed", 2, 2, 48000, true},
    };
    const char* writer = R"(
import aifc, math, struct, sys, warnings
warnings.simplefilter("ignore")
path, channels, width, rate, compressed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
out = aifc.open(path, "wb")
out.aifc() if compressed else out.aiff()
out.setnchannels(channels); out.setsampwidth(width); out.setframerate(rate)
frames = bytearray()
top = (1 << (8 * width - 1)) - 1
for i in range(rate // 2):
    value = int(top * 0.5 * math.sin(2 * math.pi * 440 * i / rate))
    sample = value.to_bytes(width, "big", signed=True)
    frames += sample + bytes(width) * (channels - 1)
out.writeframes(bytes(frames))
out.close()
)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = home.file(QString::fromLatin1(c.name).replace(u' ', u'-') + u".aiff"_s);
        QProcess python;
        python.start(u"python3"_s,
                     {u"-c"_s, QString::fromUtf8(writer), path, QString::number(c.channels),
                      QString::number(c.bytes), QString::number(c.rate), c.aifc ? u"1"_s : u"0"_s});
        ASSERT_TRUE(python.waitForFinished(30'000));
        ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
        const QByteArray pcm = AudioCapture::decodeFile(path);
        // Half a second, short by the converter's delay (longer from other rates).
        EXPECT_GT(pcm.size() / 2, 7400);
        EXPECT_LE(pcm.size() / 2, 8000);
        const std::vector<double> samples = samplesOf(pcm, 800);
        EXPECT_NEAR(frequency(samples), 440, 4);
        EXPECT_NEAR(mean(samples), 0, 0.01);

        // A file cut short in its sound data gives what it holds; one cut in its header gives nothing.
        QFile whole(path);
        ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
        const QByteArray bytes = whole.readAll();
        const QString cut = home.file(u"cut.aiff"_s);
        for (const auto& [length, audible] :
             {std::pair{bytes.size() / 2, true}, std::pair{qsizetype(30), false}}) {
            QFile part(cut);
            ASSERT_TRUE(part.open(QIODevice::WriteOnly | QIODevice::Truncate));
            part.write(bytes.left(length));
            part.close();
            const QByteArray decoded = AudioCapture::decodeFile(cut);
            if (audible) {
                EXPECT_GT(decoded.size() / 2, 3000);
                EXPECT_LT(decoded.size() / 2, 4400);
            } else {
                EXPECT_TRUE(decoded.isEmpty());
            }
        }
    }
}

// The real path: a tone played into the test server's sink comes back through its monitor, the default
// source, into the capture.
TEST_F(AudioCaptureTest, CapturesAToneFromTheSoundServer) {
    if (!TestSoundServer::available()) {
        if (qEnvironmentVariableIsSet("CI")) {
            FAIL() << "CI must run the audio tests against the sound server of scripts/with-desktop.sh";
        }
        GTEST_SKIP() << "no test sound server";
    }
    const Format mono{44100, 1, Type::Int16};
    // Long enough to outlast the capture's connection on a loaded machine; stopped once heard.
    std::unique_ptr<SoundPlayer::Sound> tone =
        SoundPlayer::current().load(WavFile::write(mono, makeTone(mono, 25.0, 440, 0.5)));
    ASSERT_TRUE(tone);

    Collected collected;
    QElapsedTimer sinceStart;
    qint64 firstChunkMs = -1;
    std::shared_ptr<AudioCapture> capture = AudioCapture::create();
    capture->setOnData(collected.handler());
    sinceStart.start();
    capture->start(std::nullopt);
    ASSERT_TRUE(capture->isRunning());
    tone->play();
    // Null devices deliver late and in bursts: collect until the tone is there, never by the clock.
    auto toneHeard = [&] {
        const std::vector<double> samples = samplesOf(collected.all());
        if (firstChunkMs < 0 && !samples.empty()) {
            firstChunkMs = sinceStart.elapsed();
        }
        return longestTone(samples).second;
    };
    EXPECT_TRUE(pumpUntil([&] { return toneHeard() >= 4400; }, 30'000)) << "heard " << toneHeard();
    capture->stop();
    tone->stop();
    // Check that the unbroken stretch is the tone, past its first 25 ms.
    const std::vector<double> samples = samplesOf(collected.all());
    const auto [first, length] = longestTone(samples);
    ASSERT_GE(length, 4400u);
    const std::vector<double> stretch(samples.begin() + static_cast<long>(first) + 400,
                                      samples.begin() + static_cast<long>(first) + 4000);
    EXPECT_NEAR(frequency(stretch), 440, 10);
    EXPECT_NEAR(rms(stretch), 0.5 / std::sqrt(2.0), 0.08);
    std::cout << "start of capture to first chunk: " << firstChunkMs << " ms\n";
}

// The real path when the chosen microphone is unplugged mid-round: the round goes on with the default input,
// moved there by the server itself or reopened by the capture when the stream fails.
TEST_F(AudioCaptureTest, AMicrophoneRemovedMidRoundFallsBackToTheDefaultInput) {
    if (!TestSoundServer::available()) {
        if (qEnvironmentVariableIsSet("CI")) {
            FAIL() << "CI must run the audio tests against the sound server of scripts/with-desktop.sh";
        }
        GTEST_SKIP() << "no test sound server";
    }
    TestSoundServer::Microphone usbMic(u"usb_mic"_s, 44100, 1);
    ASSERT_TRUE(usbMic.plugged());
    Collected collected;
    std::shared_ptr<AudioCapture> capture = AudioCapture::create();
    capture->setOnData(collected.handler());
    capture->start(u"usb_mic"_s);
    EXPECT_TRUE(pumpUntil([&] { return capture->statistics().tapCalls > 0; }, 30'000));
    usbMic.unplug();
    pumpUntil([] { return false; }, 300);
    const qint64 before = capture->statistics().tapCalls;
    EXPECT_TRUE(pumpUntil([&] { return capture->statistics().tapCalls > before + 5; }, 30'000))
        << "the default input delivers after the microphone is gone";
    EXPECT_TRUE(capture->isRunning());
    EXPECT_LE(capture->restarts(), 1);
    capture->stop();
}

// Run only in a child process whose sound server does not exist.
TEST(AudioCaptureChild, StartsWithoutASoundServer) {
    if (!isChildRun()) {
        GTEST_SKIP() << "runs in a child process";
    }
    std::shared_ptr<AudioCapture> capture = AudioCapture::create();
    try {
        capture->start(std::nullopt);
        ADD_FAILURE() << "started without a sound server";
    } catch (const Error& error) {
        std::cout << "FAILED WITH " << error.domain().toStdString() << " " << error.code() << "\n";
    }
    EXPECT_FALSE(capture->isRunning());
}

TEST_F(AudioCaptureTest, WithoutASoundServerStartFailsClearly) {
    const ChildRun child = runTestInChild(u"AudioCaptureChild.StartsWithoutASoundServer"_s,
                                          {{u"PULSE_SERVER"_s, u"unix:/nonexistent/velmora-test.sock"_s}});
    EXPECT_EQ(child.exitCode, 0) << qPrintable(child.output);
    EXPECT_TRUE(child.output.contains(u"FAILED WITH Velmora 2"_s)) << qPrintable(child.output);
}

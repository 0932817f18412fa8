#include "base/SerialQueue.h"
#include "speech/CJKText.h"
#include "speech/LeadingForeign.h"
#include "speech/SonioxSession.h"
#include "speech/SpeechSendBuffer.h"
#include "speech/VoicedAudio.h"
#include "support/StandInRecognizer.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>
#include <ctime>
#include <pthread.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// 16 kHz mono PCM alternating 1 s of speech-level tone and 1 s of silence.
QByteArray roundAudio(int seconds) {
    QByteArray pcm(qsizetype(seconds) * 32'000, '\0');
    for (qsizetype i = 0; i < pcm.size() / 2; ++i) {
        const bool voiced = (i / 16'000) % 2 == 0;
        qToLittleEndian<qint16>(voiced ? qint16((i % 40) * 200 - 4'000) : 0, pcm.data() + 2 * i);
    }
    return pcm;
}

} // namespace

// The whole-round measure the round controller takes once per round, at the 300 s recording cap.
static void BM_VoicedMilliseconds300s(benchmark::State& state) {
    const QByteArray pcm = roundAudio(300);
    for (auto _ : state) {
        benchmark::DoNotOptimize(VoicedAudio::voicedMilliseconds(pcm, 0));
    }
}
BENCHMARK(BM_VoicedMilliseconds300s)->Unit(benchmark::kMillisecond);

// A minute of 20 ms chunks through the paced sender's buffer, in 200 ms frames.
static void BM_SendBufferMinute(benchmark::State& state) {
    const SpeechSocket::Message chunk = SpeechSocket::Message::fromBinary(QByteArray(640, 'a'));
    for (auto _ : state) {
        SpeechSendBuffer buffer;
        for (int i = 0; i < 3'000; ++i) {
            buffer.append(chunk);
            if (i % 10 == 9) {
                benchmark::DoNotOptimize(buffer.trim());
            }
        }
        while (buffer.trim()) {
        }
    }
}
BENCHMARK(BM_SendBufferMinute)->Unit(benchmark::kMicrosecond);

// The joining done on every recognizer message of a long Chinese utterance.
static void BM_JoinCJKText2000(benchmark::State& state) {
    const QString finalText = u"今天 天气 很好 我们 去 公园 散步 吧 "_s.repeated(80);
    const QString interim = u"然后 再 回家"_s;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CJKText::joinCJKText(finalText, interim));
    }
}
BENCHMARK(BM_JoinCJKText2000)->Unit(benchmark::kMicrosecond);

static void BM_LeadingForeignSplit(benchmark::State& state) {
    const QString text =
        u"Thank you so much, see you. "_s + u"今天天气很好，我们去公园散步吧。"_s.repeated(40);
    for (auto _ : state) {
        benchmark::DoNotOptimize(LeadingForeign::split(text, u"zh"_s));
    }
}
BENCHMARK(BM_LeadingForeignSplit)->Unit(benchmark::kMicrosecond);

namespace {

// Resident memory of the process in bytes.
qint64 residentBytes() {
    QFile statm(u"/proc/self/statm"_s);
    if (!statm.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * 4096 : 0;
}

std::shared_ptr<SonioxSession> streamingSession(const StandInRecognizer& recognizer) {
    auto session = SonioxSession::create();
    session->beginUtterance(std::nullopt);
    SonioxAccess access = SonioxAccess::developerKey(u"bench"_s);
    access.websocketURL = recognizer.url();
    session->start(access, {});
    return session;
}

} // namespace

// The session's own work for 100 ms of audio on the direct route: accepting the chunk (one synchronous hop to
// its queue, the append to the utterance's audio) and handing it to the socket. 3,000 iterations are one
// 300 s utterance; the counter reports the memory that utterance holds (the stand-in keeps its own copy of
// the audio, 9.6 MB, in the same process). CPU time is the whole process's (the stand-in's receiving
// included).
static void BM_SessionAccept100msDirect(benchmark::State& state) {
    TempHome home;
    StandInRecognizer recognizer;
    const QByteArray chunk = StandInRecognizer::pcm(100, 1200);
    const qint64 before = residentBytes();
    auto session = streamingSession(recognizer);
    for (auto _ : state) {
        session->sendAudio(chunk);
    }
    session->queue().sync([] {});
    state.counters["utterance_rss_mb"] = double(residentBytes() - before) / 1e6;
    session->cancel();
    session->queue().sync([] {});
}
BENCHMARK(BM_SessionAccept100msDirect)
    ->Iterations(3'000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// One recognizer message of a 300 s utterance (750 final words): parsing, token handling, the CJK join and
// the update callback. CPU time is the whole process's, so the queue's share counts.
static void BM_SessionTokenMessage(benchmark::State& state) {
    TempHome home;
    auto session = SonioxSession::create();
    session->onUpdate = [](const QString& f, const QString& i) {
        benchmark::DoNotOptimize(f.size() + i.size());
    };
    session->beginUtterance(std::nullopt);
    const QString message =
        uR"({"tokens":[{"text":" word","is_final":true,"start_ms":1000,"end_ms":1200,"language":"en","confidence":0.9},)"
        uR"({"text":" next","is_final":false,"start_ms":1200,"end_ms":1400,"language":"en","confidence":0.8}],)"
        uR"("final_audio_proc_ms":1200,"total_audio_proc_ms":1400})"_s;
    for (auto _ : state) {
        session->handleMessageForTesting(message);
    }
    session->cancel();
    session->queue().sync([] {});
}
BENCHMARK(BM_SessionTokenMessage)->Iterations(750)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

namespace {

// The fastest repetition: on a machine shared with other work it is the one least disturbed.
double fastest(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

// A recognizer message of `finals` final words followed by one interim word, as the recognizer writes it.
QString wordsMessage(int finals) {
    QString tokens;
    for (int i = 0; i < finals; ++i) {
        tokens += uR"({"text":" word","is_final":true,"start_ms":1000,"end_ms":1200,"language":"en"},)"_s;
    }
    return uR"({"tokens":[)"_s + tokens +
           uR"({"text":" next","is_final":false,"start_ms":1200,"end_ms":1400,"language":"en"}],)"
           uR"("final_audio_proc_ms":1200,"total_audio_proc_ms":1400})"_s;
}

} // namespace

// One recognizer message (a final word and an interim one) once the utterance already holds `words` final
// words (100, 750 and 3,000: half a minute, the 300 s cap, a long dictation): parsing, token handling, the
// CJK join and the update callback. Its cost should not grow with the utterance. The time is the session
// queue's own CPU time for the message, which a busy machine disturbs less than the hop's wall time. The
// floor is the parse of the same message alone.
static void BM_SessionMessageAfterWords(benchmark::State& state) {
    TempHome home;
    auto session = SonioxSession::create();
    session->onUpdate = [](const QString& f, const QString& i) {
        benchmark::DoNotOptimize(f.size() + i.size());
    };
    session->beginUtterance(std::nullopt);
    const QString fill = wordsMessage(50);
    for (int64_t words = 0; words < state.range(0); words += 50) {
        session->handleMessageForTesting(fill);
    }
    const QString message = wordsMessage(1);
    clockid_t queueClock{};
    session->queue().sync([&] { pthread_getcpuclockid(pthread_self(), &queueClock); });
    auto seconds = [&queueClock] {
        timespec now{};
        clock_gettime(queueClock, &now);
        return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    };
    for (auto _ : state) {
        const double before = seconds();
        session->handleMessageForTesting(message);
        state.SetIterationTime(seconds() - before);
    }
    session->cancel();
    session->queue().sync([] {});
}
BENCHMARK(BM_SessionMessageAfterWords)
    ->Arg(100)
    ->Arg(750)
    ->Arg(3000)
    ->Iterations(100)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", fastest)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The queue's own CPU time for an empty synchronous call: what every message pays for the hop.
static void BM_SessionQueueHopFloor(benchmark::State& state) {
    TempHome home;
    auto session = SonioxSession::create();
    clockid_t queueClock{};
    session->queue().sync([&] { pthread_getcpuclockid(pthread_self(), &queueClock); });
    for (auto _ : state) {
        timespec before{};
        timespec after{};
        clock_gettime(queueClock, &before);
        session->queue().sync([] {});
        clock_gettime(queueClock, &after);
        state.SetIterationTime(double(after.tv_sec - before.tv_sec) +
                               double(after.tv_nsec - before.tv_nsec) / 1e9);
    }
}
BENCHMARK(BM_SessionQueueHopFloor)
    ->Iterations(100)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", fastest)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

static void BM_SessionMessageParseFloor(benchmark::State& state) {
    const QString message = wordsMessage(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(QJsonDocument::fromJson(message.toUtf8()).object().size());
    }
}
BENCHMARK(BM_SessionMessageParseFloor)->Unit(benchmark::kMicrosecond);

/*
 * Retries a failed history entry, either from its recording or from its stored raw text. retry
 * picks the way from the failure stage; audioAttempt reads the recording, replays it to a
 * recognizer and passes the transcript to cleanupAttempt, which the text-only way enters directly.
 * One Attempt carries the entry, owner, token and recognizer through these steps. Since account,
 * session and store may change during a suspension, isStillValid is asked again before results are
 * written. A skipped outcome leaves no report, while done and failed are logged and passed to the
 * hooks.
 */
#include "history/HistoryRetry.h"

#include "base/Cancellation.h"
#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "history/HistoryStore.h"
#include "learning/DictionaryStore.h"
#include "speech/SonioxAccess.h"
#include "speech/SpeechAccess.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QJsonArray>
#include <QPromise>

#include <algorithm>
#include <mutex>

namespace {

std::mutex& factoryMutex() {
    static std::mutex mutex;
    return mutex;
}
HistoryRetry::MakeRecognizer& installedFactory() {
    static HistoryRetry::MakeRecognizer make;
    return make;
}

// Set by the session's failure handler, which may run on the session's thread.
struct FailureFlag {
    std::mutex mutex;
    bool failed = false;
};

} // namespace

// Lives in retry's coroutine frame and is passed by reference, which holds because retry awaits
// the attempt functions to their end.
struct HistoryRetry::Attempt {
    HistoryEntry entry;
    QString owner;
    std::optional<QString> token;
    std::unique_ptr<Recognizer> recognizer;
    std::shared_ptr<FailureFlag> failure = std::make_shared<FailureFlag>();

    void close() {
        if (recognizer) {
            recognizer->close();
        }
    }
};

HistoryRetry& HistoryRetry::shared() {
    static auto* instance =
        new HistoryRetry(HistoryStore::shared(), Services{[]() -> std::unique_ptr<Recognizer> {
                                                              MakeRecognizer make;
                                                              {
                                                                  std::lock_guard lock(factoryMutex());
                                                                  // Copied under the lock and called after its
                                                                  // release, so building a recognizer does not hold up
                                                                  // setRecognizerFactory. The lookup happens per
                                                                  // attempt: a factory installed later still takes
                                                                  // effect.
                                                                  make = installedFactory();
                                                              }
                                                              return make ? make() : nullptr;
                                                          },
                                                          {},
                                                          {}});
    return *instance;
}

void HistoryRetry::setRecognizerFactory(MakeRecognizer make) {
    std::lock_guard lock(factoryMutex());
    installedFactory() = std::move(make);
}

HookList<const QString&, qint64>& HistoryRetry::attemptReported() {
    static HookList<const QString&, qint64> hooks;
    return hooks;
}

HistoryRetry::HistoryRetry(HistoryStore& store, Services services, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_services(std::move(services)) {
    // Empty services get the real ones here. makeRecognizer has no default; without it an audio
    // retry ends in the no-access branch.
    if (!m_services.speechAccess) {
        m_services.speechAccess = [] {
            return SpeechAccess::speechAccess(std::nullopt, true);
        };
    }
    if (!m_services.cleanup) {
        m_services.cleanup = &HistoryReclean::backendCleanup;
    }
}

// The entry is looked up by id because it can be deleted while a retry is suspended. The token
// comparison also catches a new session of the same owner.
bool HistoryRetry::isStillValid(const QString& owner, const std::optional<QString>& token,
                                const QUuid& id) const {
    if (currentOwner() != owner || HistoryReclean::sessionToken() != token) {
        return false;
    }
    const QList<HistoryEntry>& entries = m_store.entries();
    return std::any_of(entries.cbegin(), entries.cend(),
                       [&](const HistoryEntry& entry) { return entry.id == id; });
}

void HistoryRetry::setRunning(const QUuid& id, bool running) {
    const bool changed = running != m_running.contains(id);
    if (running) {
        m_running.insert(id);
    } else {
        m_running.remove(id);
    }
    if (changed) {
        Q_EMIT runningChanged();
    }
}

QCoro::Task<std::optional<QString>> HistoryRetry::retry(HistoryEntry entry, bool hasAudio) {
    VELMORA_ASSERT_MAIN_THREAD();
    const qint64 started = Clock::current().uptimeMs();
    bool audio = false;
    if (!entry.failure) {
        co_return std::nullopt;
    }
    // A clean-up failure already has its text, so the recording is not replayed even if there is
    // one. Other stages need the audio.
    if (*entry.failure == HistoryFailureStage::cleanup) {
        if (entry.raw.trimmed().isEmpty()) {
            co_return std::nullopt;
        }
    } else if (hasAudio) {
        audio = true;
    } else {
        co_return std::nullopt;
    }
    // No suspension lies between this check and setRunning below, so two calls on the main thread
    // cannot both pass for one entry.
    if (m_running.contains(entry.id)) {
        co_return std::nullopt;
    }
    Attempt attempt;
    attempt.entry = entry;
    attempt.owner = currentOwner();
    attempt.token = HistoryReclean::sessionToken();
    setRunning(entry.id, true);

    Result result;
    try {
        // Two statements: GCC 12 evaluates both operands of a conditional holding co_await.
        if (audio) {
            result = co_await audioAttempt(attempt);
        } else {
            result = co_await cleanupAttempt(attempt, entry.raw);
        }
    } catch (...) {
        // A cancelled sleep or any unexpected error: nothing more is written.
        attempt.close();
        result = {};
    }
    setRunning(entry.id, false);
    if (result.outcome == Outcome::skipped) {
        co_return std::nullopt;
    }
    // Covers the whole retry, real-time replay included, and is kept between zero and one hour:
    // 7,200,000 ms is reported as 3,600,000.
    const qint64 duration = std::clamp<qint64>(Clock::current().uptimeMs() - started, 0, 3'600'000);
    const QString code = result.outcome == Outcome::done ? QStringLiteral("ok") : QStringLiteral("fail");
    SupportDiagnostics::log(QStringLiteral("speech_retry"),
                            {{QStringLiteral("duration_ms"), duration}, {QStringLiteral("code"), code}});
    attemptReported().run(code, duration);
    if (result.outcome == Outcome::done) {
        co_return result.clean;
    }
    co_return std::nullopt;
}

// Clears the clean text and counts as failed even when the old raw text and stage are put back
// unchanged, so the attempt is still reported.
HistoryRetry::Result HistoryRetry::writeBack(Attempt& attempt, const QString& raw,
                                             std::optional<HistoryFailureStage> failure) {
    m_store.updateTexts(attempt.entry.id, attempt.owner, raw, QString(), failure);
    return {Outcome::failed, {}};
}

QCoro::Task<std::optional<QByteArray>> HistoryRetry::readRecording(QUuid id) {
    // File and cipher work stay off the main thread: the store's queue reads and decrypts.
    auto promise = std::make_shared<QPromise<std::optional<QByteArray>>>();
    QFuture<std::optional<QByteArray>> future = promise->future();
    promise->start();
    // The job holds its own copies of reader and id and shares the promise, so it needs nothing
    // from the coroutine's frame.
    m_store.io().async([promise, reader = m_store.recordingReader(), id] {
        std::optional<QByteArray> audio;
        try {
            if (reader) {
                audio = reader->audioData(id);
            }
        } catch (...) {
            // An exception becomes an empty result, which audioAttempt treats like a missing
            // recording.
            audio.reset();
        }
        promise->addResult(std::move(audio));
        promise->finish();
    });
    co_return co_await future;
}

QCoro::Task<HistoryRetry::Result> HistoryRetry::audioAttempt(Attempt& attempt) {
    const QUuid id = attempt.entry.id;
    const auto valid = [&] {
        return isStillValid(attempt.owner, attempt.token, id);
    };
    const std::optional<QByteArray> recording = co_await readRecording(id);
    if (!recording) {
        if (valid()) {
            co_return writeBack(attempt, attempt.entry.raw, attempt.entry.failure);
        }
        co_return Result{};
    }
    // A recording with nothing after the header, or without the RIFF mark, is skipped: the entry
    // stays untouched and nothing is reported. An unreadable one, above, counts as failed.
    if (!valid() || recording->size() <= wavHeaderBytes || !recording->startsWith("RIFF")) {
        co_return Result{};
    }

    attempt.recognizer = m_services.makeRecognizer ? m_services.makeRecognizer() : nullptr;
    std::optional<SonioxAccess> access;
    if (attempt.recognizer) {
        std::weak_ptr<FailureFlag> flag = attempt.failure;
        // Installed before the utterance begins, so an early failure is not missed. The handler
        // holds the flag weakly and does not touch the attempt, which may be gone when a late call
        // arrives.
        attempt.recognizer->setFailureHandler([flag](const QString&) {
            if (const auto shared = flag.lock()) {
                std::lock_guard lock(shared->mutex);
                shared->failed = true;
            }
        });
        attempt.recognizer->beginUtterance(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
        try {
            access = co_await m_services.speechAccess();
        } catch (...) {
            access.reset();
        }
    }
    if (!access) {
        // No recognizer access (or no recognizer in this build): the entry keeps its texts and stage.
        attempt.close();
        if (valid()) {
            co_return writeBack(attempt, attempt.entry.raw, attempt.entry.failure);
        }
        co_return Result{};
    }
    if (!valid()) {
        attempt.close();
        co_return Result{};
    }
    const QStringList terms = DictionaryStore::sharedRetryContextTerms();
    attempt.recognizer->start(*access,
                              QJsonObject{{QStringLiteral("terms"), QJsonArray::fromStringList(terms)}});

    // Real-time pace: one 100 ms chunk, then 100 ms of waiting.
    const QByteArray pcm = recording->mid(wavHeaderBytes);
    // mid returns what is left for the last piece: two and a half chunks of audio make three
    // sends, the third half as long. Validity is checked per chunk, so signing out stops the
    // upload within about one interval.
    for (qsizetype offset = 0; offset < pcm.size(); offset += chunkBytes) {
        if (!valid()) {
            attempt.close();
            co_return Result{};
        }
        attempt.recognizer->sendAudio(pcm.mid(offset, chunkBytes));
        co_await Clock::current().sleep(chunkIntervalMs, this);
    }
    const QString transcript = co_await attempt.recognizer->finish();
    if (!valid()) {
        attempt.close();
        co_return Result{};
    }
    bool failed = false;
    {
        std::lock_guard lock(attempt.failure->mutex);
        failed = attempt.failure->failed;
    }
    // A failure outranks silence. Text that arrived before a failure is kept as the new raw text;
    // with an empty transcript the old one stays.
    if (transcript.trimmed().isEmpty() || failed) {
        const QString raw = transcript.isEmpty() ? attempt.entry.raw : transcript;
        attempt.close();
        co_return writeBack(attempt, raw,
                            failed ? HistoryFailureStage::recognition : HistoryFailureStage::silence);
    }
    attempt.close();
    co_return co_await cleanupAttempt(attempt, transcript);
}

// Saves text as the raw text on success and on failure alike. A new transcript thus survives a
// failed clean-up, and since the stage is then cleanup, the next retry starts from that text
// without replaying audio.
QCoro::Task<HistoryRetry::Result> HistoryRetry::cleanupAttempt(Attempt& attempt, QString text) {
    const QUuid id = attempt.entry.id;
    const auto valid = [&] {
        return isStillValid(attempt.owner, attempt.token, id);
    };
    if (!valid()) {
        co_return Result{};
    }
    std::optional<QString> cleaned;
    try {
        cleaned = co_await m_services.cleanup(text);
    } catch (...) {
        cleaned.reset();
    }
    // The validity check follows the await: the answer must not reach an entry whose account or
    // session has changed meanwhile.
    if (cleaned && !cleaned->trimmed().isEmpty() && valid()) {
        m_store.updateTexts(id, attempt.owner, text, *cleaned, std::nullopt);
        co_return Result{Outcome::done, *cleaned};
    }
    // A failed request, or an empty answer.
    if (valid()) {
        co_return writeBack(attempt, text, HistoryFailureStage::cleanup);
    }
    co_return Result{};
}

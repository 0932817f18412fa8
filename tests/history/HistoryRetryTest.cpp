/*
 * Retries saved history entries and checks what is written back: HistoryRetry streams a stored
 * recording to a recognizer again and cleans up the text, while HistoryReclean repeats the
 * clean-up alone. The fixture supplies the recognizer, the access data and the clean-up as
 * functions that count sessions and note requested texts, and a test steers the answers through
 * cleanupAnswer and duringCleanup. SocketRecognizer talks to the StandInRecognizer server over a
 * socket; the end-to-end test puts SonioxRetryRecognizer in its place. Tests add an entry, run the
 * task with waitForTask, then fetch the entry again, because the one they hold is a copy.
 */
#include "HistoryTestSupport.h"

#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "history/HistoryReclean.h"
#include "history/HistoryRetry.h"
#include "history/HistoryStore.h"
#include "history/SonioxRetryRecognizer.h"
#include "learning/DictionaryStore.h"
#include "net/SpeechSocket.h"
#include "platform/Defaults.h"
#include "speech/SonioxAccess.h"
#include "speech/SonioxSession.h"
#include "support/DictionaryWords.h"
#include "support/LoggedRecords.h"
#include "support/StandInRecognizer.h"
#include "support/TextPrinting.h"
#include "support/WaitForTask.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QCoroTimer>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using Token = StandInRecognizer::Token;

namespace {

// The retry's recognizer over the socket seam, speaking the recognizer's protocol to the stand-in: the
// configuration, binary audio, a finalize request, final tokens up to the "<fin>" marker.
class SocketRecognizer : public HistoryRetry::Recognizer {
public:
    // Kept apart from the recognizer and shared, because the receive callback and the fixture's
    // lastSession still use it after the retry has destroyed the recognizer it was given. Nothing
    // reached from a socket callback may touch the recognizer object itself.
    struct State {
        std::function<void(const QString&)> onFailure;
        std::shared_ptr<SpeechSocket> socket;
        QString finalText;
        bool finished = false;
        QStringList traces;
        QJsonObject context;
        bool closed = false;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    void setFailureHandler(std::function<void(const QString&)> handler) override {
        state->onFailure = handler;
    }
    void beginUtterance(const QString& trace) override { state->traces << trace; }
    // Has to run before sendAudio() and finish(), which use the socket without checking for one.
    // The configuration is sent here so that it precedes the first audio frame, and the receive
    // loop starts only once the socket exists.
    void start(const SonioxAccess& access, const QJsonObject& context) override {
        state->context = context;
        state->socket =
            SpeechSocket::create({access.websocketURL, {{"Authorization", "Bearer " + access.key.toUtf8()}}});
        state->socket->resume();
        const QJsonObject config{{u"model"_s, u"stt-rt-v5"_s},
                                 {u"audio_format"_s, u"pcm_s16le"_s},
                                 {u"sample_rate"_s, 16000},
                                 {u"num_channels"_s, 1},
                                 {u"context"_s, QJsonObject{{u"terms"_s, context.value(u"terms"_s)}}}};
        state->socket->send(SpeechSocket::Message::fromText(
            QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact))));
        receive(state);
    }
    // Each call takes one message and then arms itself again, so the loop lives as long as
    // messages arrive. An error message or a result that holds no message goes to fail() and ends
    // the loop, since neither path calls receive() again.
    static void receive(const std::shared_ptr<State>& state) {
        state->socket->receive([state](const SpeechSocket::ReceiveResult& result) {
            if (const auto* message = std::get_if<SpeechSocket::Message>(&result)) {
                const QJsonObject object = QJsonDocument::fromJson(message->text.toUtf8()).object();
                if (object.contains(u"error_code"_s)) {
                    fail(state);
                    return;
                }
                for (const QJsonValue& token : object.value(u"tokens"_s).toArray()) {
                    // Interim tokens can come back later as final ones, so adding both would
                    // double the text: an interim " again" followed by a final " again" must count
                    // once.
                    if (!token[u"is_final"_s].toBool()) {
                        continue;
                    }
                    // The marker only releases the wait in finish(); it must not end up in the
                    // recognised text.
                    if (token[u"text"_s].toString() == u"<fin>"_s) {
                        state->finished = true;
                    } else {
                        state->finalText += token[u"text"_s].toString();
                    }
                }
                receive(state);
            } else {
                fail(state);
            }
        });
    }
    // Reports a failure at most once, and not after a regular finish or a close(). The finished
    // flag is set in every case, so a finish() that is waiting returns at once with whatever final
    // text had arrived, instead of running into its time limit.
    static void fail(const std::shared_ptr<State>& state) {
        if (!state->finished && !state->closed && state->onFailure) {
            state->onFailure(u"closed"_s);
        }
        state->finished = true;
    }
    void sendAudio(const QByteArray& pcm) override {
        state->socket->send(SpeechSocket::Message::fromBinary(pcm));
    }
    QCoro::Task<QString> finish() override {
        // The coroutine's own reference keeps the state alive across the waits, even if the
        // recognizer is destroyed while it is suspended.
        const std::shared_ptr<State> s = state;
        s->socket->send(SpeechSocket::Message::fromText(u"{\"type\":\"finalize\"}"_s));
        // Polls 500 times at 10 ms, so a marker that does not arrive holds the test for about 5
        // seconds and then yields the text collected so far.
        for (int i = 0; i < 500 && !s->finished; ++i) {
            co_await QCoro::sleepFor(10ms);
        }
        co_return s->finalText;
    }
    void close() override {
        // Set before the cancel, so that a receive result caused by the cancel is not reported as
        // a failure. The socket check allows a close() without a start().
        state->closed = true;
        if (state->socket) {
            state->socket->cancel(1000);
        }
    }
};

class HistoryRetryTest : public HistoryTest {
protected:
    AppState settings{Defaults::standard()};
    std::unique_ptr<HistoryStore> store;
    StandInRecognizer recognizer;
    int sessions = 0;
    std::shared_ptr<SocketRecognizer::State> lastSession;
    // What the clean-up answers next: a text, or nothing for a failed request.
    std::optional<QString> cleanupAnswer = u"Cleaned."_s;
    QStringList cleanupRequests;
    // Runs after the clean-up was asked and before its answer is read, which lets a test change
    // the account, or the answer itself, in the middle of a request.
    std::function<void()> duringCleanup;

    HistoryRetryTest() {
        settings.setSaveHistory(true);
        settings.setHistoryDays(0);
        // Created only after the settings are in place, because the store is handed them at
        // construction. The settle() that follows lets its opening work finish before a test adds
        // anything.
        store = std::make_unique<HistoryStore>(dir(), &HistoryTest::makeCipher, false, settings);
        settle();
    }

    HistoryReclean::Cleanup cleanup() {
        // The coroutine reaches the fixture through the closure's captured pointer, and that
        // capture lives in the closure, not in the coroutine frame. Whoever holds this function
        // must therefore keep it alive until the task ends. The text is taken by value, so it does
        // survive the wait.
        return [this](QString text) -> QCoro::Task<QString> {
            cleanupRequests << text;
            co_await QCoro::sleepFor(20ms);
            if (duringCleanup) {
                duringCleanup();
            }
            if (!cleanupAnswer) {
                throw std::runtime_error("offline");
            }
            co_return *cleanupAnswer;
        };
    }
    HistoryRetry::Services services() {
        return {[this]() -> std::unique_ptr<HistoryRetry::Recognizer> {
                    ++sessions;
                    auto made = std::make_unique<SocketRecognizer>();
                    lastSession = made->state;
                    return made;
                },
                [this]() -> QCoro::Task<SonioxAccess> {
                    SonioxAccess access;
                    access.key = u"key"_s;
                    access.websocketURL = recognizer.url();
                    co_return access;
                },
                cleanup()};
    }

    // Work bounces between the store's queue and the event loop, so one pass over each is not
    // enough. At least five passes run (rounds 0 to 4) even if the store looks idle at first, as a
    // result may still be waiting to be delivered. After 2000 rounds it returns without reporting
    // a failure.
    void settle() {
        for (int round = 0; round < 2000; ++round) {
            store->io().drain();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (!store->isBusy() && round > 3) {
                return;
            }
        }
    }
    HistoryEntry add(const QString& raw, std::optional<HistoryFailureStage> failure,
                     std::optional<QByteArray> pcm = std::nullopt) {
        HistoryStore::NewEntry made;
        made.id = QUuid::createUuid();
        made.date = QDateTime::currentMSecsSinceEpoch();
        made.raw = raw;
        made.failure = failure;
        // 16 kHz mono with 16-bit samples is 32 bytes per millisecond, so 9600 bytes give 300 ms.
        // The size has to be read before the next line moves the buffer away.
        made.audioMs = pcm ? pcm->size() / 32 : 0;
        made.audio = std::move(pcm);
        store->addEntry(std::move(made));
        settle();
        // Relies on the store putting a new entry at the front of its list. Reading it back gives
        // the test the entry as stored rather than as requested.
        return current(store->entries().first().id);
    }
    // Returns a copy, so an entry fetched before a retry keeps its old values. A missing entry
    // marks the test as failed but does not stop it; the caller goes on with a default entry.
    HistoryEntry current(const QUuid& id) {
        for (const HistoryEntry& entry : store->entries()) {
            if (entry.id == id) {
                return entry;
            }
        }
        ADD_FAILURE() << "entry gone";
        return {};
    }
    // Tests compare this with a count taken earlier instead of with a fixed number, because
    // records from previous attempts may still be in the log.
    qsizetype retryLogs() { return loggedRecords(u"speech_retry"_s).size(); }
    // Changes the account by storing both a session in the keychain and an e-mail address in the
    // defaults. Nothing in this fixture undoes it within a test, so steps that need the original
    // account have to come first.
    void signIn() {
        keychain.add(u"app.velmora.auth"_s, u"session"_s, "token", Keychain::Accessibility::AfterFirstUnlock);
        Defaults::standard().set(u"email"_s, u"someone@example.com"_s);
    }
};

} // namespace

TEST_F(HistoryRetryTest, ARecordingIsStreamedAgainAndBothTextsAreWrittenBack) {
    recognizer.setScript(StandInRecognizer::Script().at(100, {Token::final(u"hello again"_s, 0, 90)}));
    DictionaryWords words({u"Kestrel"_s});
    // Starts with the old text and a recognition failure, so the new text, the clean text and the
    // cleared failure below can only come from the retry.
    const HistoryEntry entry =
        add(u"old"_s, HistoryFailureStage::recognition, StandInRecognizer::pcm(300, 100));
    ASSERT_TRUE(store->hasAudio(entry.id));
    HistoryRetry retry(*store, services());
    const qsizetype logged = retryLogs();

    const std::optional<QString> clean = waitForTask(retry.retry(entry, true));
    EXPECT_EQ(clean, u"Cleaned."_s);
    const HistoryEntry after = current(entry.id);
    EXPECT_EQ(after.raw, u"hello again"_s);
    EXPECT_EQ(after.clean, u"Cleaned."_s);
    EXPECT_EQ(after.failure, std::nullopt);
    EXPECT_EQ(cleanupRequests, QStringList{u"hello again"_s});
    EXPECT_TRUE(retry.running().isEmpty());

    // 300 ms of audio: three 100 ms chunks, the configuration with the terms first: the fixed terms, then the
    // user's words.
    const QList<StandInRecognizer::Connection> connections = recognizer.connections();
    ASSERT_EQ(connections.size(), 1);
    EXPECT_EQ(connections[0].audio.size(), 9600);
    int chunks = 0;
    // Frames with text are the configuration and the finalize request. Only binary ones are audio,
    // and 3200 bytes at 32 bytes per millisecond are 100 ms.
    for (const auto& frame : connections[0].frames) {
        if (!frame.text) {
            EXPECT_EQ(frame.binaryBytes, 3200);
            ++chunks;
        }
    }
    EXPECT_EQ(chunks, 3);
    EXPECT_EQ(connections[0].config.value(u"context"_s)[u"terms"_s].toArray(),
              QJsonArray::fromStringList(DictionaryStore::builtinTerms + QStringList{u"Kestrel"_s}));
    ASSERT_EQ(lastSession->traces.size(), 1);
    EXPECT_EQ(lastSession->traces[0], lastSession->traces[0].toUpper());
    EXPECT_TRUE(lastSession->closed);
    const QList<QJsonObject> logs = loggedRecords(u"speech_retry"_s);
    ASSERT_EQ(logs.size(), logged + 1);
    EXPECT_EQ(logs.last().value(u"code"_s).toString(), u"ok"_s);
    EXPECT_GE(logs.last().value(u"duration_ms"_s).toInteger(), 300);
}

TEST_F(HistoryRetryTest, RecognitionOutcomesDecideTheStageWrittenBack) {
    struct Case {
        const char* what;
        StandInRecognizer::Script script;
        QString raw;
        HistoryFailureStage stage;
    };
    // With no final text the entry keeps "old" and is marked as silence. When the error comes
    // after a final token, the text received so far replaces "old" and the stage becomes
    // recognition. Entries start as interrupted, a stage neither case expects, so a retry that
    // wrote nothing would be noticed.
    const Case cases[] = {
        {"nothing recognised", StandInRecognizer::Script(), u"old"_s, HistoryFailureStage::silence},
        {"a failure after a partial text",
         StandInRecognizer::Script()
             .at(100, {Token::final(u"partial"_s, 0, 90)})
             .errorAt(200, 503, u"busy"_s),
         u"partial"_s, HistoryFailureStage::recognition},
    };
    for (const Case& c : cases) {
        recognizer.setScript(c.script);
        const HistoryEntry entry =
            add(u"old"_s, HistoryFailureStage::interrupted, StandInRecognizer::pcm(300, 100));
        HistoryRetry retry(*store, services());
        const qsizetype logged = retryLogs();
        EXPECT_EQ(waitForTask(retry.retry(entry, true)), std::nullopt) << c.what;
        const HistoryEntry after = current(entry.id);
        EXPECT_EQ(after.raw, c.raw) << c.what;
        EXPECT_EQ(after.clean, QString()) << c.what;
        EXPECT_EQ(after.failure, c.stage) << c.what;
        // Never reset in this loop: neither outcome may reach the clean-up, even though the second
        // one has text.
        EXPECT_TRUE(cleanupRequests.isEmpty());
        ASSERT_EQ(retryLogs(), logged + 1);
        EXPECT_EQ(loggedRecords(u"speech_retry"_s).last().value(u"code"_s).toString(), u"fail"_s);
    }
}

// The recognizer the application installs: the real recognition session, against the stand-in.
TEST_F(HistoryRetryTest, TheRecognitionSessionRetriesEndToEnd) {
    struct Case {
        const char* what;
        StandInRecognizer::Script script;
        std::optional<QString> clean;
        QString raw;
        std::optional<HistoryFailureStage> stage;
    };
    // In the first case " again" arrives as interim and then as final, and the expected "hello
    // again" shows that only the final one is kept. In the last case the text received before the
    // refusal is written back, but it is not cleaned up.
    const Case cases[] = {
        {"recognised",
         StandInRecognizer::Script()
             .at(100, {Token::final(u"hello"_s, 0, 90), Token::interim(u" again"_s, 100, 200)})
             .at(300, {Token::final(u" again"_s, 100, 290)}),
         u"Cleaned."_s, u"hello again"_s, std::nullopt},
        {"silence", StandInRecognizer::Script(), std::nullopt, u"old"_s, HistoryFailureStage::silence},
        {"refused after a partial text",
         StandInRecognizer::Script()
             .at(100, {Token::final(u"partial"_s, 0, 90)})
             .errorAt(200, 401, u"Invalid API key"_s),
         std::nullopt, u"partial"_s, HistoryFailureStage::recognition},
    };
    // The hints are static state of the session class, not of this test, so they are set again at
    // the end for whatever runs next.
    SonioxSession::setLanguageHints({u"en"_s});
    DictionaryWords words({u"Kestrel"_s});
    HistoryRetry::Services real = services();
    real.makeRecognizer = [this] {
        ++sessions;
        return SonioxRetryRecognizer::make();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recognizer.setScript(c.script);
        // The list is compared as a whole for each case, so requests left over from the case
        // before would break the comparison.
        cleanupRequests.clear();
        const int before = recognizer.connectionCount();
        const HistoryEntry entry =
            add(u"old"_s, HistoryFailureStage::recognition, StandInRecognizer::pcm(300, 2000));
        HistoryRetry retry(*store, real);
        const qsizetype logged = retryLogs();

        EXPECT_EQ(waitForTask(retry.retry(entry, true)), c.clean);
        const HistoryEntry after = current(entry.id);
        EXPECT_EQ(after.raw, c.raw);
        EXPECT_EQ(after.clean, c.clean.value_or(QString()));
        EXPECT_EQ(after.failure, c.stage);
        EXPECT_EQ(cleanupRequests, c.clean ? QStringList{c.raw} : QStringList());
        EXPECT_TRUE(retry.running().isEmpty());
        ASSERT_EQ(retryLogs(), logged + 1);
        EXPECT_EQ(loggedRecords(u"speech_retry"_s).last().value(u"code"_s).toString(),
                  c.clean ? u"ok"_s : u"fail"_s);

        // One connection, configured with the retry's terms and the setting's language; the session has
        // closed it by the time the retry returns.
        ASSERT_EQ(recognizer.connectionCount(), before + 1);
        const StandInRecognizer::Connection connection = recognizer.connections().last();
        EXPECT_EQ(connection.config.value(u"context"_s).toObject(),
                  QJsonObject({{u"terms"_s, QJsonArray::fromStringList(DictionaryStore::builtinTerms +
                                                                       QStringList{u"Kestrel"_s})}}));
        EXPECT_EQ(connection.config.value(u"language_hints"_s).toArray(), QJsonArray{u"en"_s});
        // A refusal arrives while audio may still be streaming, so how much was sent and whether a
        // finalize followed is not fixed in that case. The other two send all 300 ms, which is
        // 9600 bytes.
        if (c.stage != HistoryFailureStage::recognition) {
            EXPECT_EQ(connection.audio.size(), 9600);
            EXPECT_EQ(connection.finalizeCount, 1);
            EXPECT_TRUE(recognizer.waitUntil(
                [&](const QList<StandInRecognizer::Connection>& all) { return all.last().closed; }));
        }
    }
    EXPECT_EQ(sessions, 3);
    // The attempt's trace goes with the session's diagnostics, in the upper-case form.
    const QList<QJsonObject> begins = loggedRecords(u"speech_connection_begin"_s);
    ASSERT_FALSE(begins.isEmpty());
    const QString trace = begins.last().value(u"trace_id"_s).toString();
    // QUuid::fromString gives a null id for text that is not a UUID, so this checks the form of
    // the trace and the next line its case.
    EXPECT_FALSE(QUuid::fromString(trace).isNull());
    EXPECT_EQ(trace, trace.toUpper());
    SonioxSession::setLanguageHints({u"en"_s, u"zh"_s});
}

TEST_F(HistoryRetryTest, CleanupStageEntriesOnlyRunTheCleanup) {
    HistoryRetry retry(*store, services());
    // None of these three has anything to retry: a clean-up failure with only white space as text,
    // an entry without a failure, and a silent one without a recording. Each ends before a report
    // is logged or the clean-up is asked.
    const HistoryEntry blank = add(u"   "_s, HistoryFailureStage::cleanup);
    const HistoryEntry plain = add(u"raw words"_s, std::nullopt);
    const HistoryEntry silent = add(u"x"_s, HistoryFailureStage::silence);
    const qsizetype logged = retryLogs();
    EXPECT_EQ(waitForTask(retry.retry(blank, true)), std::nullopt);
    EXPECT_EQ(waitForTask(retry.retry(plain, true)), std::nullopt);
    EXPECT_EQ(waitForTask(retry.retry(silent, false)), std::nullopt);
    EXPECT_EQ(retryLogs(), logged);
    EXPECT_TRUE(cleanupRequests.isEmpty());

    // This entry has no recording either, but it has text, and that is all a clean-up failure
    // needs. The session count of 0 confirms that no recognizer was made for it.
    const HistoryEntry failed = add(u"raw words"_s, HistoryFailureStage::cleanup);
    EXPECT_EQ(waitForTask(retry.retry(failed, true)), u"Cleaned."_s);
    EXPECT_EQ(sessions, 0);
    EXPECT_EQ(current(failed.id).clean, u"Cleaned."_s);
    EXPECT_EQ(current(failed.id).failure, std::nullopt);

    // White space back: the text stays raw, the stage says clean-up.
    cleanupAnswer = u" \n"_s;
    const HistoryEntry again = add(u"more words"_s, HistoryFailureStage::cleanup);
    EXPECT_EQ(waitForTask(retry.retry(again, false)), std::nullopt);
    EXPECT_EQ(current(again.id).raw, u"more words"_s);
    EXPECT_EQ(current(again.id).failure, HistoryFailureStage::cleanup);
    EXPECT_EQ(loggedRecords(u"speech_retry"_s).last().value(u"code"_s).toString(), u"fail"_s);
}

TEST_F(HistoryRetryTest, ASecondRetryAndAnAccountChangeWriteNothing) {
    recognizer.setScript(StandInRecognizer::Script().at(100, {Token::final(u"new"_s, 0, 90)}));
    const HistoryEntry entry =
        add(u"old"_s, HistoryFailureStage::recognition, StandInRecognizer::pcm(500, 100));
    HistoryRetry retry(*store, services());
    const qsizetype logged = retryLogs();

    // The task starts running at the call, without being awaited, so the entry is already listed
    // as running on the next line. It is held here to overlap with the second attempt.
    QCoro::Task<std::optional<QString>> first = retry.retry(entry, true);
    EXPECT_TRUE(retry.running().contains(entry.id));
    // Turned away because the first attempt still holds the entry. Waiting for it also turns the
    // event loop, so the first attempt may move on meanwhile.
    EXPECT_EQ(waitForTask(retry.retry(entry, true)), std::nullopt);
    // Signing in while the audio streams: the attempt ends without a write or a report.
    ASSERT_TRUE(recognizer.waitUntil([](const QList<StandInRecognizer::Connection>& all) {
        return !all.isEmpty() && !all[0].audio.isEmpty();
    }));
    ASSERT_TRUE(lastSession);
    signIn();
    EXPECT_EQ(waitForTask(std::move(first)), std::nullopt);
    EXPECT_EQ(retryLogs(), logged);
    EXPECT_TRUE(retry.running().isEmpty());
    EXPECT_TRUE(cleanupRequests.isEmpty());
    EXPECT_TRUE(lastSession->closed);
    EXPECT_LT(recognizer.connections().value(0).audio.size(), 16'000);
}

TEST_F(HistoryRetryTest, RecordingsWithoutAUsableHeaderAreSkipped) {
    recognizer.setScript(StandInRecognizer::Script().at(0, {Token::final(u"one"_s, 0, 1)}));
    HistoryRetry retry(*store, services());
    const HistoryEntry entry = add(u"old"_s, HistoryFailureStage::recognition, StandInRecognizer::pcm(100));
    // Replaces the entry's recording on disk with arbitrary bytes, written with a cipher for the
    // "local" owner so that the store can read them back.
    const auto plant = [&](const QByteArray& wav) {
        HistoryStore::writeAudio(wav, entry.id, store->audioFolder(), HistoryLocalCipher(u"local"_s, false));
    };
    // 4 + 40 = 44 bytes, exactly the size of a plain WAV header, so there is no sample left to
    // send.
    plant("RIFF" + QByteArray(40, '\0'));
    EXPECT_EQ(waitForTask(retry.retry(entry, true)), std::nullopt);
    // Long enough at 104 bytes, but with the wrong first four letters. Together with the case
    // above this shows that both length and tag count.
    plant("RIFX" + QByteArray(100, '\0'));
    EXPECT_EQ(waitForTask(retry.retry(entry, true)), std::nullopt);
    EXPECT_EQ(sessions, 0);
    EXPECT_EQ(current(entry.id).raw, u"old"_s);

    // 45 bytes: one 1-byte chunk.
    plant("RIFF" + QByteArray(41, '\0'));
    EXPECT_EQ(waitForTask(retry.retry(entry, true)), u"Cleaned."_s);
    ASSERT_EQ(recognizer.connections().size(), 1);
    EXPECT_EQ(recognizer.connections()[0].audio.size(), 1);
}

TEST_F(HistoryRetryTest, RecleanReplacesTheCleanTextForTheSameAccountOnly) {
    HistoryReclean reclean(*store, cleanup());
    const HistoryEntry entry = add(u"raw text"_s, HistoryFailureStage::cleanup);

    // Left running on purpose: the clean-up waits 20 ms, which leaves time for a second start of
    // the same entry to be refused. The single request checked below shows that the refused one
    // did not ask for a clean-up.
    QCoro::Task<bool> first = reclean.start(entry.id);
    EXPECT_TRUE(reclean.running().contains(entry.id));
    EXPECT_FALSE(waitForTask(reclean.start(entry.id)));
    EXPECT_TRUE(waitForTask(std::move(first)));
    EXPECT_EQ(cleanupRequests, QStringList{u"raw text"_s});
    HistoryEntry after = current(entry.id);
    EXPECT_EQ(after.raw, u"raw text"_s);
    EXPECT_EQ(after.clean, u"Cleaned."_s);
    EXPECT_EQ(after.failure, std::nullopt);
    EXPECT_TRUE(reclean.running().isEmpty());

    // Three ways to get nothing: an answer of only white space, a request that throws, and an id
    // the store does not know. Each returns false, and the clean text from the first run has to
    // survive them all.
    cleanupAnswer = u"  "_s;
    EXPECT_FALSE(waitForTask(reclean.start(entry.id)));
    cleanupAnswer.reset();
    EXPECT_FALSE(waitForTask(reclean.start(entry.id)));
    EXPECT_FALSE(waitForTask(reclean.start(QUuid::createUuid())));
    EXPECT_EQ(current(entry.id).clean, u"Cleaned."_s);

    cleanupAnswer = u"Another."_s;
    // The account changes between request and answer, so the usable text "Another." must be
    // dropped. This comes last because the test stays signed in afterwards.
    duringCleanup = [this] {
        signIn();
    };
    EXPECT_FALSE(waitForTask(reclean.start(entry.id)));
    EXPECT_EQ(current(entry.id).clean, u"Cleaned."_s);
}

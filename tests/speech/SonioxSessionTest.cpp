/*
 * Runs real speech sessions against a scripted recognizer and checks both ends: what the
 * recognizer received on each connection, and what the session reported through its callbacks, its
 * result text and the diagnostic log. Two kinds of time are in play: sockets and queues run in
 * real time and are waited for, while session delays move when a test advances the test clock.
 * Tests that break a connection therefore let the session notice the loss first, then advance the
 * clock past the delay, then wait for the next connection. Callbacks of all sessions in one test
 * write to a single locked record, so tests that loop over cases clear it, look at its last entry
 * or count from a remembered value.
 */
#include "speech/SonioxSession.h"

#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "core/AuthKeychain.h"
#include "learning/DictionaryStore.h"
#include "speech/RelayPreconnect.h"
#include "speech/SpeechAccessPreparation.h"
#include "support/DictionaryWords.h"
#include "support/InMemoryKeychain.h"
#include "support/StandInBackend.h"
#include "support/StandInRecognizer.h"
#include "support/TempHome.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <mutex>

using namespace Qt::Literals::StringLiterals;
using Token = StandInRecognizer::Token;
using Script = StandInRecognizer::Script;
using Connection = StandInRecognizer::Connection;

namespace {

// Turns the event loop in real time until the condition holds, so it suits waits on sockets and
// queues; the test clock moves only if the condition itself advances it. The condition is tested
// before the deadline, so one that becomes true in the last slice still succeeds. False means the
// time ran out.
bool spinUntil(const std::function<bool()>& condition, int timeoutMs = 30'000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// Lets real events run for a while (to show that something does not happen).
void settle(int ms = 150) {
    // Real time again: test clock timers do not come due during this wait, whatever its length.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

// Flushes first, so that records still on their way are in the file before it is read. The log
// holds one JSON object per line; an empty or malformed line parses to an empty object, whose
// event name matches no name asked for here. A log that cannot be opened gives an empty list, the
// same answer as no matching event.
QList<QJsonObject> logEvents(const QString& name) {
    SupportDiagnostics::flush();
    QList<QJsonObject> events;
    QFile log(SupportDiagnostics::logFileURL());
    if (!log.open(QIODevice::ReadOnly)) {
        return events;
    }
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        if (record.value(u"event"_s).toString() == name) {
            events.append(record);
        }
    }
    return events;
}

// Keeps the order of the log, which lets a caller take the first match as the earliest one.
QStringList diagnosticMessages() {
    QStringList messages;
    for (const QJsonObject& event : logEvents(u"diagnostic"_s)) {
        messages.append(event.value(u"message"_s).toString());
    }
    return messages;
}

// What the session reported through its callbacks (called on its queue).
struct Reports {
    // Session queues write while the test thread reads, so the fields are guarded; mutable lets
    // the const readers take the lock too.
    mutable std::mutex lock;
    QStringList failures;
    // Final text first, interim text second, one entry for each onUpdate call.
    QList<std::pair<QString, QString>> updates;
    int firstText = 0;
    QList<bool> slow;
    // The context text, or nullopt when the configuration carried none, and whether the context
    // was reused.
    QList<std::pair<std::optional<QString>, bool>> contexts;
    int tokenMessages = 0;

    QStringList failuresNow() const {
        std::lock_guard guard(lock);
        return failures;
    }
    // Returns nullopt before any update, which keeps that apart from an update whose two texts are
    // both empty.
    std::optional<std::pair<QString, QString>> lastUpdate() const {
        std::lock_guard guard(lock);
        return updates.isEmpty() ? std::nullopt : std::optional(updates.last());
    }
};

// Compared character for character with the text frame the recognizer received, so spacing and key
// order count.
const QString finalizeText = u"{\"type\":\"finalize\"}"_s;

// The language hints and the test drop are static settings of SonioxSession and outlive a test.
// They are set on the way in and put back on the way out, so that no test inherits what another
// one chose.
class SonioxSessionTest : public ::testing::Test {
protected:
    SonioxSessionTest() {
        SonioxSession::setLanguageHints({u"en"_s});
        SonioxSession::setTestDropMs(std::nullopt);
    }
    ~SonioxSessionTest() override {
        // An empty job run with sync serves as a barrier: it returns once the work queued before
        // it has run. Each session is brought to rest this way before its last reference here
        // goes, while the recognizer and the clock still exist.
        for (const auto& session : sessions) {
            session->queue().sync([] {});
        }
        sessions.clear();
        // The shared pre-connection lives longer than the fixture. A socket left in it would point
        // at this test's recognizer and could meet the next test.
        RelayPreconnect::shared().drop();
        SonioxSession::setLanguageHints({u"en"_s, u"zh"_s});
        SonioxSession::setTestDropMs(std::nullopt);
    }

    // The callbacks capture the shared record and not the fixture, so one that arrives late still
    // writes to live memory. Every session made in a test reports into the same record. The list
    // keeps sessions alive until the destructor has drained their queues.
    std::shared_ptr<SonioxSession> newSession() {
        auto session = SonioxSession::create();
        std::shared_ptr<Reports> r = reports;
        session->onUpdate = [r](const QString& f, const QString& i) {
            std::lock_guard guard(r->lock);
            r->updates.append({f, i});
        };
        session->onFirstText = [r] {
            std::lock_guard guard(r->lock);
            ++r->firstText;
        };
        session->onSlowNetwork = [r](bool slow) {
            std::lock_guard guard(r->lock);
            r->slow.append(slow);
        };
        session->onFailure = [r](const QString& reason) {
            std::lock_guard guard(r->lock);
            r->failures.append(reason);
        };
        session->onDiagnosticContext = [r](const std::optional<QString>& text, bool reused) {
            std::lock_guard guard(r->lock);
            r->contexts.append({text, reused});
        };
        session->onDiagnosticTokens = [r](const QString&) {
            std::lock_guard guard(r->lock);
            ++r->tokenMessages;
        };
        sessions.append(session);
        return session;
    }

    // Access for the direct route: the key is sent in the Authorization header, and only the
    // address is changed to reach the scripted recognizer.
    SonioxAccess direct(const QString& key = u"rk-test"_s) const {
        SonioxAccess access = SonioxAccess::developerKey(key);
        access.websocketURL = recognizer.url();
        return access;
    }

    // The gateway flag changes how the session behaves, not just where it connects: audio is paced
    // by clock ticks, and closing does not wait for an end-of-audio exchange.
    SonioxAccess gateway() const {
        SonioxAccess access;
        access.key = u"gateway-ticket"_s;
        access.websocketURL = recognizer.url(u"/v1/speech/socket/3F2504E0-4F89-41D3-9A0C-0305E82C3301");
        access.gateway = true;
        return access;
    }

    // Sends `ms` of audio in 100 ms chunks.
    static void stream(SonioxSession& session, int ms, qint16 value = 0) {
        // The last chunk is cut to what remains: 250 ms goes out as 100, 100 and 50. At 16,000
        // samples a second and two bytes a sample, a full chunk is 3,200 bytes. Nothing waits
        // between chunks, so seconds of audio are handed over at once.
        for (int sent = 0; sent < ms; sent += 100) {
            session.sendAudio(StandInRecognizer::pcm(std::min(100, ms - sent), value));
        }
    }

    // Runs finish() while the event loop turns, advancing the test clock `stepMs` at a time; returns the
    // text.
    std::optional<QString> finishDriving(const std::shared_ptr<SonioxSession>& session, int stepMs = 0,
                                         int timeoutMs = 30'000) {
        // Shared with the coroutine, which may still be waiting when this function gives up. The
        // result then has somewhere to go that is not this stack frame.
        auto result = std::make_shared<std::optional<QString>>();
        // The lambda captures nothing and takes its pointers by value, because parameters are
        // copied into the coroutine frame while captures would stay in the closure object and die
        // with it.
        auto drive = [](std::shared_ptr<SonioxSession> s,
                        std::shared_ptr<std::optional<QString>> out) -> QCoro::Task<void> {
            auto task = s->finish();
            QString text = co_await std::move(task);
            *out = text;
        };
        auto running = drive(session, result);
        QDeadlineTimer deadline(timeoutMs);
        // With stepMs at 0 the test clock stands still, so finish can end only through an answer
        // and not through a timeout. With a step, each pass of a few real milliseconds adds stepMs
        // of test time. On running out of real time the result is nullopt, which is different from
        // an empty text.
        while (!*result && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(2);
            if (stepMs > 0) {
                clock.advance(stepMs);
            }
        }
        return *result;
    }

    // Members are built in this order and destroyed in reverse, so the home directory, keychain
    // and clock are in place before the recognizer starts and are still there when it goes.
    TempHome home;
    InMemoryKeychain keychain;
    TestClock clock;
    StandInRecognizer recognizer;
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    QList<std::shared_ptr<SonioxSession>> sessions;
};

// ---- configuration

// What a session sends as "terms" when the caller gives none: the fixed terms, the user's words, the names.
QJsonArray dictionaryTerms(const QStringList& words) {
    // The order matters, since JSON arrays compare element by element: fixed terms, then the
    // user's words, then the names.
    return QJsonArray::fromStringList(DictionaryStore::builtinTerms + words + DictionaryStore::builtinNames);
}

// No expectedHints means that both hint fields must be absent from the configuration, not merely
// empty. No reportedText means that the context callback must come without a text.
struct ConfigCase {
    const char* name;
    QStringList hints;
    QJsonObject context;
    QStringList words;
    std::optional<QJsonArray> expectedHints;
    QJsonObject expectedContext;
    std::optional<QString> reportedText;
};

TEST_F(SonioxSessionTest, ConfigurationCarriesHintsTermsAndContext) {
    const QList<ConfigCase> cases = {
        {"first hint only",
         {u"de"_s, u"en"_s},
         {},
         {u"Velmora"_s},
         QJsonArray{u"de"_s},
         QJsonObject{{u"terms"_s, dictionaryTerms({u"Velmora"_s})}},
         std::nullopt},
        {"automatic detection",
         {},
         {},
         {},
         std::nullopt,
         QJsonObject{{u"terms"_s, dictionaryTerms({})}},
         std::nullopt},
        {"caller's terms win and text is kept",
         {u"zh"_s},
         QJsonObject{{u"terms"_s, QJsonArray{u"alpha"_s}}, {u"text"_s, u"héllo"_s}},
         {u"ignored"_s},
         QJsonArray{u"zh"_s},
         QJsonObject{{u"terms"_s, QJsonArray{u"alpha"_s}}, {u"text"_s, u"héllo"_s}},
         u"héllo"_s},
    };
    // Starts with no user words and is refilled for each case, so the words of one case do not
    // show up in the terms of the next.
    DictionaryWords dictionary(QStringList{});
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        SonioxSession::setLanguageHints(c.hints);
        dictionary.set(c.words);
        // The recognizer remembers connections across cases. Each case waits for exactly one more
        // than before, and for its configuration, since a connection is listed before its first
        // message has arrived.
        const int before = recognizer.connectionCount();
        auto session = newSession();
        session->beginUtterance(u"trace-1"_s);
        session->start(direct(), c.context);
        ASSERT_TRUE(recognizer.waitUntil([&](const QList<Connection>& all) {
            return all.size() == before + 1 && !all.last().config.isEmpty();
        }));
        const Connection connection = recognizer.connections().last();
        const QJsonObject config = connection.config;
        EXPECT_EQ(config.value(u"model"_s), u"stt-rt-v5"_s);
        EXPECT_EQ(config.value(u"audio_format"_s), u"s16le"_s);
        EXPECT_EQ(config.value(u"sample_rate"_s), 16000);
        EXPECT_EQ(config.value(u"num_channels"_s), 1);
        EXPECT_EQ(config.value(u"enable_language_identification"_s), true);
        EXPECT_EQ(config.value(u"context"_s).toObject(), c.expectedContext);
        // With several hints only the first is sent: de and en give ["de"], together with the
        // strict flag. An empty hint list asks for automatic detection and leaves out both fields.
        if (c.expectedHints) {
            EXPECT_EQ(config.value(u"language_hints"_s).toArray(), *c.expectedHints);
            EXPECT_EQ(config.value(u"language_hints_strict"_s), true);
        } else {
            EXPECT_FALSE(config.contains(u"language_hints"_s));
            EXPECT_FALSE(config.contains(u"language_hints_strict"_s));
        }
        // The key travels in the handshake, never in the configuration, off the relay.
        EXPECT_FALSE(config.contains(u"api_key"_s));
        EXPECT_EQ(connection.header("Authorization"), "Bearer rk-test");
        EXPECT_TRUE(session->matchesLanguageHints());
        session->close();
        // Closing may leave work on the session's queue; the barrier lets it finish before the
        // record is read and the next case changes the shared settings.
        session->queue().sync([] {});
        std::lock_guard guard(reports->lock);
        ASSERT_FALSE(reports->contexts.isEmpty());
        EXPECT_EQ(reports->contexts.last(), std::pair(c.reportedText, false));
    }
    // A session started with ["zh"] no longer matches once the setting is automatic detection.
    SonioxSession::setLanguageHints({});
    EXPECT_FALSE(sessions.last()->matchesLanguageHints());
}

// JSON has no way to write NaN, so this context cannot become a configuration. The failure is
// expected as soon as start returns, with no event loop turn in between, and the wait that follows
// shows that no socket was opened.
TEST_F(SonioxSessionTest, ConfigurationThatCannotBeWrittenFailsBeforeConnecting) {
    auto session = newSession();
    session->beginUtterance(std::nullopt);
    session->start(direct(), QJsonObject{{u"weight"_s, std::nan("")}});
    EXPECT_EQ(reports->failuresNow(), QStringList{u"invalid_config"_s});
    EXPECT_FALSE(session->isOpen());
    settle(100);
    EXPECT_EQ(recognizer.connectionCount(), 0);
}

// Audio may come before start. The first half sends 500 ms early and expects all of it on the
// connection. The second half never starts its session: a buffer filled to exactly
// maxPendingAudioBytes is accepted, and a single byte more fails it, so the limit itself is still
// allowed.
TEST_F(SonioxSessionTest, AudioWaitingForASocketIsBoundedAndSentOnConnect) {
    auto session = newSession();
    session->beginUtterance(std::nullopt);
    stream(*session, 500);
    session->start(direct(), {});
    ASSERT_TRUE(recognizer.waitUntil(
        [](const QList<Connection>& all) { return all.size() == 1 && all[0].audioMs() == 500; }));

    auto bounded = newSession();
    bounded->beginUtterance(std::nullopt);
    bounded->sendAudio(QByteArray(SonioxSession::maxPendingAudioBytes, '\0'));
    EXPECT_TRUE(reports->failuresNow().isEmpty());
    bounded->sendAudio(QByteArray(1, '\0'));
    EXPECT_EQ(reports->failuresNow(), QStringList{u"speech_buffer_limit"_s});
}

// ---- streaming and finishing against the stand-in

TEST_F(SonioxSessionTest, ThreeSecondStreamFinishesWithTheScriptedText) {
    // Script positions count the audio the recognizer has received, and each token carries its
    // text with start and end in milliseconds. Final tokens add up, "Hello" and then " world",
    // while interim text is replaced by each message, so " again" takes the place of " wor".
    recognizer.setScript(
        Script()
            .at(800, {Token::final(u"Hello"_s, 100, 700), Token::interim(u" wor"_s, 750, 900)})
            .at(2500, {Token::final(u" world"_s, 750, 1400), Token::interim(u" again"_s, 2000, 2400)}));
    auto session = newSession();
    session->beginUtterance(u"round-1"_s);
    session->start(direct(), {});
    stream(*session, 3000, 2000);
    ASSERT_TRUE(recognizer.waitUntil(
        [](const QList<Connection>& all) { return all.size() == 1 && all[0].audioMs() == 3000; }));
    ASSERT_TRUE(spinUntil([&] { return reports->lastUpdate() == std::pair(u"Hello world"_s, u" again"_s); }));

    QElapsedTimer elapsed;
    elapsed.start();
    // The clock is not advanced here, so the answer to finalize has to end the wait. The wake
    // reason below confirms it, and " again", which was still interim, must be part of the
    // returned text.
    const std::optional<QString> text = finishDriving(session);
    ASSERT_TRUE(text);
    EXPECT_LT(elapsed.elapsed(), 1000);
    EXPECT_EQ(*text, u"Hello world again"_s);
    EXPECT_EQ(reports->firstText, 1);
    EXPECT_TRUE(reports->failuresNow().isEmpty());
    EXPECT_FALSE(session->isOpen());
    EXPECT_EQ(session->stats().reconnects, 0);
    EXPECT_FALSE(session->stats().tailTimeout);
    EXPECT_EQ(session->finalizationTimingFields().value(u"wake_reason"_s), u"ack"_s);

    // The end of the utterance: finalize, its marker, the end of audio, then the close two seconds later.
    ASSERT_TRUE(recognizer.waitUntil([](const QList<Connection>& all) { return all[0].endOfAudio; }));
    Connection connection = recognizer.connections()[0];
    ASSERT_GE(connection.frames.size(), 3);
    // Counted from the end because the number of audio frames before it is not fixed: finalize
    // comes second to last, then an empty text frame marks the end of the audio.
    EXPECT_EQ(connection.frames[connection.frames.size() - 2].textData, finalizeText);
    EXPECT_TRUE(connection.frames.last().text);
    EXPECT_TRUE(connection.frames.last().textData.isEmpty());
    EXPECT_EQ(connection.finalizeCount, 1);
    const QJsonArray lastBeforeEnd = connection.sent[connection.sent.size() - 2].value(u"tokens"_s).toArray();
    EXPECT_EQ(lastBeforeEnd.last().toObject().value(u"text"_s), u"<fin>"_s);
    clock.advance(2000);
    ASSERT_TRUE(recognizer.waitForClosed(1));
    connection = recognizer.connections()[0];
    EXPECT_TRUE(connection.closed);
    // 1006 is the WebSocket code for a connection that ended without a close frame. A connection
    // with no recorded code counts as 1000 here and passes.
    EXPECT_NE(connection.clientCloseCode.value_or(1000), 1006);

    const QList<QJsonObject> requests = logEvents(u"speech_finalize_request"_s);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].value(u"trace_id"_s), u"round-1"_s);
    EXPECT_EQ(requests[0].value(u"kind"_s), u"end"_s);
    EXPECT_EQ(logEvents(u"speech_finalize_ack"_s).size(), 1);
}

// A frame of 6,400 bytes is 200 ms of audio and a tick is 100 ms, so waiting audio goes out at
// twice the speed of speech. The test clock alone drives the ticks, which makes every frame
// observable.
TEST_F(SonioxSessionTest, GatewaySendsOnePacedFramePerTick) {
    auto session = newSession();
    session->beginUtterance(std::nullopt);
    stream(*session, 1000, 1000); // 32,000 bytes waiting for the socket: five frames of 6,400
    session->start(gateway(), {});
    // The first tick goes at once.
    ASSERT_TRUE(recognizer.waitUntil(
        [](const QList<Connection>& all) { return all.size() == 1 && all[0].audio.size() == 6400; }));
    EXPECT_EQ(recognizer.connections()[0].header("Authorization"), "Bearer gateway-ticket");
    EXPECT_FALSE(recognizer.connections()[0].config.contains(u"api_key"_s));
    for (int tick = 2; tick <= 5; ++tick) {
        // Real time passes without a tick, and the total must not grow: before tick 2 it is still
        // 6,400 bytes, and after the clock moves it is 12,800. Without this wait a session that
        // sent everything at once could slip through.
        settle(60);
        EXPECT_EQ(recognizer.connections()[0].audio.size(), (tick - 1) * 6400);
        clock.advance(100);
        ASSERT_TRUE(recognizer.waitUntil(
            [tick](const QList<Connection>& all) { return all[0].audio.size() == tick * 6400; }));
    }
    // Frame 0 is the configuration, so the check starts after it.
    for (const StandInRecognizer::Frame& frame : recognizer.connections()[0].frames.mid(1)) {
        EXPECT_EQ(frame.binaryBytes, 6400);
    }
    // A gateway session closes its socket at once.
    session->close();
    ASSERT_TRUE(recognizer.waitForClosed(1));
    EXPECT_FALSE(recognizer.connections()[0].endOfAudio);
}

// 400 ms is 12,800 bytes, one frame sent at once and one left for the next tick. finish is called
// while that second frame still waits, and finalize must be the last frame: sent ahead of the
// audio, it would close the utterance without its final 200 ms.
TEST_F(SonioxSessionTest, GatewayFinalizeWaitsBehindPacedAudio) {
    auto session = newSession();
    session->beginUtterance(std::nullopt);
    stream(*session, 400, 1000); // two frames
    session->start(gateway(), {});
    ASSERT_TRUE(recognizer.waitUntil(
        [](const QList<Connection>& all) { return all.size() == 1 && all[0].audio.size() == 6400; }));
    const std::optional<QString> text = finishDriving(session, 100);
    ASSERT_TRUE(text);
    const Connection connection = recognizer.connections()[0];
    EXPECT_EQ(connection.audio.size(), 12800);
    EXPECT_EQ(connection.frames.last().textData, finalizeText);
    EXPECT_EQ(session->finalizationTimingFields().value(u"wake_reason"_s), u"ack"_s);
}

// ---- losses and rejections

TEST_F(SonioxSessionTest, DropMidUtteranceResendsOnlyAudioAfterTheLastFinalToken) {
    // A new connection's first word has no space before it, as the recognizer sends it.
    recognizer.setScripts(
        {Script().at(1000, {Token::final(u"one"_s, 100, 900)}).dropAt(1500),
         Script().at(400, {Token::interim(u"two"_s, 300, 500)}).at(900, {Token::final(u"two"_s, 300, 800)})});
    auto session = newSession();
    session->beginUtterance(std::nullopt);
    session->start(direct(), {});
    stream(*session, 1000, 1500);
    // The final token must have reached the session before more audio brings on the drop at 1,500
    // ms. Its end at 900 ms is the point from which the session resends.
    ASSERT_TRUE(spinUntil([&] { return reports->lastUpdate() == std::pair(u"one"_s, QString()); }));
    stream(*session, 500, 1500);
    ASSERT_TRUE(
        recognizer.waitUntil([](const QList<Connection>& all) { return !all.isEmpty() && all[0].dropped; }));
    settle(100);                 // the loss reaches the session
    stream(*session, 500, 1500); // spoken while the reconnect waits
    clock.advance(400);          // the first reconnect waits 0.2 to 0.35 s
    ASSERT_TRUE(recognizer.waitUntil(
        [](const QList<Connection>& all) { return all.size() == 2 && all[1].audioMs() == 1100; }));
    const Connection second = recognizer.connections()[1];
    // 1,500 ms of utterance when the loss was seen, of which the final token covered 900 ms: 600 ms again,
    // then the 500 ms that arrived meanwhile.
    ASSERT_EQ(second.frames.size(), 7);
    // Frame 0 is the configuration. Frame 1 is the resent stretch in one piece, 600 ms at 32 bytes
    // a millisecond, or 19,200 bytes. Frames 2 to 6 are the five 100 ms chunks spoken during the
    // wait, which makes seven frames and 1,100 ms.
    EXPECT_EQ(second.frames[1].binaryBytes, 19200);
    const std::optional<QString> text = finishDriving(session);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, u"one two"_s);
    {
        std::lock_guard guard(reports->lock);
        // The second connection sent "two" with no space. The joining space has to be there
        // already while the word is interim, or the displayed text would shift when it turns
        // final.
        EXPECT_TRUE(reports->updates.contains(std::pair(u"one"_s, u" two"_s))) << "interim text at the seam";
    }
    EXPECT_TRUE(reports->failuresNow().isEmpty());
    EXPECT_EQ(session->stats().reconnects, 1);
    const QStringList messages = diagnosticMessages();
    // The loss can show up on the receiving side or as a failed send, whichever happens first, so
    // either reason is accepted. The figures must agree in both: 1,500 minus 900 leaves 600 ms.
    EXPECT_TRUE(messages.contains(u"soniox connection_lost, reconnect and resend 600ms from 900ms"_s) ||
                messages.contains(u"soniox audio_send_failed, reconnect and resend 600ms from 900ms"_s))
        << messages.join(u'\n').toStdString();
}

// A space is added at the seam unless one side already brings whitespace, a line feed included, or
// both sides are Chinese. Chinese next to Latin text gets a space in either order. An equal word
// on both sides is kept twice, since it may really have been said twice.
TEST_F(SonioxSessionTest, TextOfAReconnectJoinsTheTextBeforeItWithOneSpace) {
    const struct {
        QString before;
        QString after;
        QString joined;
    } cases[] = {
        {u"Hello world"_s, u"this is a test."_s, u"Hello world this is a test."_s},
        {u"hello"_s, u"hello"_s, u"hello hello"_s},
        {u"one "_s, u"two"_s, u"one two"_s},
        {u"one"_s, u" two"_s, u"one two"_s},
        {u"你好"_s, u"世界"_s, u"你好世界"_s},
        {u"你好"_s, u"world"_s, u"你好 world"_s},
        {u"hello"_s, u"世界"_s, u"hello 世界"_s},
        {u"line\n"_s, u"next"_s, u"line\nnext"_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.joined.toStdString());
        const int before = recognizer.connectionCount();
        // The first 300 ms produce the final text. The next 200 ms pass the 400 ms mark and cause
        // the drop. Resending starts at 300 ms, so the second connection gets enough audio to
        // reach its script position at 100 ms.
        recognizer.setScripts({Script().at(300, {Token::final(c.before, 0, 300)}).dropAt(400),
                               Script().at(100, {Token::final(c.after, 0, 100)})});
        auto session = newSession();
        session->beginUtterance(std::nullopt);
        session->start(direct(), {});
        stream(*session, 300, 1500);
        ASSERT_TRUE(spinUntil([&] { return reports->lastUpdate() == std::pair(c.before, QString()); }));
        stream(*session, 200, 1500);
        ASSERT_TRUE(recognizer.waitUntil(
            [&](const QList<Connection>& all) { return all.size() == before + 1 && all.last().dropped; }));
        settle(100);
        clock.advance(400);
        ASSERT_TRUE(recognizer.waitForConnections(before + 2));
        EXPECT_EQ(finishDriving(session), c.joined);
    }
}

// Here the session cuts its own connection once 500 ms have been sent. No final text exists yet,
// so the second connection must get all 600 ms again, and the session must stay on it although
// that audio passes 500 ms too.
TEST_F(SonioxSessionTest, TestDropAbortsWithoutACloseFrameAndReconnects) {
    SonioxSession::setTestDropMs(500);
    recognizer.setScripts({Script(), Script().at(500, {Token::final(u"after"_s, 0, 400)})});
    auto session = newSession();
    session->beginUtterance(std::nullopt);
    session->start(direct(), {});
    stream(*session, 600, 1500);
    ASSERT_TRUE(recognizer.waitForClosed(1));
    settle(100);
    clock.advance(400);
    ASSERT_TRUE(recognizer.waitUntil(
        [](const QList<Connection>& all) { return all.size() == 2 && all[1].audioMs() == 600; }));
    EXPECT_TRUE(diagnosticMessages().contains(u"soniox test drop at 500ms"_s));
    EXPECT_EQ(finishDriving(session), u"after"_s);
}

struct RefusalCase {
    const char* name;
    Script script;
    QString failure;
};

TEST_F(SonioxSessionTest, RefusedStreamsEndTheSession) {
    // Refusals come in three forms, each with its own reason: a WebSocket close code, an HTTP
    // status in place of the upgrade, and an error message from the recognizer. None of them is
    // worth another attempt, unlike the 503 in the next test.
    const QList<RefusalCase> cases = {
        {"close code 4403", Script().closeAt(0, 4403), u"speech_rejected"_s},
        {"close code 1008", Script().closeAt(0, 1008), u"speech_rejected"_s},
        {"handshake 401", Script().refuse(401), u"speech_http_401"_s},
        {"handshake 429", Script().refuse(429), u"speech_http_429"_s},
        {"recognizer error", Script().errorAt(0, 401, u"Invalid API key"_s), u"recognition_failed"_s},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        recognizer.setScript(c.script);
        {
            // Sessions of earlier cases share this record and its lock; without the clearing, the
            // wait below would end at once on an old failure.
            std::lock_guard guard(reports->lock);
            reports->failures.clear();
            reports->updates.clear();
        }
        auto session = newSession();
        session->beginUtterance(std::nullopt);
        session->start(direct(), {});
        stream(*session, 300, 1000);
        // (A reconnect in between, should a send fail first, meets the same answer.)
        ASSERT_TRUE(spinUntil([&] {
            clock.advance(100);
            return !reports->failuresNow().isEmpty();
        }));
        settle(50);
        // Comparing the whole list also shows that the failure was reported only once.
        EXPECT_EQ(reports->failuresNow(), QStringList{c.failure});
        EXPECT_FALSE(session->isOpen());
        EXPECT_EQ(session->finalizationTimingFields().value(u"wake_reason"_s), QVariant());
        if (c.failure == u"recognition_failed"_s) {
            EXPECT_FALSE(reports->lastUpdate().has_value());
        }
        // finish on a failed session returns at once with what it holds.
        EXPECT_EQ(finishDriving(session), QString());
    }
}

// One script serves all connections, so each attempt meets the same 503. The first connection and
// three reconnects make four, and the failure is reported only after the last of them.
TEST_F(SonioxSessionTest, ServerErrorsReconnectThreeTimesThenFail) {
    recognizer.setScript(Script().refuse(503));
    auto session = newSession();
    session->beginUtterance(std::nullopt);
    session->start(direct(), {});
    stream(*session, 300, 1000);
    for (int connections = 2; connections <= 4; ++connections) {
        ASSERT_TRUE(recognizer.waitForConnections(connections - 1));
        // The session needs real time to see the refusal and set its delay on the clock. Advancing
        // the clock sooner would leave the delay starting from the later time, and the next
        // connection would not come.
        settle(80);
        clock.advance(1000);
        ASSERT_TRUE(recognizer.waitForConnections(connections)) << connections;
    }
    ASSERT_TRUE(spinUntil([&] { return !reports->failuresNow().isEmpty(); }));
    // The refused handshake fails the configuration's send first.
    EXPECT_EQ(reports->failuresNow(), QStringList{u"connection_failed"_s});
    EXPECT_EQ(recognizer.connectionCount(), 4);
}

TEST_F(SonioxSessionTest, HostileMessagesNeverBreakTheTranscript) {
    // The messages at position 0 come ahead of the useful one: text that is not JSON, an array
    // instead of an object, tokens of the wrong type, a list with broken entries, and 5,000
    // unclosed brackets. In the broken list the number, the null and the numeric text are dropped,
    // while "ok" survives as interim because "yes" is not a boolean true.
    recognizer.setScript(Script()
                             .rawAt(0, u"not json"_s)
                             .rawAt(0, u"[1,2,3]"_s)
                             .rawAt(0, u"{\"tokens\":\"many\",\"extra\":{\"deep\":[1]}}"_s)
                             .rawAt(0,
                                    u"{\"tokens\":[1,null,{\"text\":5},{\"text\":\"ok\",\"is_final\":\"yes\","
                                    "\"start_ms\":\"x\",\"end_ms\":1.5}]}"_s)
                             .rawAt(0, QString(u'[').repeated(5000))
                             .at(200, {Token::final(u"fine"_s, 0, 100)}));
    auto session = newSession();
    session->beginUtterance(std::nullopt);
    session->start(direct(), {});
    stream(*session, 300, 1000);
    ASSERT_TRUE(spinUntil([&] { return reports->lastUpdate() == std::pair(u"fine"_s, QString()); }));
    // The malformed token list counted its one text token as interim text.
    {
        std::lock_guard guard(reports->lock);
        EXPECT_TRUE(reports->updates.contains(std::pair(QString(), u"ok"_s)));
    }
    EXPECT_TRUE(reports->failuresNow().isEmpty());
    EXPECT_EQ(finishDriving(session), u"fine"_s);
}

// Messages are handed straight to the session, with no socket. The raw string literals keep the
// escapes as written, so the JSON parser decodes them and not the compiler. Tabs, line feeds,
// complete surrogate pairs and direction marks are kept; other control characters and single
// surrogate halves go. Of an escape sequence only the escape character is removed, so "[31m"
// remains.
TEST_F(SonioxSessionTest, ControlCharactersAndLoneSurrogatesNeverReachTheTranscript) {
    const struct {
        const char* name;
        QString tokenJSON; // the token's "text" as the message writes it
        QString kept;
    } cases[] = {
        {"NUL", uR"(Hel\u0000lo)"_s, u"Hello"_s},
        {"escape and bell", uR"(a\u001b[31mb\u0007)"_s, u"a[31mb"_s},
        {"carriage return", uR"(one\r\ntwo)"_s, u"one\ntwo"_s},
        {"tab and line feed stay", uR"(a\tb\nc)"_s, u"a\tb\nc"_s},
        {"lone high surrogate", uR"(x\ud800y)"_s, u"xy"_s},
        {"lone low surrogate", uR"(x\udc00y)"_s, u"xy"_s},
        {"pair stays", uR"(x\ud83d\ude00y)"_s, u"x\U0001F600y"_s},
        {"right-to-left override stays", uR"(a\u202eb)"_s, u"a\u202eb"_s},
        {"only controls", uR"(\u0001\u0002)"_s, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = newSession();
        session->beginUtterance(std::nullopt);
        // The same text is sent once as a final and once as an interim token, so both paths
        // through the session are cleaned and both halves of the update must match.
        session->handleMessageForTesting(uR"({"tokens":[{"text":")"_s + c.tokenJSON +
                                         uR"(","is_final":true},{"text":")"_s + c.tokenJSON +
                                         uR"(","is_final":false}]})"_s);
        // Even the case with nothing left to keep needs an update of its own, since the last entry
        // would otherwise still be that of the case before it.
        EXPECT_EQ(reports->lastUpdate(), std::pair(c.kept, c.kept));
        session->cancel();
    }
}

// ---- hedge, relay and pre-connection

TEST_F(SonioxSessionTest, DirectRouteHedgesASlowSocketAfterTwoSeconds) {
    // The first handshake is held back, so the session has audio but no socket to put it on.
    recognizer.setScripts(
        {Script().delayHandshake(4000), Script().at(300, {Token::final(u"hedged"_s, 0, 300)})});
    auto session = newSession();
    session->beginUtterance(std::nullopt);
    session->start(direct(), {});
    stream(*session, 400, 1000);
    ASSERT_TRUE(recognizer.waitForConnections(1));
    // 1,900 ms must not open a second socket; 100 ms more reaches 2,000 and must. The second
    // connection then gets the whole 400 ms, and the win counts as a hedge and not as a reconnect.
    clock.advance(1900);
    settle(100);
    EXPECT_EQ(recognizer.connectionCount(), 1);
    clock.advance(100);
    ASSERT_TRUE(recognizer.waitUntil(
        [](const QList<Connection>& all) { return all.size() == 2 && all[1].audioMs() == 400; }));
    EXPECT_EQ(logEvents(u"speech_hedge_start"_s).size(), 1);
    EXPECT_EQ(logEvents(u"speech_hedge_win"_s).size(), 1);
    EXPECT_EQ(finishDriving(session), u"hedged"_s);
    EXPECT_EQ(session->stats().reconnects, 0);
}

TEST_F(SonioxSessionTest, RelayFailureFallsBackToTheDirectRoute) {
    // The session's relay socket and the fresh pre-connected one come first, in either order; only the
    // session's sends a configuration, so only it is closed.
    recognizer.setScripts({Script().closeAt(0, 4403), Script().closeAt(0, 4403),
                           Script().at(300, {Token::final(u"direct"_s, 0, 300)})});
    // The same key serves both routes. On the relay the Authorization header is taken by the relay
    // ticket, so the key goes into the configuration as api_key; on the direct route it returns to
    // the header and the configuration has none.
    SonioxAccess access = direct(u"rk-relay"_s);
    access.relayURL = recognizer.url(u"/v1/voice/relay");
    access.relayTicket = u"relay-ticket"_s;
    auto session = newSession();
    session->beginUtterance(u"trace-relay"_s);
    session->start(access, {});
    stream(*session, 400, 1000);
    auto byPath = [](const QList<Connection>& all, const QString& path) {
        QList<Connection> found;
        for (const Connection& c : all) {
            if (c.path == path) {
                found.append(c);
            }
        }
        return found;
    };
    // Two sockets share the relay path and may arrive in either order, so an index cannot tell
    // them apart. The one with a configuration belongs to the session.
    auto sessionRelay = [&](const QList<Connection>& all) -> std::optional<Connection> {
        for (const Connection& c : byPath(all, u"/v1/voice/relay"_s)) {
            if (!c.configText.isEmpty()) {
                return c;
            }
        }
        return std::nullopt;
    };
    ASSERT_TRUE(recognizer.waitUntil([&](const QList<Connection>& all) {
        const std::optional<Connection> relay = sessionRelay(all);
        return byPath(all, u"/v1/voice/relay"_s).size() == 2 && relay && relay->closed;
    }));
    const Connection relay = *sessionRelay(recognizer.connections());
    EXPECT_EQ(relay.header("Authorization"), "Bearer relay-ticket");
    EXPECT_EQ(relay.header("X-Velmora-Trace"), "trace-relay");
    EXPECT_EQ(relay.config.value(u"api_key"_s), u"rk-relay"_s);
    settle(100);
    clock.advance(50); // a relay fallback waits 0.02 s
    ASSERT_TRUE(recognizer.waitUntil([&](const QList<Connection>& all) {
        const QList<Connection> directs = byPath(all, u"/transcribe-websocket"_s);
        // Nothing was final on the relay, so the direct connection must receive all 400 ms.
        return directs.size() == 1 && directs[0].audioMs() == 400;
    }));
    const Connection fallback = byPath(recognizer.connections(), u"/transcribe-websocket"_s)[0];
    EXPECT_EQ(fallback.header("Authorization"), "Bearer rk-relay");
    EXPECT_FALSE(fallback.config.contains(u"api_key"_s));
    const QList<QJsonObject> fallbacks = logEvents(u"voice_relay_fallback"_s);
    ASSERT_EQ(fallbacks.size(), 1);
    // Close code 4403 ends a session on the direct route; on the relay it only sends the session
    // to the other route, without a reported failure and without counting as a reconnect.
    EXPECT_EQ(fallbacks[0].value(u"close_code"_s), 4403);
    EXPECT_EQ(fallbacks[0].value(u"phase"_s), u"before_first_message"_s);
    EXPECT_EQ(finishDriving(session), u"direct"_s);
    EXPECT_TRUE(reports->failuresNow().isEmpty());
    EXPECT_EQ(session->stats().reconnects, 0);
}

TEST_F(SonioxSessionTest, TextOfTheDirectFallbackJoinsTheRelaysWithOneSpace) {
    // The session's relay socket and the pre-connected one, in either order, then the direct one.
    const Script relay = Script().at(300, {Token::final(u"Hello world"_s, 0, 300)}).dropAt(400);
    recognizer.setScripts({relay, relay, Script().at(100, {Token::final(u"this is a test."_s, 0, 100)})});
    SonioxAccess access = direct(u"rk-relay"_s);
    access.relayURL = recognizer.url(u"/v1/voice/relay");
    access.relayTicket = u"relay-ticket"_s;
    auto session = newSession();
    session->beginUtterance(std::nullopt);
    session->start(access, {});
    stream(*session, 300, 1500);
    ASSERT_TRUE(spinUntil([&] { return reports->lastUpdate() == std::pair(u"Hello world"_s, QString()); }));
    stream(*session, 200, 1500);
    ASSERT_TRUE(recognizer.waitUntil([](const QList<Connection>& all) {
        return std::any_of(all.begin(), all.end(), [](const Connection& c) { return c.dropped; });
    }));
    settle(100);
    clock.advance(50); // a relay fallback waits 0.02 s
    ASSERT_TRUE(recognizer.waitUntil([](const QList<Connection>& all) {
        return std::any_of(all.begin(), all.end(),
                           [](const Connection& c) { return c.path == u"/transcribe-websocket"_s; });
    }));
    EXPECT_EQ(finishDriving(session), u"Hello world this is a test."_s);
    EXPECT_EQ(logEvents(u"voice_relay_fallback"_s).size(), 1);
}

TEST_F(SonioxSessionTest, SessionTakesAPreconnectedSocket) {
    recognizer.setScript(Script().at(200, {Token::final(u"warm"_s, 0, 200)}));
    // Address and key equal those that direct() gives. A session asking with any other pair would
    // not be handed this socket.
    RelayPreconnect::shared().open(recognizer.url(), u"rk-test"_s);
    ASSERT_TRUE(recognizer.waitForConnections(1));
    // Waits for the completed upgrade, status 101, so that the session meets a socket that is
    // ready. A single connection at the end then shows that it used this one and opened none of
    // its own.
    ASSERT_TRUE(spinUntil([&] {
        return RelayPreconnect::shared().heldSocket() &&
               !RelayPreconnect::shared().heldSocket()->hasEnded() &&
               RelayPreconnect::shared().heldSocket()->responseStatus() == 101;
    }));
    settle(50);
    auto session = newSession();
    session->beginUtterance(std::nullopt);
    session->start(direct(), {});
    stream(*session, 300, 1000);
    EXPECT_EQ(finishDriving(session), u"warm"_s);
    EXPECT_EQ(recognizer.connectionCount(), 1);
    EXPECT_FALSE(RelayPreconnect::shared().holdsSlot());
    EXPECT_EQ(logEvents(u"speech_connection_preconnected"_s).size(), 1);
}

// Uses an instance of its own, apart from the shared one. The rule throughout is one held socket
// for one pair of address and ticket: the same pair again changes nothing, and a different pair
// closes what is held.
TEST_F(SonioxSessionTest, PreconnectionKeepsOneSocketAndExpires) {
    RelayPreconnect preconnect;
    const QUrl url = recognizer.url(u"/v1/voice/relay");
    preconnect.open(url, u"ticket-a"_s);
    preconnect.open(url, u"ticket-a"_s);
    ASSERT_TRUE(recognizer.waitForConnections(1));
    settle(100);
    EXPECT_EQ(recognizer.connectionCount(), 1);
    EXPECT_EQ(recognizer.connections()[0].header("Authorization"), "Bearer ticket-a");

    // Another ticket replaces it; a take for something else closes the held socket and hands out nothing.
    const std::shared_ptr<SpeechSocket> first = preconnect.heldSocket();
    preconnect.open(url, u"ticket-b"_s);
    EXPECT_EQ(first->closeCode(), 1000);
    ASSERT_TRUE(recognizer.waitForConnections(2));
    const std::shared_ptr<SpeechSocket> second = preconnect.heldSocket();
    // The ticket is right but the address is not, and both have to match. The mismatch also
    // empties the slot.
    EXPECT_FALSE(preconnect.take(recognizer.url(), u"ticket-b"_s, {}).socket);
    EXPECT_EQ(second->closeCode(), 1000);
    EXPECT_FALSE(preconnect.holdsSlot());

    // A take of a socket still opening reports the opening once.
    preconnect.open(url, u"ticket-c"_s);
    std::atomic<int> opened{0};
    RelayPreconnect::Taken taken = preconnect.take(url, u"ticket-c"_s, [&] { ++opened; });
    ASSERT_TRUE(taken.socket);
    // The handshake races with the take. Either it was already complete, which taken.opened says,
    // or the callback reports it later; a caller has to handle both.
    if (!taken.opened) {
        ASSERT_TRUE(spinUntil([&] { return opened.load() == 1; }));
    }
    EXPECT_FALSE(preconnect.holdsSlot());
    // Once taken, the socket belongs to the caller, and the pre-connection no longer closes it.
    taken.socket->cancel(1000);

    // A held socket expires after nine minutes; a take of an old one hands out nothing.
    preconnect.open(url, u"ticket-d"_s);
    const std::shared_ptr<SpeechSocket> held = preconnect.heldSocket();
    ASSERT_TRUE(spinUntil([&] { return held->responseStatus() == 101; }));
    // 539,000 ms is one second short of nine minutes and the socket is still held; the next 1,000
    // ms complete the 540,000. The closing may run on another queue, so it is waited for instead
    // of checked at once.
    clock.advance(539'000);
    EXPECT_TRUE(preconnect.holdsSlot());
    clock.advance(1'000);
    ASSERT_TRUE(spinUntil([&] { return !preconnect.holdsSlot(); }));
    EXPECT_EQ(held->closeCode(), 1000);
}

// ---- the watchdog, account and trace

TEST_F(SonioxSessionTest, SilentRecognizerWhileAudioFlowsIsReconnected) {
    // The first script is empty, so that connection accepts audio and stays silent without
    // closing. Only the session's own watch over the clock can discover this.
    recognizer.setScripts({Script(), Script().at(100, {Token::final(u"back"_s, 0, 100)})});
    auto session = newSession();
    session->beginUtterance(std::nullopt);
    session->start(direct(), {});
    ASSERT_TRUE(recognizer.waitForConnections(1));
    // Eight seconds of silence from the recognizer are tolerated; the ninth tick reconnects.
    for (int second = 1; second <= 8; ++second) {
        // Fresh audio goes in before every tick, because silence from the recognizer counts as a
        // stall only while there is something to recognise. The barrier makes sure the session has
        // taken the chunk before the clock moves.
        session->sendAudio(StandInRecognizer::pcm(100, 1000));
        session->queue().sync([] {});
        clock.advance(1000);
        settle(20);
    }
    EXPECT_EQ(recognizer.connectionCount(), 1);
    EXPECT_TRUE(diagnosticMessages().filter(u"soniox stalled"_s).isEmpty());
    session->sendAudio(StandInRecognizer::pcm(100, 1000));
    session->queue().sync([] {});
    clock.advance(1000);
    ASSERT_TRUE(spinUntil([&] { return !diagnosticMessages().filter(u"soniox stalled "_s).isEmpty(); }));
    // The stall is logged first in a step on the session's queue that goes on to report the slow network and
    // set the reconnection's delay on the clock: let that step end before looking or moving the clock.
    session->queue().sync([] {});
    EXPECT_EQ(diagnosticMessages().filter(u"soniox stalled "_s).first(), u"soniox stalled 9000ms"_s);
    {
        std::lock_guard guard(reports->lock);
        EXPECT_EQ(reports->slow, QList<bool>{true});
    }
    clock.advance(400);
    ASSERT_TRUE(recognizer.waitForConnections(2));
    // The first message on the new connection clears the slow network.
    ASSERT_TRUE(spinUntil([&] {
        std::lock_guard guard(reports->lock);
        return reports->slow == QList<bool>{true, false};
    }));
    EXPECT_EQ(finishDriving(session), u"back"_s);
}

// finish is called while there is audio but no socket. It has to stay pending, and once start
// brings a connection the order there must be audio first, then one finalize.
TEST_F(SonioxSessionTest, FinishBeforeTheSocketExistsFinalizesOnConnect) {
    recognizer.setScript(Script().at(300, {Token::interim(u"late"_s, 0, 300)}));
    auto session = newSession();
    session->beginUtterance(std::nullopt);
    stream(*session, 400, 1000);
    auto result = std::make_shared<std::optional<QString>>();
    // The coroutine is started by hand because start has to be called while finish is still
    // waiting, which finishDriving does not allow.
    auto drive = [](std::shared_ptr<SonioxSession> s,
                    std::shared_ptr<std::optional<QString>> out) -> QCoro::Task<void> {
        auto task = s->finish();
        *out = co_await std::move(task);
    };
    auto running = drive(session, result);
    settle(50);
    EXPECT_FALSE(*result);
    session->start(direct(), {});
    ASSERT_TRUE(spinUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, u"late"_s);
    const Connection connection = recognizer.connections()[0];
    EXPECT_EQ(connection.audioMs(), 400);
    EXPECT_EQ(connection.finalizeCount, 1);
    const QList<QJsonObject> requests = logEvents(u"speech_finalize_request"_s);
    // Two requests are logged but the recognizer counts one finalize, since the first was made
    // when there was no connection to carry it.
    ASSERT_EQ(requests.size(), 2); // asked while pending, asked again on the new socket
    EXPECT_EQ(requests[0].value(u"connection"_s), u"pending"_s);
    EXPECT_EQ(requests[1].value(u"connection"_s), u"direct"_s);
}

// A session without an owner matches only while nobody is signed in, so storing a session token
// turns the answer round. Access owned by another token is refused inside start, before any socket
// is opened.
TEST_F(SonioxSessionTest, AccessMustBelongToTheSignedInAccount) {
    auto developer = newSession();
    EXPECT_TRUE(developer->accessMatchesAccount());
    AuthKeychain::replace(u"session"_s, u"token-a"_s);
    EXPECT_FALSE(developer->accessMatchesAccount());

    SonioxAccess owned = direct();
    owned.owner = u"token-b"_s;
    auto session = newSession();
    session->beginUtterance(std::nullopt);
    session->start(owned, {});
    EXPECT_EQ(reports->failuresNow(), QStringList{u"speech_account_changed"_s});
    EXPECT_FALSE(session->accessMatchesAccount());
    settle(50);
    EXPECT_EQ(recognizer.connectionCount(), 0);
}

// A trace may have up to 96 characters, so 97 is one too many, and a space rules it out as well. A
// rejected trace does not stop the utterance: its begin event is still logged, only without
// trace_id, which is why the number of events equals the number of traces.
TEST_F(SonioxSessionTest, OnlyWellFormedTracesAreAttached) {
    const QList<std::pair<QString, bool>> traces = {{QString(96, u'a'), true},
                                                    {QString(97, u'a'), false},
                                                    {u"has space"_s, false},
                                                    {u"ok.trace_1-2"_s, true}};
    auto session = newSession();
    for (const auto& [trace, kept] : traces) {
        session->beginUtterance(trace);
    }
    const QList<QJsonObject> begins = logEvents(u"speech_connection_begin"_s);
    ASSERT_EQ(begins.size(), traces.size());
    for (qsizetype i = 0; i < traces.size(); ++i) {
        EXPECT_EQ(begins[i].contains(u"trace_id"_s), traces[i].second) << i;
    }
}

TEST_F(SonioxSessionTest, ReconnectWhoseAccessCannotBeRenewedFails) {
    StandInBackend backend;
    backend.serveAsBackend();
    // The shared preparation could hold access from an earlier test, and the renewal would then
    // succeed without asking the backend. It is reset again at the end so that nothing from this
    // backend stays behind.
    SpeechAccessPreparation::shared().reset();
    backend.on("POST", u"v1/soniox-key", StandInBackend::Reply::status(500));
    AuthKeychain::replace(u"session"_s, u"tok-1"_s);
    // A close with code 1000 in mid-utterance is handled as a loss. The owner equals the stored
    // token, so start goes through, and the trouble begins only when the reconnect needs new
    // access and the backend answers 500.
    recognizer.setScript(Script().closeAt(100, 1000));
    SonioxAccess owned = direct();
    owned.owner = u"tok-1"_s;
    auto session = newSession();
    session->beginUtterance(std::nullopt);
    session->start(owned, {});
    stream(*session, 300, 1000);
    ASSERT_TRUE(recognizer.waitForClosed(1));
    ASSERT_TRUE(spinUntil(
        [&] {
            clock.advance(100);
            return !reports->failuresNow().isEmpty();
        },
        30'000));
    EXPECT_EQ(reports->failuresNow(), QStringList{u"speech_access_unavailable"_s});
    EXPECT_GE(backend.requests(u"v1/soniox-key").size(), 1);
    // The renewal comes before the socket, so a failed one leaves the count at one.
    EXPECT_EQ(recognizer.connectionCount(), 1);
    SpeechAccessPreparation::shared().reset();
}

// ---- tail recovery

TEST_F(SonioxSessionTest, CoverageGapReplaysTheTailOnANewConnection) {
    // The first connection returns final text for the first second only; the replay recognises the rest.
    recognizer.setScripts({Script().at(1000, {Token::final(u"alpha"_s, 100, 1000)}),
                           Script().at(4000, {Token::final(u" beta"_s, 200, 3900)})});
    auto session = newSession();
    session->beginUtterance(u"tail"_s);
    session->start(direct(), {});
    // Five seconds of loud samples, while final text will reach only to 1,000 ms. That leaves
    // 4,000 ms of voice without text, and finish must replay exactly this stretch once the first
    // connection has answered its finalize.
    stream(*session, 5000, 3000);
    ASSERT_TRUE(recognizer.waitUntil(
        [](const QList<Connection>& all) { return all.size() == 1 && all[0].audioMs() == 5000; }));
    ASSERT_TRUE(spinUntil([&] { return reports->lastUpdate().has_value(); }));
    const std::optional<QString> text = finishDriving(session, 50);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, u"alpha beta"_s);
    ASSERT_EQ(recognizer.connectionCount(), 2);
    EXPECT_EQ(recognizer.connections()[1].audioMs(), 4000);
    const QList<QJsonObject> coverage = logEvents(u"speech_tail_coverage"_s);
    ASSERT_EQ(coverage.size(), 1);
    EXPECT_EQ(coverage[0].value(u"covered_ms"_s), 1000);
    EXPECT_EQ(coverage[0].value(u"gap_ms"_s), 4000);
    EXPECT_EQ(coverage[0].value(u"recovered"_s), true);
    // " beta" counts with its leading space, which makes five characters.
    EXPECT_EQ(coverage[0].value(u"recovered_chars"_s), 5);
    EXPECT_EQ(coverage[0].value(u"wake_reason"_s), u"ack"_s);
    EXPECT_TRUE(reports->failuresNow().isEmpty());
}

// Replacement connections use the same script and ignore finalize too, so only the session's total
// time limit can end finish. It must then return the text it holds, with the timeout noted in the
// stats and not reported as a failure.
TEST_F(SonioxSessionTest, UnansweredFinalizeEndsByTheTotalTimeoutWithTheText) {
    recognizer.setScript(Script().at(200, {Token::final(u"kept"_s, 0, 200)}).ignoreFinalize());
    auto session = newSession();
    session->beginUtterance(std::nullopt);
    session->start(direct(), {});
    stream(*session, 300, 0); // silence: no coverage replay afterwards
    ASSERT_TRUE(spinUntil([&] { return reports->lastUpdate().has_value(); }));
    // Each pass adds 250 ms of test time, so the session's limits run out long before the 15 real
    // seconds allowed here.
    const std::optional<QString> text = finishDriving(session, 250, 15000);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, u"kept"_s);
    EXPECT_TRUE(session->stats().tailTimeout);
    EXPECT_TRUE(reports->failuresNow().isEmpty());
    EXPECT_TRUE(diagnosticMessages().contains(u"soniox finalize total timeout"_s));
    // Unanswered end requests were replayed on new connections while the budget lasted.
    EXPECT_GE(recognizer.connectionCount(), 3);
    EXPECT_TRUE(diagnosticMessages().filter(u"replay tail"_s).size() >= 2);
    std::lock_guard guard(reports->lock);
    EXPECT_TRUE(reports->slow.contains(true));
    // The slow network state was raised during the wait and must be cleared by the end, or a
    // caller would go on showing it after the text has arrived.
    EXPECT_EQ(reports->slow.last(), false);
}

// All times are in milliseconds. The voiced range and the end of the last final text are counted
// from the start of the ten seconds of audio.
struct CoverageCase {
    const char* name;
    int voicedFromMs;
    int voicedToMs;
    qint64 lastFinalEndMs;
    qint64 expectedGap;
    bool replay;
};

TEST(SonioxTailCoverage, MeasuresVoiceAfterTheFinalText) {
    // Builds silence, then voice, then silence, always ten seconds in all. With 0 and 0 the first
    // two parts are empty and the whole is silent.
    auto audio = [](int voicedFrom, int voicedTo) -> QByteArray {
        QByteArray pcm = StandInRecognizer::pcm(voicedFrom);
        pcm.append(StandInRecognizer::pcm(voicedTo - voicedFrom, 3000));
        pcm.append(StandInRecognizer::pcm(10'000 - voicedTo));
        return pcm;
    };
    // The gap runs from the end of the final text to the end of the voice: 9,000 minus 6,000 gives
    // 3,000. A gap of exactly 2,000 is not replayed, so it has to be longer. Length alone is not
    // enough: in the third case the gap is again 3,000 but holds only 1,400 ms of voice, against
    // 2,500 in the first. Without voice the gap is 0.
    const QList<CoverageCase> cases = {
        {"gap of 3000 ms", 6'500, 9'000, 6'000, 3'000, true},
        {"gap of exactly 2000 ms", 6'000, 8'000, 6'000, 2'000, false},
        {"too little voice uncovered", 7'600, 9'000, 6'000, 3'000, false},
        {"no voice at all", 0, 0, 6'000, 0, false},
    };
    for (const CoverageCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The final end and the start of the audio are both shifted by 500 ms, as in an utterance
        // that begins later on the same timeline. The covered length must come out as the
        // difference: 6,500 minus 500 is 6,000.
        const SonioxSession::TailCoverage coverage = SonioxSession::measureTailCoverage(
            audio(c.voicedFromMs, c.voicedToMs), c.lastFinalEndMs + 500, 500);
        EXPECT_EQ(coverage.audioMs, 10'000);
        EXPECT_EQ(coverage.coveredMs, 6'000);
        EXPECT_EQ(coverage.gapMs, c.expectedGap);
        EXPECT_EQ(coverage.needsReplay, c.replay);
    }
}

} // namespace

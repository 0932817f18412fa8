#include "net/SpeechSocket.h"
#include "support/EventLoopWait.h"
#include "support/FakeSpeechSocket.h"
#include "support/StandInRecognizer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

using namespace Qt::Literals::StringLiterals;
using Script = StandInRecognizer::Script;
using Token = StandInRecognizer::Token;
using Message = SpeechSocket::Message;

namespace {

// Two tests put an api_key in by replacing the text {"model" at the start, so "model" must stay
// the first member, with no space before it.
const QString config =
    uR"({"model":"stt-rt-v5","audio_format":"s16le","sample_rate":16000,"num_channels":1,)"
    uR"("context":{"terms":["Velmora"]},"language_hints":["en"],"language_hints_strict":true,)"
    uR"("enable_language_identification":true})"_s;

// Drives one socket the way the recognition session does: every message and the final error are collected,
// and a receive is re-armed after each message.
struct Driver {
    // Shared ownership also lets the fake's test hand in a socket that lives on the stack, through
    // a deleter that does nothing.
    std::shared_ptr<SpeechSocket> socket;
    QList<Message> received;
    // Empty while the stream runs. A receive that fails is not armed again, so one receiveAll()
    // sets this at most once.
    std::optional<SpeechSocketError> ended;
    QList<std::optional<qint64>> sendResults; // per send, in completion order: none or the error code
    bool opened = false;

    // The handlers capture this driver's address, so a driver must not be copied or moved once
    // built, and must outlive any callback still to come.
    explicit Driver(std::shared_ptr<SpeechSocket> made)
        : socket(std::move(made)) {
        socket->setOpenHandler([this] { opened = true; });
    }

    // The result is recorded on completion, not on the call, so the size of sendResults tells how
    // many sends have settled, whether they succeeded or failed.
    void send(Message message) {
        socket->send(std::move(message), [this](const std::optional<SpeechSocketError>& error) {
            sendResults.append(error ? std::optional(error->code()) : std::nullopt);
        });
    }
    // One receive yields one message or the final error. The message is stored before the next
    // receive is armed, which keeps arrival order. Call this once per driver: a second call would
    // put two receives in flight.
    void receiveAll() {
        socket->receive([this](const SpeechSocket::ReceiveResult& result) {
            if (const auto* message = std::get_if<Message>(&result)) {
                received.append(*message);
                receiveAll();
            } else {
                ended = std::get<SpeechSocketError>(result);
            }
        });
    }
    // Parses all texts again on each call. A text that is not a JSON object becomes an empty
    // object instead of being skipped, so indexes here match those in received.
    QList<QJsonObject> receivedObjects() const {
        QList<QJsonObject> objects;
        for (const Message& message : received) {
            objects.append(QJsonDocument::fromJson(message.text.toUtf8()).object());
        }
        return objects;
    }
};

// Only creates the socket; nothing connects until the caller's resume(). The default key is the
// one the tests register as accepted.
std::shared_ptr<SpeechSocket> socketTo(const QUrl& url, const QByteArray& key = "key-1") {
    SpeechSocket::Request request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + key}, {"X-Velmora-Trace", "trace-1"}};
    request.timeoutSeconds = 5;
    return SpeechSocket::create(request);
}

// A message without tokens gives an empty list, and a token without text gives an empty string, so
// positions still match the token array.
QStringList tokenTexts(const QJsonObject& message) {
    QStringList texts;
    for (const QJsonValue& token : message.value(u"tokens"_s).toArray()) {
        texts.append(token.toObject().value(u"text"_s).toString());
    }
    return texts;
}

// Everything is queued before resume(), so the order seen by the server shows that the socket
// holds early messages and flushes them in the order of the calls.
TEST(SpeechSocketTest, MessagesSentBeforeOpenGoFirstInOrderAndTheStreamEndsCleanly) {
    StandInRecognizer recognizer;
    recognizer.setAcceptedKeys({u"key-1"_s});
    recognizer.setScript(
        Script()
            .at(100, {Token::interim(u"Hel"_s, 20, 90)})
            .at(200, {Token::final(u"Hello"_s, 20, 180), Token::interim(u" wor"_s, 190, 200)}));
    Driver driver(socketTo(recognizer.url()));
    driver.send(Message::fromText(config));
    driver.send(Message::fromBinary(StandInRecognizer::pcm(100, 500)));
    driver.send(Message::fromBinary(StandInRecognizer::pcm(100, 500)));
    driver.send(Message::fromText(u"{\"type\":\"finalize\"}"_s));
    driver.receiveAll();
    // Before the connection starts there is neither a close code nor a handshake status: 0 and an
    // empty optional stand for "not yet".
    EXPECT_EQ(driver.socket->closeCode(), 0);
    EXPECT_FALSE(driver.socket->responseStatus());
    driver.socket->resume();

    // Three answers are due: the two scripted ones and the one that the finalize message brings
    // about.
    ASSERT_TRUE(waitUntil([&] { return driver.received.size() == 3; }));
    EXPECT_TRUE(driver.opened);
    EXPECT_EQ(driver.socket->responseStatus(), 101);
    EXPECT_EQ(driver.sendResults, (QList<std::optional<qint64>>(4, std::nullopt)));
    // This copy is taken while the stream is still open. What happens later, such as the end of
    // the audio, has to be read through a new call to connections().
    const QList<StandInRecognizer::Connection> seen = recognizer.connections();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].path, u"/transcribe-websocket"_s);
    // The header was sent as "Authorization"; looking it up in lower case must find it as well.
    EXPECT_EQ(seen[0].header("authorization"), "Bearer key-1");
    EXPECT_EQ(seen[0].header("X-Velmora-Trace"), "trace-1");
    ASSERT_EQ(seen[0].frames.size(), 4);
    EXPECT_EQ(seen[0].frames[0].textData, config);
    // 100 ms at 16000 samples a second is 1600 samples, and at two bytes each for one channel that
    // makes 3200 bytes.
    EXPECT_EQ(seen[0].frames[1].binaryBytes, 3200);
    EXPECT_EQ(seen[0].frames[2].binaryBytes, 3200);
    EXPECT_EQ(seen[0].frames[3].textData, u"{\"type\":\"finalize\"}"_s);
    const QList<QJsonObject> answers = driver.receivedObjects();
    EXPECT_EQ(tokenTexts(answers[0]), QStringList{u"Hel"_s});
    EXPECT_EQ(tokenTexts(answers[1]), (QStringList{u"Hello"_s, u" wor"_s}));
    // Finalizing makes the interim text final and ends with the marker.
    EXPECT_EQ(tokenTexts(answers[2]), (QStringList{u" wor"_s, u"<fin>"_s}));
    EXPECT_TRUE(answers[2].value(u"tokens"_s).toArray().at(1).toObject().value(u"is_final"_s).toBool());

    // An empty text message ends the audio: "finished", then a normal close.
    driver.send(Message::fromText(QString()));
    ASSERT_TRUE(waitUntil([&] { return driver.ended.has_value(); }));
    EXPECT_EQ(driver.receivedObjects().last().value(u"finished"_s), true);
    // Even a normal close ends the pending receive with NetworkConnectionLost. Callers tell a
    // clean end from a broken one by the close code, here 1000.
    EXPECT_EQ(driver.socket->closeCode(), 1000);
    EXPECT_EQ(driver.ended->code(), SpeechSocketError::NetworkConnectionLost);
    // The client can see the close before the server has recorded it, so wait for the server's
    // side before reading endOfAudio.
    ASSERT_TRUE(recognizer.waitForClosed(1));
    EXPECT_TRUE(recognizer.connections()[0].endOfAudio);

    // After the close a send fails rather than vanish.
    driver.send(Message::fromBinary(StandInRecognizer::pcm(10)));
    // Six results: the four early sends, the empty text that ended the audio, and this one.
    ASSERT_TRUE(waitUntil([&] { return driver.sendResults.size() == 6; }));
    EXPECT_EQ(driver.sendResults.last(), SpeechSocketError::NetworkConnectionLost);
}

// The receive error is the same in all these cases, so the close code is the part that carries the
// reason.
TEST(SpeechSocketTest, ReportsHowTheRecognizerEndedTheSocket) {
    // Code 1006 is never sent in a close frame; it reports a connection that dropped without one.
    // The "error then close" case ends with 1000 because the reason travels in a message ahead of
    // a normal close.
    const struct {
        const char* name;
        Script script;
        int closeCode;
        bool errorMessage;
    } cases[] = {
        {"rejection code", Script().closeAt(50, 4403, u"forbidden"_s), 4403, false},
        {"policy", Script().closeAt(0, 1008), 1008, false},
        {"error then close", Script().errorAt(50, 503, u"Service busy"_s), 1000, true},
        {"dropped", Script().dropAt(50), 1006, false},
        {"late close", Script().delayReplies(150).closeAt(0, 4029), 4029, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInRecognizer recognizer;
        recognizer.setScript(c.script);
        Driver driver(socketTo(recognizer.url()));
        driver.receiveAll();
        driver.socket->resume();
        driver.send(Message::fromText(config));
        driver.send(Message::fromBinary(StandInRecognizer::pcm(60)));
        // Only the receive is awaited. The results of the sends are left unchecked, because a
        // close at position 0 may overtake them.
        ASSERT_TRUE(waitUntil([&] { return driver.ended.has_value(); }));
        EXPECT_EQ(driver.socket->closeCode(), c.closeCode);
        EXPECT_EQ(driver.ended->code(), SpeechSocketError::NetworkConnectionLost);
        if (c.errorMessage) {
            ASSERT_EQ(driver.received.size(), 1);
            const QJsonObject error = driver.receivedObjects()[0];
            EXPECT_EQ(error.value(u"error_code"_s), 503);
            EXPECT_EQ(error.value(u"error_message"_s), u"Service busy"_s);
        }
    }
}

// A refused handshake must fail both the waiting receive and the queued send, while the HTTP
// status stays readable although the socket never opened.
TEST(SpeechSocketTest, RefusedHandshakeReportsItsStatus) {
    for (int status : {401, 429}) {
        SCOPED_TRACE(status);
        StandInRecognizer recognizer;
        recognizer.setScript(Script().refuse(status));
        Driver driver(socketTo(recognizer.url()));
        driver.send(Message::fromText(config));
        driver.receiveAll();
        driver.socket->resume();
        // Waits for both outcomes, since either of them may complete first.
        ASSERT_TRUE(waitUntil([&] { return driver.ended.has_value() && driver.sendResults.size() == 1; }));
        EXPECT_EQ(driver.socket->responseStatus(), status);
        // CannotConnectToHost marks a failure before the socket opened; a loss after opening gives
        // NetworkConnectionLost.
        EXPECT_EQ(driver.ended->code(), SpeechSocketError::CannotConnectToHost);
        EXPECT_EQ(driver.sendResults[0], SpeechSocketError::CannotConnectToHost);
        EXPECT_FALSE(driver.opened);
        EXPECT_EQ(recognizer.connections()[0].refusedStatus, status);
    }
}

// Covers a cancel during the handshake, then one on an open socket, both against the same server,
// which is why the second connection has index 1 and waitForClosed() is given 2.
TEST(SpeechSocketTest, CancelClosesWithTheGivenCodeAndFailsWhatWaits) {
    StandInRecognizer recognizer;
    recognizer.setScript(Script().delayHandshake(300));
    Driver waiting(socketTo(recognizer.url()));
    waiting.receiveAll();
    waiting.socket->resume();
    waiting.send(Message::fromText(config));
    // Makes sure that the server has the connection and is holding back its handshake answer, so
    // the cancel falls inside the 300 ms delay.
    ASSERT_TRUE(recognizer.waitForConnections(1));
    waiting.socket->cancel(1001);
    // The close code is readable as soon as cancel() returns; the failed receive and send follow
    // through the event loop.
    EXPECT_EQ(waiting.socket->closeCode(), 1001);
    ASSERT_TRUE(waitUntil([&] { return waiting.ended && waiting.sendResults.size() == 1; }));
    EXPECT_EQ(waiting.ended->code(), SpeechSocketError::Cancelled);
    EXPECT_EQ(waiting.sendResults[0], SpeechSocketError::Cancelled);

    recognizer.setScript(Script());
    Driver open(socketTo(recognizer.url()));
    open.receiveAll();
    open.socket->resume();
    open.send(Message::fromText(config));
    // A completed send proves that the socket is open, so the cancel below can carry its close
    // code to the peer.
    ASSERT_TRUE(waitUntil([&] { return open.sendResults.size() == 1; }));
    open.socket->cancel(1000, u"done"_s);
    ASSERT_TRUE(recognizer.waitForClosed(2));
    EXPECT_EQ(recognizer.connections()[1].clientCloseCode, 1000);
    EXPECT_EQ(open.socket->closeCode(), 1000);
}

TEST(SpeechSocketTest, GarbageEndsTheSocketWithAFailure) {
    StandInRecognizer recognizer;
    // The scripts are used in connection order: the first connection gets a broken handshake
    // answer, the second gets two raw messages, the latter one character over the limit.
    recognizer.setScripts(
        {Script().answerGarbage(), Script()
                                       .rawAt(0, u"not json {"_s)
                                       .rawAt(0, QString(SpeechSocket::maxIncomingMessageBytes + 1, u'x'))});
    Driver refused(socketTo(recognizer.url()));
    refused.receiveAll();
    refused.socket->resume();
    refused.send(Message::fromText(config));
    ASSERT_TRUE(waitUntil([&] { return refused.ended && refused.sendResults.size() == 1; }));
    EXPECT_EQ(refused.ended->code(), SpeechSocketError::CannotConnectToHost);
    // The answer could not be read as a handshake, so there is no status to report, and no
    // WebSocket existed that could have a close code.
    EXPECT_FALSE(refused.socket->responseStatus());
    EXPECT_EQ(refused.socket->closeCode(), 0);

    // A message the peer may send but the socket will not hold: what came before is still delivered.
    Driver flooded(socketTo(recognizer.url()));
    flooded.receiveAll();
    flooded.socket->resume();
    flooded.send(Message::fromText(config));
    ASSERT_TRUE(waitUntil([&] { return flooded.ended.has_value(); }, 30'000));
    ASSERT_EQ(flooded.received.size(), 1);
    // The socket passes on text that is not JSON unchanged; parsing is left to its user.
    EXPECT_EQ(flooded.received[0].text, u"not json {"_s);
    // 1009 is the WebSocket code for a message that is too big.
    EXPECT_EQ(flooded.socket->closeCode(), 1009);
}

// The server would answer after 5000 ms and the request gives up after 200 ms, so only the timeout
// can end this wait.
TEST(SpeechSocketTest, HandshakeThatNeverAnswersTimesOut) {
    StandInRecognizer recognizer;
    recognizer.setScript(Script().delayHandshake(5000));
    SpeechSocket::Request request;
    request.url = recognizer.url();
    request.timeoutSeconds = 0.2;
    Driver driver(SpeechSocket::create(request));
    driver.receiveAll();
    driver.socket->resume();
    ASSERT_TRUE(waitUntil([&] { return driver.ended.has_value(); }));
    EXPECT_EQ(driver.ended->code(), SpeechSocketError::TimedOut);
    EXPECT_FALSE(driver.socket->responseStatus());
}

// The stand-in refuses what the recognizer refuses: it answers with an error message and closes.
TEST(StandInRecognizerTest, RefusesStreamsTheRecognizerRefuses) {
    // Sent last in each case, after the offending message. It must draw no second answer, which
    // the check for exactly one received message proves.
    const QString finalize = u"{\"type\":\"finalize\"}"_s;
    // The key goes into the Authorization header. In the last case that header is acceptable, but
    // the configuration names key-3, which is not, and the 401 shows that the configuration's key
    // is the one checked.
    const struct {
        const char* name;
        QList<Message> messages;
        QByteArray key;
        int errorCode;
    } cases[] = {
        {"audio first", {Message::fromBinary(StandInRecognizer::pcm(20))}, "key-1", 400},
        {"not JSON", {Message::fromText(u"model=stt"_s)}, "key-1", 400},
        {"unknown member",
         {Message::fromText(uR"({"model":"stt-rt-v5","audio_format":"s16le",)"
                            uR"("sample_rate":16000,"num_channels":1,"speed":2})"_s)},
         "key-1",
         400},
        {"no sample rate",
         {Message::fromText(uR"({"model":"stt-rt-v5","audio_format":"s16le",)"
                            uR"("num_channels":1})"_s)},
         "key-1",
         400},
        {"other model",
         {Message::fromText(uR"({"model":"stt-rt-v9","audio_format":"s16le",)"
                            uR"("sample_rate":16000,"num_channels":1})"_s)},
         "key-1",
         400},
        {"context of a number",
         {Message::fromText(uR"({"model":"stt-rt-v5","audio_format":"s16le",)"
                            uR"("sample_rate":16000,"num_channels":1,"context":{"text":5}})"_s)},
         "key-1",
         400},
        {"unknown control",
         {Message::fromText(config), Message::fromText(u"{\"type\":\"pause\"}"_s)},
         "key-1",
         400},
        {"wrong key", {Message::fromText(config)}, "key-2", 401},
        {"key in configuration wins",
         {Message::fromText(QString(config).replace(u"{\"model\""_s, u"{\"api_key\":\"key-3\",\"model\""_s))},
         "key-1",
         401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInRecognizer recognizer;
        recognizer.setAcceptedKeys({u"key-1"_s});
        Driver driver(socketTo(recognizer.url(), c.key));
        driver.receiveAll();
        driver.socket->resume();
        for (const Message& message : c.messages) {
            driver.send(message);
        }
        driver.send(Message::fromText(finalize));
        ASSERT_TRUE(waitUntil([&] { return driver.ended.has_value(); }));
        ASSERT_EQ(driver.received.size(), 1);
        EXPECT_EQ(driver.receivedObjects()[0].value(u"error_code"_s), c.errorCode);
        EXPECT_FALSE(recognizer.connections()[0].rejection.isEmpty());
        // The refusal is told in the error message; the close that follows is a normal one.
        EXPECT_EQ(driver.socket->closeCode(), 1000);
    }
}

// The request carries no Authorization header, so the key inside the configuration is the only one
// the server can accept.
TEST(StandInRecognizerTest, KeyInTheConfigurationAndKeepalivesAreAccepted) {
    StandInRecognizer recognizer;
    recognizer.setAcceptedKeys({u"relay-key"_s});
    SpeechSocket::Request request;
    request.url = recognizer.url(u"/v1/voice/socket");
    Driver driver(SpeechSocket::create(request));
    driver.receiveAll();
    driver.socket->resume();
    driver.send(Message::fromText(
        QString(config).replace(u"{\"model\""_s, u"{\"api_key\":\"relay-key\",\"model\""_s)));
    driver.send(Message::fromText(u"{\"type\":\"keepalive\"}"_s));
    driver.send(Message::fromBinary(QByteArray())); // an empty binary message also ends the audio
    ASSERT_TRUE(waitUntil([&] { return driver.ended.has_value(); }));
    const StandInRecognizer::Connection seen = recognizer.connections()[0];
    EXPECT_EQ(seen.path, u"/v1/voice/socket"_s);
    EXPECT_EQ(seen.key, u"relay-key"_s);
    EXPECT_EQ(seen.keepaliveCount, 1);
    EXPECT_TRUE(seen.endOfAudio);
    EXPECT_EQ(driver.receivedObjects().last().value(u"finished"_s), true);
}

TEST(FakeSpeechSocketTest, PlaysThePeerWithTheSocketsOrderingRules) {
    FakeSpeechSocket socket;
    // The fake lives on the stack, so the deleter does nothing. It is declared before the driver
    // and therefore outlives it.
    Driver driver(std::shared_ptr<SpeechSocket>(&socket, [](SpeechSocket*) {}));
    driver.send(Message::fromText(u"config"_s));
    driver.send(Message::fromBinary("abc"));
    driver.receiveAll();
    // Running the event loop before open() shows that the sends are held back, not just slow to
    // complete.
    QCoreApplication::processEvents();
    EXPECT_TRUE(socket.sent().isEmpty());
    EXPECT_TRUE(driver.sendResults.isEmpty());

    socket.open();
    EXPECT_FALSE(driver.opened); // completions are posted, never run inside the call
    // Delivered before the open event has been processed; one pass of the loop must then bring the
    // opening, both sends and this message.
    socket.deliver(u"{\"tokens\":[]}"_s);
    QCoreApplication::processEvents();
    EXPECT_TRUE(driver.opened);
    EXPECT_EQ(socket.sent(), (QList<Message>{Message::fromText(u"config"_s), Message::fromBinary("abc")}));
    EXPECT_EQ(driver.sendResults.size(), 2);
    EXPECT_EQ(driver.received.size(), 1);

    socket.closeByPeer(4401);
    QCoreApplication::processEvents();
    ASSERT_TRUE(driver.ended);
    EXPECT_EQ(socket.closeCode(), 4401);
}

} // namespace

#pragma once

#include <QAnyStringView>
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

// A stand-in for the real-time recognizer: a WebSocket server on 127.0.0.1 (port 0), on a thread of its own,
// speaking the recognizer's protocol strictly, so a client that works against it works against the service:
//
// - The client opens a WebSocket (any path; the direct endpoint is "/transcribe-websocket") and presents its
//   key in the handshake ("Authorization: Bearer <key>") or as "api_key" in the configuration.
// - The first message must be the configuration: a text message holding one JSON object with "model",
//   "audio_format" ("s16le" or "pcm_s16le", which need "sample_rate" and "num_channels"), and optionally
//   "language_hints" (texts), "language_hints_strict", "enable_language_identification" (booleans),
//   "context" (an object of "text", "terms", "general", "translation_terms"), "client_reference_id". Unknown
//   members, wrong types, a binary first message or a key outside setAcceptedKeys() are answered with an
//   error message {"error_code": 400 or 401, "error_message": ...} and a close (code 1000).
// - Then binary messages of audio (16 kHz mono signed 16-bit little-endian for the usual configuration) and
//   the text control messages {"type": "finalize"} and {"type": "keepalive"}. Anything else is an error 400.
// - Results are text messages {"tokens": [...], "final_audio_proc_ms": n, "total_audio_proc_ms": n}: scripted
//   by the audio time of the connection (Script::at). Tokens carry "text", "is_final", "start_ms", "end_ms",
//   "language". Interim tokens are sent again in full with every message until they become final.
// - {"type": "finalize"} is answered with one message holding the interim tokens made final, followed by the
//   final marker token {"text": "<fin>", "is_final": true}.
// - An empty message (text or binary) ends the audio: the recognizer answers with the interim tokens made
//   final and "finished": true in one message, then closes with 1000.
//
// Scripts per connection, in turn (the last repeats): refuse the handshake with an HTTP status, hold the
// handshake, delay every reply, send an error and close, close with a code, or drop the connection without a
// close frame, each at an audio time. Every connection is recorded: path, headers, configuration, every frame
// received, what was sent, and how it ended.
//
//     StandInRecognizer recognizer;
//     recognizer.setScript(StandInRecognizer::Script().at(200, {Token::interim(u"hel"_s, 0, 150)})
//                                                  .at(400, {Token::final(u"hello"_s, 0, 380)}));
//     ... client connects to recognizer.url() ...
//     ASSERT_TRUE(recognizer.waitUntil([](const auto& c) { return c.size() == 1 && c[0].endOfAudio; }));
class StandInRecognizer {
public:
    struct Token {
        QString text;
        bool isFinal = true;
        std::optional<int> startMs;
        std::optional<int> endMs;
        QString language = QStringLiteral("en");

        static Token final(QString text, int startMs, int endMs, QString language = QStringLiteral("en"));
        static Token interim(QString text, int startMs, int endMs, QString language = QStringLiteral("en"));
        QJsonObject json() const;
    };

    struct Script {
        struct Result {
            int atAudioMs = 0;
            QList<Token> tokens;
            std::optional<QString> raw; // sent verbatim in place of a result built from `tokens`
        };
        struct Event {
            enum class Kind { Error, Close, Drop };
            Kind kind = Kind::Error;
            int atAudioMs = 0;
            int errorCode = 0;
            QString errorMessage;
            int closeCode = 1000;
            QString reason;
        };

        int refuseStatus = 0;     // answer the upgrade with this status (401, 429 ...) and close
        QByteArray garbage;       // answer the upgrade with these bytes (not HTTP) and close
        int handshakeDelayMs = 0; // hold the upgrade answer this long (real time)
        int replyDelayMs = 0;     // every message and close of the recognizer goes out this much later
        bool answerFinalize = true;
        bool answerEndOfAudio = true;
        QList<Result> results;
        QList<Event> events;

        // Sends a result message once the connection has received `audioMs` of audio (0: right after the
        // configuration was accepted). Results go out in the order given.
        Script& at(int audioMs, QList<Token> tokens);
        // Sends `text` verbatim as one text message (garbage, a message of another shape, a huge one).
        Script& rawAt(int audioMs, QString text);
        // An error message {"error_code": code, "error_message": message}, then a close with `closeCode`.
        Script& errorAt(int audioMs, int code, QString message, int closeCode = 1000);
        Script& closeAt(int audioMs, int closeCode, QString reason = {});
        // Ends the TCP connection without a close frame.
        Script& dropAt(int audioMs);
        Script& refuse(int httpStatus);
        Script& answerGarbage(QByteArray bytes = "SSH-2.0-OpenSSH\r\n\r\n");
        Script& delayHandshake(int ms);
        Script& delayReplies(int ms);
        Script& ignoreFinalize(); // the finalize marker never comes
        Script& ignoreEndOfAudio();
    };

    struct Frame {
        bool text = false;
        QString textData;
        qint64 binaryBytes = 0;
    };

    struct Connection {
        int number = 0; // 1 for the first connection, 2 for the next ...
        QString path;
        QList<std::pair<QByteArray, QByteArray>> headers;
        std::optional<int> refusedStatus; // the handshake was answered with this status
        bool upgraded = false;
        QString configText;
        QJsonObject config;  // the accepted configuration
        QString key;         // the key the client presented (header or configuration)
        QList<Frame> frames; // every message received, the configuration included
        QByteArray audio;
        int finalizeCount = 0;
        int keepaliveCount = 0;
        bool endOfAudio = false;
        QString rejection;                  // why the stream was refused (bad configuration, key, message)
        QList<QJsonObject> sent;            // the recognizer's messages, in order
        std::optional<int> closeSent;       // the close code the recognizer sent
        bool dropped = false;               // the recognizer dropped the connection
        bool closed = false;                // the connection has ended, by either side
        std::optional<int> clientCloseCode; // the close code of the client's close frame

        QByteArray header(const QByteArray& name) const; // empty when absent; names without regard to case
        qint64 audioMs() const { return audio.size() / 32; }
    };

    StandInRecognizer();
    ~StandInRecognizer();
    StandInRecognizer(const StandInRecognizer&) = delete;
    StandInRecognizer& operator=(const StandInRecognizer&) = delete;

    quint16 port() const;
    // "ws://127.0.0.1:<port>" followed by `path`.
    QUrl url(QAnyStringView path = u"/transcribe-websocket") const;

    // Scripts for the connections accepted from now on, one each in turn; the last one repeats.
    void setScript(Script script);
    void setScripts(QList<Script> scripts);
    // Keys that may open a stream; empty (the default) accepts any key, or none.
    void setAcceptedKeys(QStringList keys);
    // Model names accepted in the configuration; "stt-rt-v5" unless set.
    void setModels(QStringList models);

    QList<Connection> connections() const;
    int connectionCount() const;
    // Waits, processing the calling thread's events, until `condition` holds for the recorded connections
    // or `timeoutMs` passes; returns whether it holds.
    bool waitUntil(const std::function<bool(const QList<Connection>&)>& condition,
                   int timeoutMs = 30'000) const;
    bool waitForConnections(int count, int timeoutMs = 30'000) const;
    bool waitForClosed(int number, int timeoutMs = 30'000) const;

    // 16 kHz mono signed 16-bit little-endian PCM of `ms` milliseconds, every sample `value`.
    static QByteArray pcm(int ms, qint16 value = 0);

    struct Server;

private:
    std::unique_ptr<Server> m_server;
};

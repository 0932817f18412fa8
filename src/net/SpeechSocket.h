#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

// Why a socket operation failed. Its domain and codes are those of the URL-loading errors (as HttpSession's),
// so diagnostics read the same for HTTP and WebSocket failures.
class SpeechSocketError : public Error {
public:
    enum Code : qint64 {
        Cancelled = -999,              // this side cancelled the socket
        TimedOut = -1001,              // the opening handshake did not finish in time
        CannotConnectToHost = -1004,   // no connection, or the handshake was refused (see responseStatus)
        NetworkConnectionLost = -1005, // the connection ended (with or without a close frame)
        BadServerResponse = -1011,     // the peer broke the protocol, or sent more than the socket holds
    };
    explicit SpeechSocketError(qint64 code, QString description = {})
        : Error(QStringLiteral("NSURLErrorDomain"), code, std::move(description)) {}
};

// What the recognition session needs of one WebSocket: the seam between it and QWebSocket, so the session can
// be tested with a scripted socket (tests/support/FakeSpeechSocket) and run against real servers.
//
// The model is that of a task: create it with its request, resume() to connect, and use it at once. Messages
// sent before the socket opens wait and go out first, in order, when it opens. Every send reports its
// completion exactly once. receive() arms one completion for the next message; messages that arrive while
// none is armed wait (a bounded number). Once the socket has closed or failed, every waiting and later
// receive completes with an error, and every unsent message with an error.
//
// Threads: an implementation lives on the thread that created it (which needs an event loop). Every member
// may be called from any thread; calls from other threads take effect in the order they were made. Send,
// receive and open completions run on the socket's thread, never inside the call that armed them.
class SpeechSocket {
public:
    struct Message {
        enum class Kind { Text, Binary };
        Kind kind = Kind::Binary;
        QString text;    // a text message
        QByteArray data; // a binary message

        static Message fromText(QString text) { return {Kind::Text, std::move(text), {}}; }
        static Message fromBinary(QByteArray data) { return {Kind::Binary, {}, std::move(data)}; }
        bool isText() const { return kind == Kind::Text; }
        // The byte size the message has on the wire: its UTF-8 length for a text message.
        qint64 size() const;
        bool operator==(const Message& other) const = default;
    };

    // The handshake: the URL (ws or wss) and header fields set on this connection only.
    struct Request {
        QUrl url;
        QList<std::pair<QByteArray, QByteArray>> headers;
        double timeoutSeconds = 60.0; // for the opening handshake
    };

    using SendCompletion = std::function<void(const std::optional<SpeechSocketError>& error)>;
    using ReceiveResult = std::variant<Message, SpeechSocketError>;
    using ReceiveCompletion = std::function<void(const ReceiveResult& result)>;

    virtual ~SpeechSocket() = default;

    // Queues one message; `done` (optional) reports when it was handed to the connection, or why not.
    virtual void send(Message message, SendCompletion done = {}) = 0;
    // Arms one completion for the next message or the error that ended the socket.
    virtual void receive(ReceiveCompletion done) = 0;
    // Closes the socket with this close code (a close frame when open; nothing more is sent or received).
    // Its closeCode() is then `code`. Unsent messages complete with Cancelled. 1006 aborts the connection
    // without a close frame (the code is reserved for exactly that).
    virtual void cancel(int code, const QString& reason = {}) = 0;
    // Starts the opening handshake; a second call does nothing.
    virtual void resume() = 0;
    // The close code the socket closed with: the peer's close frame, the code given to cancel(), or 1006 when
    // the connection ended without a close frame; 0 while it has not closed.
    virtual int closeCode() const = 0;
    // The HTTP status of the handshake's answer when the server refused the upgrade (401, 429 ...); 101 once
    // opened; none before an answer arrived or when there was no HTTP answer at all.
    virtual std::optional<int> responseStatus() const = 0;
    // Runs once, on the socket's thread, when the handshake succeeded. Set it before resume().
    virtual void setOpenHandler(std::function<void()> opened) = 0;
    // A number unique in the process, for naming a socket in logs.
    virtual quint64 serial() const = 0;
    // Sends a WebSocket ping frame when open (keeps an idle connection through proxies); the pong is not
    // reported. Nothing otherwise.
    virtual void ping() {}
    // True once the socket can be used no more: refused, failed, closed by either side or cancelled.
    virtual bool hasEnded() const { return closeCode() != 0; }

    // A socket over QWebSocket, living on the calling thread (which must run an event loop).
    static std::shared_ptr<SpeechSocket> create(Request request);

    // Limits on what a peer can make the socket hold.
    static constexpr qint64 maxIncomingMessageBytes = 4 * 1024 * 1024;
    static constexpr qint64 maxWaitingIncomingBytes = 16 * 1024 * 1024;
};

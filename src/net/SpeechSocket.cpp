/*
 * Carries text and binary messages over a QWebSocket for callers on other threads.
 * WebSocketSpeechSocket never touches the socket: its calls change the queues and flags in Shared
 * under the lock, or post work to Core's thread. Core's pump() then acts on that state: it opens
 * or closes the connection, writes queued messages, matches received ones with waiting receives
 * and runs the completions. The QWebSocket signals feed the same state and end in a pump too.
 * Nothing connects until resume() is called; messages and receives queued earlier wait. The first
 * reason stored in `ended` stays and decides how whatever remains fails.
 */
#include "net/SpeechSocket.h"

#include "base/SerialQueue.h"

#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QWebSocket>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>

using namespace Qt::Literals::StringLiterals;

// Text is counted in UTF-8 bytes, not characters: "é" counts as 2. The inbound limit and the check
// of a finished write both rely on this count.
qint64 SpeechSocket::Message::size() const {
    return isText() ? text.toUtf8().size() : data.size();
}

namespace {

// Starts at 1 and fetch_add returns the value before the increment, so the first socket gets
// serial 1.
std::atomic<quint64> nextSerial{1};

// The HTTP status QWebSocket names when a server refuses the upgrade. Qt offers no accessor for the
// handshake's answer, only this description ("... Unhandled http status code: 401 (Unauthorized).").
std::optional<int> refusedStatus(const QString& description) {
    // Exactly three digits, the first from 1 to 5: "status code: 401 (" gives 401, while "status
    // code: 4011" fails at the word boundary. Errors that name no status, such as a failed lookup,
    // give nullopt.
    static const QRegularExpression pattern(u"status code: ([1-5][0-9][0-9])\\b"_s);
    const QRegularExpressionMatch match = pattern.match(description);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1).toInt();
}

// What both sides of the socket share: the queues and the outcome, guarded by `lock`.
struct Shared {
    std::mutex lock;
    bool resumed = false;
    // Set by the first pump that sees `resumed`, so repeated resume() calls open one connection.
    bool started = false;
    // Stays true after the connection ends; it tells a lost connection from one that was never
    // made.
    bool opened = false;
    bool pumpPosted = false;
    // Handed from cancel() to the socket's thread; the pump takes it out, so it is carried out
    // once.
    std::optional<std::pair<int, QString>> cancelRequest;
    std::deque<std::pair<SpeechSocket::Message, SpeechSocket::SendCompletion>> outgoing;
    std::deque<SpeechSocket::ReceiveCompletion> receivers;
    std::deque<SpeechSocket::Message> inbound;
    // Sum of size() over `inbound`; it must change together with that queue, under the same lock.
    qint64 inboundBytes = 0;
    // Written only while empty, so a cancel or timeout is not overwritten by the disconnect that
    // it causes.
    std::optional<SpeechSocketError> ended; // why the socket can be used no more
    // 0 until a code is known. Atomic so that closeCode() can read it without the lock.
    std::atomic<int> closeCode{0};
    std::optional<int> responseStatus;
    std::function<void()> openHandler;
};

// Lives on the socket's thread and owns the QWebSocket; the only place that touches it.
class Core : public QObject {
public:
    Core(SpeechSocket::Request request, std::shared_ptr<Shared> shared)
        : m_request(std::move(request))
        , m_shared(std::move(shared)) {}

    // The handlers are disconnected before the abort, because aborting can emit signals that would
    // call back into an object being destroyed.
    ~Core() override {
        if (m_socket) {
            m_socket->disconnect(this);
            m_socket->abort();
        }
    }

    // Posts one pump to this object's thread unless one is already waiting.
    void sendPing() {
        // The state is tested on the socket's own thread; a ping asked for before the connection
        // is up, or after it has gone, is dropped silently.
        runOn(this, [this] {
            if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState) {
                m_socket->ping();
            }
        });
    }

    void schedulePump() {
        {
            std::lock_guard guard(m_shared->lock);
            // Ten sends made before the pump runs post it once, and that one run handles all ten.
            if (std::exchange(m_shared->pumpPosted, true)) {
                return;
            }
        }
        runOn(this, [this] { pump(); });
    }

private:
    // Runs from pump() without the lock held: the handlers connected here take it, and the mutex
    // is not recursive.
    void start() {
        m_socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        m_socket->setMaxAllowedIncomingMessageSize(quint64(SpeechSocket::maxIncomingMessageBytes));
        QObject::connect(m_socket, &QWebSocket::connected, this, [this] { onConnected(); });
        // Separates an announced close from a dropped connection, which onDisconnected() reports
        // as 1006.
        QObject::connect(m_socket, &QWebSocket::aboutToClose, this, [this] { m_sawClose = true; });
        QObject::connect(m_socket, &QWebSocket::disconnected, this, [this] { onDisconnected(); });
        QObject::connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                         [this](QAbstractSocket::SocketError) { onError(); });
        QObject::connect(m_socket, &QWebSocket::textMessageReceived, this,
                         [this](const QString& text) { onMessage(SpeechSocket::Message::fromText(text)); });
        QObject::connect(m_socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& data) {
            onMessage(SpeechSocket::Message::fromBinary(data));
        });

        QNetworkRequest request(m_request.url);
        for (const auto& [name, value] : m_request.headers) {
            request.setRawHeader(name, value);
        }
        // Seconds become milliseconds, held between 1 ms and one hour: 2.5 gives 2500, and 0 or
        // less gives 1.
        const int timeoutMs =
            int(std::clamp(std::llround(m_request.timeoutSeconds * 1000.0), 1LL, 3'600'000LL));
        QTimer::singleShot(timeoutMs, this, [this] { onHandshakeTimeout(); });
        m_socket->open(request);
    }

    void onConnected() {
        std::function<void()> opened;
        {
            std::lock_guard guard(m_shared->lock);
            if (m_shared->ended) {
                return;
            }
            m_shared->opened = true;
            // 101 is HTTP's Switching Protocols, the status of an accepted upgrade.
            m_shared->responseStatus = 101;
            opened = std::exchange(m_shared->openHandler, nullptr);
        }
        // Called without the lock, so the handler may call send() or receive(), and before the
        // pump, so it runs ahead of the first write.
        if (opened) {
            opened();
        }
        pump();
    }

    void onMessage(SpeechSocket::Message message) {
        bool overflow = false;
        {
            std::lock_guard guard(m_shared->lock);
            if (m_shared->ended) {
                return;
            }
            const qint64 size = message.size();
            // Bounds the total of unread messages, where the socket's own limit bounds a single
            // one. A total equal to the limit still fits. The message that exceeds it is dropped,
            // but those already queued can still be received.
            if (m_shared->inboundBytes + size > SpeechSocket::maxWaitingIncomingBytes) {
                overflow = true;
                m_shared->ended =
                    SpeechSocketError(SpeechSocketError::BadServerResponse, u"too many unread messages"_s);
                m_shared->closeCode = int(QWebSocketProtocol::CloseCodeTooMuchData);
            } else {
                m_shared->inboundBytes += size;
                m_shared->inbound.push_back(std::move(message));
            }
        }
        if (overflow) {
            m_socket->close(QWebSocketProtocol::CloseCodeTooMuchData);
        }
        pump();
    }

    // If the server closes an open connection with code 1000 and nothing ended it earlier,
    // closeCode becomes 1000 and the error is NetworkConnectionLost, "closed with code 1000". A
    // code or reason already stored, by cancel() for example, is kept.
    void onDisconnected() {
        {
            std::lock_guard guard(m_shared->lock);
            if (m_shared->closeCode == 0 && m_shared->opened) {
                m_shared->closeCode = m_sawClose ? int(m_socket->closeCode()) : 1006;
            }
            if (!m_shared->ended) {
                QString description = m_sawClose ? u"closed with code %1"_s.arg(m_shared->closeCode.load())
                                                 : u"connection lost"_s;
                const qint64 code = m_shared->opened ? SpeechSocketError::NetworkConnectionLost
                                                     : SpeechSocketError::CannotConnectToHost;
                m_shared->ended = SpeechSocketError(code, description);
            }
        }
        pump();
    }

    void onError() {
        {
            std::lock_guard guard(m_shared->lock);
            if (m_shared->ended) {
                return;
            }
            // The peer ended the connection: a close frame may still wait unread, so the disconnect that
            // follows decides the close code.
            if (m_shared->opened && m_socket->error() == QAbstractSocket::RemoteHostClosedError) {
                return;
            }
            const QString description = m_socket->errorString();
            if (!m_shared->opened) {
                // A refused upgrade leaves its status here, such as 401; other failures before
                // opening leave it absent.
                m_shared->responseStatus = refusedStatus(description);
                m_shared->ended = SpeechSocketError(SpeechSocketError::CannotConnectToHost, description);
            } else {
                if (m_shared->closeCode == 0) {
                    m_shared->closeCode = 1006;
                }
                m_shared->ended = SpeechSocketError(SpeechSocketError::NetworkConnectionLost, description);
            }
        }
        // Done after the lock is released, since abort() can emit disconnected at once and
        // onDisconnected() takes the lock.
        m_socket->abort();
        pump();
    }

    // The timer is not stopped when the handshake succeeds, so it also fires on open or ended
    // sockets and must then do nothing.
    void onHandshakeTimeout() {
        {
            std::lock_guard guard(m_shared->lock);
            if (m_shared->opened || m_shared->ended) {
                return;
            }
            m_shared->ended = SpeechSocketError(SpeechSocketError::TimedOut, u"handshake timed out"_s);
        }
        if (m_socket) {
            m_socket->abort();
        }
        pump();
    }

    // Moves messages and outcomes along: starts the handshake, writes what waits, pairs received messages
    // with armed receives, and fails what can no longer succeed. Completions run after the lock is released.
    void pump() {
        std::vector<std::function<void()>> completions;
        bool startNow = false;
        std::optional<std::pair<int, QString>> closeNow;
        {
            std::lock_guard guard(m_shared->lock);
            // Cleared before the state is read: a change made after this point posts a new pump
            // instead of relying on one that may have passed it by.
            m_shared->pumpPosted = false;
            if (m_shared->cancelRequest) {
                closeNow = std::exchange(m_shared->cancelRequest, std::nullopt);
            }
            // A socket cancelled before it started has `ended` set, so it never connects.
            if (m_shared->resumed && !m_shared->started && !m_shared->ended) {
                m_shared->started = true;
                startNow = true;
            }
        }
        if (closeNow && m_socket) {
            // 1006 names a connection that ended without a close frame and is never sent: it aborts.
            if (m_socket->state() == QAbstractSocket::ConnectedState && closeNow->first != 1006) {
                m_socket->close(QWebSocketProtocol::CloseCode(closeNow->first), closeNow->second);
            } else {
                m_socket->abort();
            }
        }
        if (startNow) {
            start();
        }

        std::unique_lock guard(m_shared->lock);
        // While the connection closes (a close frame came), messages wait: they fail with the socket's end,
        // once its close code is known, rather than as a write error that hides it.
        if (m_shared->opened && !m_shared->ended && m_socket->state() == QAbstractSocket::ConnectedState) {
            while (!m_shared->outgoing.empty()) {
                auto [message, done] = std::move(m_shared->outgoing.front());
                m_shared->outgoing.pop_front();
                // Released for the write because the socket may emit an error from inside it. The
                // queue is tested again on each pass, so messages added meanwhile go out in the
                // same loop.
                guard.unlock();
                const qint64 written = message.isText() ? m_socket->sendTextMessage(message.text)
                                                        : m_socket->sendBinaryMessage(message.data);
                guard.lock();
                std::optional<SpeechSocketError> error;
                if (written != message.size()) {
                    error =
                        SpeechSocketError(SpeechSocketError::NetworkConnectionLost, u"message not sent"_s);
                }
                if (done) {
                    completions.push_back([done = std::move(done), error] { done(error); });
                }
            }
        }
        // Runs even after the end, so messages that arrived in time are still delivered. With two
        // messages, three receives and an ended socket, two receives get messages and the third
        // gets the error.
        while (!m_shared->inbound.empty() && !m_shared->receivers.empty()) {
            SpeechSocket::Message message = std::move(m_shared->inbound.front());
            m_shared->inbound.pop_front();
            m_shared->inboundBytes -= message.size();
            auto done = std::move(m_shared->receivers.front());
            m_shared->receivers.pop_front();
            completions.push_back([done = std::move(done), message = std::move(message)] { done(message); });
        }
        if (m_shared->ended) {
            const SpeechSocketError error = *m_shared->ended;
            for (auto& [message, done] : m_shared->outgoing) {
                if (done) {
                    completions.push_back([done = std::move(done), error] { done(error); });
                }
            }
            m_shared->outgoing.clear();
            if (m_shared->inbound.empty()) {
                for (auto& done : m_shared->receivers) {
                    completions.push_back([done = std::move(done), error] { done(error); });
                }
                m_shared->receivers.clear();
            }
        }
        guard.unlock();
        for (const auto& completion : completions) {
            completion();
        }
    }

    SpeechSocket::Request m_request;
    std::shared_ptr<Shared> m_shared;
    QWebSocket* m_socket = nullptr; // child of this object
    bool m_sawClose = false;
};

class WebSocketSpeechSocket final : public SpeechSocket {
public:
    explicit WebSocketSpeechSocket(Request request)
        : m_shared(std::make_shared<Shared>())
        , m_core(new Core(std::move(request), m_shared)) {}

    ~WebSocketSpeechSocket() override {
        // The core belongs to its thread: it is deleted there, which aborts the connection.
        runOn(m_core, [core = m_core] { delete core; });
    }

    void send(Message message, SendCompletion done) override {
        {
            std::lock_guard guard(m_shared->lock);
            m_shared->outgoing.emplace_back(std::move(message), std::move(done));
        }
        m_core->schedulePump();
    }

    void receive(ReceiveCompletion done) override {
        {
            std::lock_guard guard(m_shared->lock);
            m_shared->receivers.push_back(std::move(done));
        }
        m_core->schedulePump();
    }

    // The code and the end are visible to callers at once, before the socket's thread acts. On a
    // socket that has already ended, no close is requested and an existing close code stays.
    void cancel(int code, const QString& reason) override {
        {
            std::lock_guard guard(m_shared->lock);
            if (m_shared->closeCode == 0) {
                m_shared->closeCode = code;
            }
            if (!m_shared->ended) {
                m_shared->ended = SpeechSocketError(SpeechSocketError::Cancelled, u"cancelled"_s);
                m_shared->cancelRequest = std::pair(code, reason);
            }
        }
        m_core->schedulePump();
    }

    void resume() override {
        {
            std::lock_guard guard(m_shared->lock);
            m_shared->resumed = true;
        }
        m_core->schedulePump();
    }

    int closeCode() const override { return m_shared->closeCode.load(); }

    std::optional<int> responseStatus() const override {
        std::lock_guard guard(m_shared->lock);
        return m_shared->responseStatus;
    }

    // Must be set before the connection opens: onConnected() takes the handler out once and
    // nothing calls a later one.
    void setOpenHandler(std::function<void()> opened) override {
        std::lock_guard guard(m_shared->lock);
        m_shared->openHandler = std::move(opened);
    }

    quint64 serial() const override { return m_serial; }

    void ping() override { m_core->sendPing(); }

    bool hasEnded() const override {
        std::lock_guard guard(m_shared->lock);
        return m_shared->ended.has_value();
    }

private:
    std::shared_ptr<Shared> m_shared;
    Core* m_core;
    quint64 m_serial = nextSerial.fetch_add(1);
};

} // namespace

// Core is a QObject created here, so it belongs to the calling thread, whose event loop must run
// for the socket's signals and timer to arrive.
std::shared_ptr<SpeechSocket> SpeechSocket::create(Request request) {
    return std::make_shared<WebSocketSpeechSocket>(std::move(request));
}

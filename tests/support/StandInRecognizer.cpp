/*
 * Runs a scripted speech recognition server over a loopback WebSocket and records what each client
 * did. A plain TCP listener accepts a connection, picks its script and reads the upgrade request,
 * then hands the socket to a WebSocket server; from there the first text message must be the
 * configuration, and audio after it drives the script. Script times are measured in received
 * audio, not in wall-clock time, so results come at the same point however fast a client sends.
 * Sockets and protocol state stay on one queue thread, while scripts, keys, models and records are
 * shared with the test thread under a mutex. Scripts should be set before the client connects,
 * because a connection takes its script when it is accepted.
 */
#include "support/StandInRecognizer.h"

#include "base/SerialQueue.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMap>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtEndian>
#include <cmath>
#include <mutex>
#include <set>

using namespace Qt::Literals::StringLiterals;

// ---- values

StandInRecognizer::Token StandInRecognizer::Token::final(QString text, int startMs, int endMs,
                                                         QString language) {
    return Token{std::move(text), true, startMs, endMs, std::move(language)};
}

StandInRecognizer::Token StandInRecognizer::Token::interim(QString text, int startMs, int endMs,
                                                           QString language) {
    return Token{std::move(text), false, startMs, endMs, std::move(language)};
}

// The times are tested for being set, not for being nonzero, so a token that starts at 0 ms still
// carries "start_ms": 0. An empty language leaves the member out altogether.
QJsonObject StandInRecognizer::Token::json() const {
    QJsonObject token{{u"text"_s, text}, {u"is_final"_s, isFinal}};
    if (startMs) {
        token.insert(u"start_ms"_s, *startMs);
    }
    if (endMs) {
        token.insert(u"end_ms"_s, *endMs);
    }
    if (!language.isEmpty()) {
        token.insert(u"language"_s, language);
    }
    token.insert(u"confidence"_s, 0.98);
    return token;
}

// Results are kept in call order and runDue() walks them in that order without sorting. A result
// added after a later one therefore waits for it: with at(500) then at(200), nothing is sent
// before 500 ms of audio.
StandInRecognizer::Script& StandInRecognizer::Script::at(int audioMs, QList<Token> tokens) {
    results.append({audioMs, std::move(tokens), std::nullopt});
    return *this;
}

// The text goes out exactly as given, so it need not be JSON. It leaves the connection's interim
// tokens as they were, unlike a result from at(), which replaces them.
StandInRecognizer::Script& StandInRecognizer::Script::rawAt(int audioMs, QString text) {
    results.append({audioMs, {}, std::move(text)});
    return *this;
}

// The bytes answer the upgrade request in place of any HTTP reply, and the connection is then
// closed. They win over refuse() when a script has both; empty bytes count as no garbage.
StandInRecognizer::Script& StandInRecognizer::Script::answerGarbage(QByteArray bytes) {
    garbage = std::move(bytes);
    return *this;
}

// The code and message go into a JSON error message, while closeCode is the WebSocket close code
// sent right after it. Unlike results, events may be added in any order, since runDue() looks for
// the earliest one due.
StandInRecognizer::Script& StandInRecognizer::Script::errorAt(int audioMs, int code, QString message,
                                                              int closeCode) {
    events.append({Event::Kind::Error, audioMs, code, std::move(message), closeCode, {}});
    return *this;
}

StandInRecognizer::Script& StandInRecognizer::Script::closeAt(int audioMs, int closeCode, QString reason) {
    events.append({Event::Kind::Close, audioMs, 0, {}, closeCode, std::move(reason)});
    return *this;
}

// Ends the connection without a WebSocket close handshake, so the client sees the transport vanish
// and gets no close code from the server.
StandInRecognizer::Script& StandInRecognizer::Script::dropAt(int audioMs) {
    events.append({Event::Kind::Drop, audioMs, 0, {}, 0, {}});
    return *this;
}

// The status is answered to the upgrade request, so the client never gets a WebSocket. A status of
// 0 means no refusal.
StandInRecognizer::Script& StandInRecognizer::Script::refuse(int httpStatus) {
    refuseStatus = httpStatus;
    return *this;
}

StandInRecognizer::Script& StandInRecognizer::Script::delayHandshake(int ms) {
    handshakeDelayMs = ms;
    return *this;
}

// Delays messages, closes and drops once the WebSocket is up; the upgrade itself is governed by
// delayHandshake(). The records of a connection change when a step is queued, so a message can be
// listed as sent before the client has it.
StandInRecognizer::Script& StandInRecognizer::Script::delayReplies(int ms) {
    replyDelayMs = ms;
    return *this;
}

// The request is still counted in finalizeCount. The interim tokens stay pending, so a later end
// of audio can still make them final.
StandInRecognizer::Script& StandInRecognizer::Script::ignoreFinalize() {
    answerFinalize = false;
    return *this;
}

// The end is still recorded and the connection still stops reacting to input, but it stays open
// with no "finished" message until the client closes it.
StandInRecognizer::Script& StandInRecognizer::Script::ignoreEndOfAudio() {
    answerEndOfAudio = false;
    return *this;
}

// HTTP header names ignore case, so "authorization" finds "Authorization". With repeated headers
// the first one wins, and a missing one gives an empty array.
QByteArray StandInRecognizer::Connection::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

// Builds constant 16-bit mono audio at 16 samples per millisecond, which is 16 kHz: pcm(100) holds
// 1600 samples in 3200 bytes. A negative length gives an empty array. Samples are written as
// little-endian whatever the host's byte order, to match the s16le format the configuration asks
// for.
QByteArray StandInRecognizer::pcm(int ms, qint16 value) {
    const qsizetype samples = qsizetype(std::max(ms, 0)) * 16;
    QByteArray bytes(samples * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < samples; ++i) {
        qToLittleEndian<qint16>(value, bytes.data() + 2 * i);
    }
    return bytes;
}

// ---- the server

namespace {

constexpr qsizetype maxHandshakeBytes = 16 * 1024;

// Only the words in the status line depend on this; a status not listed keeps its number and gets
// a generic phrase.
QString handshakeRefusalReason(int status) {
    switch (status) {
    case 400:
        return u"Bad Request"_s;
    case 401:
        return u"Unauthorized"_s;
    case 402:
        return u"Payment Required"_s;
    case 403:
        return u"Forbidden"_s;
    case 404:
        return u"Not Found"_s;
    case 429:
        return u"Too Many Requests"_s;
    case 500:
        return u"Internal Server Error"_s;
    case 503:
        return u"Service Unavailable"_s;
    default:
        return u"Refused"_s;
    }
}

// JSON has a single number type, so 16000.0 passes while 16000.5 and the string "16000" do not.
// The 1e15 bound keeps values in the range where a double still holds every integer exactly.
bool isInteger(const QJsonValue& value) {
    if (!value.isDouble()) {
        return false;
    }
    const double number = value.toDouble();
    return std::isfinite(number) && number == std::floor(number) && std::abs(number) < 1e15;
}

bool isTextList(const QJsonValue& value) {
    if (!value.isArray()) {
        return false;
    }
    const QJsonArray list = value.toArray();
    return std::all_of(list.begin(), list.end(), [](const QJsonValue& item) { return item.isString(); });
}

// Each item must be an object with exactly these two string members, so an extra member fails the
// whole list. An empty list passes.
bool isPairList(const QJsonValue& value, const QString& first, const QString& second) {
    if (!value.isArray()) {
        return false;
    }
    for (const QJsonValue& item : value.toArray()) {
        const QJsonObject pair = item.toObject();
        if (!item.isObject() || pair.size() != 2 || !pair.value(first).isString() ||
            !pair.value(second).isString()) {
            return false;
        }
    }
    return true;
}

// The configuration rules; empty when the configuration is acceptable, else why not.
QString configProblem(const QJsonObject& config, const QStringList& models) {
    static const std::set<QString> known{
        u"api_key"_s,
        u"model"_s,
        u"audio_format"_s,
        u"sample_rate"_s,
        u"num_channels"_s,
        u"language_hints"_s,
        u"language_hints_strict"_s,
        u"enable_language_identification"_s,
        u"enable_speaker_diarization"_s,
        u"enable_endpoint_detection"_s,
        u"context"_s,
        u"client_reference_id"_s,
    };
    // Unknown fields are looked for first, so a misspelled name is reported as such and not as the
    // absence of the field it was meant to be.
    for (auto it = config.begin(); it != config.end(); ++it) {
        if (!known.count(it.key())) {
            return u"Unknown field: "_s + it.key();
        }
    }
    // Model, format, rate and channel count are required without a separate check: a missing
    // member reads as an undefined value, which fails the type test. The fields further down are
    // optional and are tested only when present.
    const QJsonValue model = config.value(u"model"_s);
    if (!model.isString() || !models.contains(model.toString())) {
        return u"Invalid model"_s;
    }
    const QJsonValue format = config.value(u"audio_format"_s);
    if (!format.isString() || (format.toString() != u"s16le"_s && format.toString() != u"pcm_s16le"_s)) {
        return u"Invalid audio_format"_s;
    }
    const QJsonValue rate = config.value(u"sample_rate"_s);
    if (!isInteger(rate) || rate.toDouble() < 8000 || rate.toDouble() > 48000) {
        return u"Invalid sample_rate"_s;
    }
    const QJsonValue channels = config.value(u"num_channels"_s);
    if (!isInteger(channels) || channels.toDouble() < 1 || channels.toDouble() > 2) {
        return u"Invalid num_channels"_s;
    }
    if (config.contains(u"language_hints"_s) && !isTextList(config.value(u"language_hints"_s))) {
        return u"Invalid language_hints"_s;
    }
    for (const QString& flag : {u"language_hints_strict"_s, u"enable_language_identification"_s,
                                u"enable_speaker_diarization"_s, u"enable_endpoint_detection"_s}) {
        if (config.contains(flag) && !config.value(flag).isBool()) {
            return u"Invalid "_s + flag;
        }
    }
    if (config.contains(u"client_reference_id"_s) && !config.value(u"client_reference_id"_s).isString()) {
        return u"Invalid client_reference_id"_s;
    }
    // The key may be left out, since configure() can take it from the Authorization header
    // instead, but a key that is present must not be empty.
    if (config.contains(u"api_key"_s) &&
        (!config.value(u"api_key"_s).isString() || config.value(u"api_key"_s).toString().isEmpty())) {
        return u"Invalid api_key"_s;
    }
    if (config.contains(u"context"_s)) {
        const QJsonValue context = config.value(u"context"_s);
        if (!context.isObject()) {
            return u"Invalid context"_s;
        }
        const QJsonObject members = context.toObject();
        for (auto it = members.begin(); it != members.end(); ++it) {
            const QString& key = it.key();
            // A member must match both a known name and the type that goes with it, so an unknown
            // name and a known name with the wrong type give the same message.
            const bool fits =
                (key == u"text"_s && it.value().isString()) ||
                (key == u"terms"_s && isTextList(it.value())) ||
                (key == u"general"_s && isPairList(it.value(), u"key"_s, u"value"_s)) ||
                (key == u"translation_terms"_s && isPairList(it.value(), u"source"_s, u"target"_s));
            if (!fits) {
                return u"Invalid context field: "_s + key;
            }
        }
    }
    return {};
}

} // namespace

struct StandInRecognizer::Server {
    // A connection only moves forward through these. Ended still lets the server send its last
    // result but ignores input; Closing blocks every further message, and is set as soon as a
    // close or drop is queued, even if a reply delay holds it back.
    enum class Phase { Configuring, Streaming, Ended, Closing };

    // One connection, on the queue thread.
    struct Live {
        int number = 0;
        Script script;
        // Both sockets are watched rather than owned, so the pointers turn null when Qt deletes
        // the object. Handlers rely on that to notice a connection that has gone away while a
        // timer was pending.
        QPointer<QTcpSocket> tcp;
        QPointer<QWebSocket> socket;
        quint16 peerPort = 0;
        Phase phase = Phase::Configuring;
        qsizetype nextResult = 0;
        // One flag per script event, at the same index. Events can run out of list order, so a
        // single position as in nextResult would not do.
        QList<bool> eventsDone;
        QList<Token> interim; // the interim tokens of the last result, sent again until made final
        qint64 audioBytes = 0;
        // The default fits 16 kHz mono 16-bit audio; configure() replaces it with the rate the
        // client declares.
        qint64 bytesPerMs = 32;
    };

    SerialQueue queue{u"test.stand-in-recognizer"_s};
    QTcpServer* listener = nullptr;       // queue thread
    QWebSocketServer* upgrader = nullptr; // queue thread
    quint16 port = 0;
    // Entries stay here after their connection ends and are cleared only on destruction, so a
    // lookup can meet finished connections.
    QMap<int, std::shared_ptr<Live>> live; // queue thread

    mutable std::mutex mutex; // guards the members below
    QList<Script> scripts{Script()};
    // Equals the number of connections recorded when the scripts were last set, so that the next
    // connection starts at the first new script.
    qsizetype scriptsFrom = 0; // connections accepted before the scripts were set
    QStringList acceptedKeys;
    QStringList models{u"stt-rt-v5"_s};
    // Connection number n sits at index n - 1. Entries are only appended, never removed, which is
    // what keeps the numbers valid as indexes.
    QList<Connection> recorded;

    Server() {
        // Qt sockets belong to the thread that creates them, so the servers are made on the queue,
        // where their signals are then handled. Port 0 lets the system pick a free port, which is
        // read back and does not change afterwards.
        queue.sync([this] {
            listener = new QTcpServer;
            listener->listen(QHostAddress::LocalHost, 0);
            port = listener->serverPort();
            upgrader = new QWebSocketServer(u"stand-in recognizer"_s, QWebSocketServer::NonSecureMode);
            QObject::connect(listener, &QTcpServer::newConnection, listener, [this] { acceptPending(); });
            QObject::connect(upgrader, &QWebSocketServer::newConnection, upgrader,
                             [this] { adoptUpgraded(); });
        });
    }

    ~Server() {
        // Sockets are deleted on the thread they live on. Signals are disconnected before the
        // abort so that no handler runs on a connection being torn down, and the WebSocket goes
        // first: if the TCP socket is deleted along with it, the pointer below is already null.
        queue.sync([this] {
            for (const auto& connection : live) {
                if (connection->socket) {
                    connection->socket->disconnect();
                    connection->socket->abort();
                    delete connection->socket;
                }
                if (connection->tcp) {
                    connection->tcp->disconnect();
                    connection->tcp->abort();
                    delete connection->tcp;
                }
            }
            live.clear();
            delete upgrader;
            delete listener;
        });
    }

    template <typename F>
    void record(int number, F&& change) {
        // The mutex is not recursive, so the change passed in must not call record() or anything
        // else that locks it.
        std::lock_guard guard(mutex);
        change(recorded[number - 1]);
    }

    void acceptPending() {
        while (QTcpSocket* tcp = listener->nextPendingConnection()) {
            // A pending socket is a child of the listener. Detaching it leaves its deletion to
            // whoever takes it over, or to the destructor.
            tcp->setParent(nullptr);
            auto connection = std::make_shared<Live>();
            connection->tcp = tcp;
            connection->peerPort = tcp->peerPort();
            {
                std::lock_guard guard(mutex);
                // The number and the script are taken under one lock, so setScripts() cannot slip
                // in between. The last script repeats once the list is used up: with two scripts
                // set after three connections, connection 4 gets index 0, connection 5 index 1,
                // and connection 6 index 1 again.
                connection->number = int(recorded.size()) + 1;
                connection->script =
                    scripts[std::min<qsizetype>(connection->number - 1 - scriptsFrom, scripts.size() - 1)];
                Connection made;
                made.number = connection->number;
                recorded.append(made);
            }
            connection->eventsDone = QList<bool>(connection->script.events.size(), false);
            live.insert(connection->number, connection);
            QObject::connect(tcp, &QTcpSocket::readyRead, tcp,
                             [this, connection] { readHandshake(connection); });
            // Covers connections that end before the upgrade, refused ones included. Once there is
            // a WebSocket, its own disconnected handler records the close.
            QObject::connect(tcp, &QTcpSocket::disconnected, tcp, [this, connection] {
                if (!connection->socket) {
                    record(connection->number, [](Connection& c) { c.closed = true; });
                }
            });
        }
    }

    // Reads the upgrade request without consuming it, so the WebSocket server can take it over afterwards.
    void readHandshake(const std::shared_ptr<Live>& connection) {
        QTcpSocket* tcp = connection->tcp;
        if (!tcp || connection->socket) {
            return;
        }
        // One byte more than the limit is requested so that a head that is too long can be told
        // from one that just fits. An incomplete head stays in the buffer, and the next readyRead
        // looks at it again from the start.
        const QByteArray head = tcp->peek(maxHandshakeBytes + 1);
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (head.size() > maxHandshakeBytes) {
                tcp->abort();
            }
            return;
        }
        // The request must be handled once only. Without this, bytes arriving during a handshake
        // delay would start a second answer.
        tcp->disconnect(tcp, &QTcpSocket::readyRead, nullptr, nullptr);
        const QList<QByteArray> lines = head.left(end).split('\n');
        // Lines still end in a carriage return, which trimming removes. For "GET /path HTTP/1.1"
        // the path is the second word; value() gives an empty one when the line is too short.
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        QList<std::pair<QByteArray, QByteArray>> headers;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0) {
                headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
            }
        }
        record(connection->number, [&](Connection& c) {
            c.path = QString::fromUtf8(requestLine.value(1));
            c.headers = headers;
        });
        // May run after a delay, so the socket is looked up again rather than captured. Garbage
        // and refusals wait for the same delay as a normal upgrade.
        const auto proceed = [this, connection] {
            QTcpSocket* tcp = connection->tcp;
            if (!tcp) {
                return;
            }
            if (!connection->script.garbage.isEmpty()) {
                tcp->write(connection->script.garbage);
                tcp->disconnectFromHost();
                return;
            }
            if (const int status = connection->script.refuseStatus) {
                record(connection->number, [&](Connection& c) { c.refusedStatus = status; });
                const QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + ' ' +
                                          handshakeRefusalReason(status).toUtf8() +
                                          "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                          "Connection: close\r\n\r\n{}";
                tcp->write(answer);
                tcp->disconnectFromHost();
                return;
            }
            upgrader->handleConnection(tcp); // the WebSocket server owns it from here
        };
        if (connection->script.handshakeDelayMs > 0) {
            QTimer::singleShot(connection->script.handshakeDelayMs, tcp, proceed);
        } else {
            proceed();
        }
    }

    void adoptUpgraded() {
        while (QWebSocket* socket = upgrader->nextPendingConnection()) {
            std::shared_ptr<Live> connection;
            // The upgraded socket is matched to its TCP connection by client port, which is enough
            // as every client is on loopback. The loop goes on after a match on purpose of order:
            // the map runs by ascending number, so if a port was reused, the newest connection
            // wins over a finished one.
            for (const auto& candidate : live) {
                if (!candidate->socket && candidate->peerPort == socket->peerPort()) {
                    connection = candidate;
                }
            }
            if (!connection) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            connection->socket = socket;
            socket->setMaxAllowedIncomingMessageSize(8 * 1024 * 1024);
            record(connection->number, [](Connection& c) { c.upgraded = true; });
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                             [this, connection](const QString& text) { onText(connection, text); });
            QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                             [this, connection](const QByteArray& data) { onBinary(connection, data); });
            QObject::connect(socket, &QWebSocket::disconnected, socket, [this, connection] {
                QWebSocket* socket = connection->socket;
                // The phase is already Closing if the server began the close or drop, so a close
                // code is recorded as the client's only when the client ended the connection
                // first.
                const bool clientClosed = connection->phase != Phase::Closing;
                const int code = int(socket->closeCode());
                connection->phase = Phase::Closing;
                record(connection->number, [&](Connection& c) {
                    c.closed = true;
                    if (clientClosed && !c.dropped) {
                        c.clientCloseCode = code;
                    }
                });
                // Deletion is deferred because the socket is still emitting the signal that called
                // this handler.
                socket->deleteLater();
            });
        }
    }

    // ---- the protocol

    void onText(const std::shared_ptr<Live>& connection, const QString& text) {
        record(connection->number, [&](Connection& c) { c.frames.append(Frame{true, text, 0}); });
        switch (connection->phase) {
        case Phase::Configuring:
            configure(connection, text);
            return;
        case Phase::Streaming:
            break;
        case Phase::Ended:
        case Phase::Closing:
            return;
        }
        // An empty frame, text or binary, marks the end of the audio. This comes before the JSON
        // parsing, which would otherwise reject the empty text as an invalid control message.
        if (text.isEmpty()) {
            endOfAudio(connection);
            return;
        }
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        const QString type = document.object().value(u"type"_s).toString();
        if (error.error != QJsonParseError::NoError || !document.isObject() ||
            (type != u"finalize"_s && type != u"keepalive"_s)) {
            refuseStream(connection, 400, u"Invalid control message"_s);
            return;
        }
        if (type == u"keepalive"_s) {
            record(connection->number, [](Connection& c) { ++c.keepaliveCount; });
            return;
        }
        record(connection->number, [](Connection& c) { ++c.finalizeCount; });
        if (connection->script.answerFinalize) {
            // Pending interim tokens are repeated as final ones, followed by the "<fin>" marker
            // that tells the client its request is complete. With nothing pending, the marker is
            // sent alone.
            QJsonArray tokens = takeInterimAsFinal(connection);
            tokens.append(Token::final(u"<fin>"_s, 0, 0).json());
            QJsonObject message{{u"tokens"_s, tokens}};
            sendResult(connection, std::move(message));
        }
    }

    void onBinary(const std::shared_ptr<Live>& connection, const QByteArray& data) {
        record(connection->number, [&](Connection& c) { c.frames.append(Frame{false, {}, data.size()}); });
        switch (connection->phase) {
        case Phase::Configuring:
            refuseStream(connection, 400, u"The first message must be the configuration"_s);
            return;
        case Phase::Streaming:
            break;
        case Phase::Ended:
        case Phase::Closing:
            return;
        }
        if (data.isEmpty()) {
            endOfAudio(connection);
            return;
        }
        // The byte count has to be updated before runDue(), which derives the audio time from it.
        connection->audioBytes += data.size();
        record(connection->number, [&](Connection& c) { c.audio.append(data); });
        runDue(connection);
    }

    void configure(const std::shared_ptr<Live>& connection, const QString& text) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            refuseStream(connection, 400, u"The configuration is not a JSON object"_s);
            return;
        }
        const QJsonObject config = document.object();
        QStringList models;
        QStringList keys;
        {
            std::lock_guard guard(mutex);
            models = this->models;
            keys = acceptedKeys;
        }
        if (const QString problem = configProblem(config, models); !problem.isEmpty()) {
            refuseStream(connection, 400, problem);
            return;
        }
        // A key in the configuration wins over the "Bearer " header, whose prefix is 7 characters
        // long. The key and text are recorded before the key is checked, so a test can see them
        // for a rejected connection too; the parsed config is recorded only on acceptance.
        QString key = config.value(u"api_key"_s).toString();
        QByteArray authorization;
        {
            std::lock_guard guard(mutex);
            authorization = recorded[connection->number - 1].header("Authorization");
        }
        if (key.isEmpty() && authorization.startsWith("Bearer ")) {
            key = QString::fromUtf8(authorization.mid(7));
        }
        record(connection->number, [&](Connection& c) {
            c.configText = text;
            c.key = key;
        });
        if (key.isEmpty()) {
            refuseStream(connection, 401, u"Missing API key"_s);
            return;
        }
        if (!keys.isEmpty() && !keys.contains(key)) {
            refuseStream(connection, 401, u"Invalid API key"_s);
            return;
        }
        record(connection->number, [&](Connection& c) { c.config = config; });
        // Two bytes per sample: 16000 Hz with one channel gives 32 bytes per millisecond. The
        // division truncates, so 44100 Hz mono counts as 88 rather than 88.2.
        connection->bytesPerMs = qint64(config.value(u"sample_rate"_s).toDouble()) *
                                 qint64(config.value(u"num_channels"_s).toDouble()) * 2 / 1000;
        connection->phase = Phase::Streaming;
        // Results and events scripted at 0 ms are due now, before any audio arrives.
        runDue(connection);
    }

    // Sends the results and runs the events whose audio time has come, in order of that time.
    void runDue(const std::shared_ptr<Live>& connection) {
        const qint64 audioMs = connection->audioBytes / std::max<qint64>(connection->bytesPerMs, 1);
        const Script& script = connection->script;
        // Each round takes the earliest thing due, and a result goes before an event at the same
        // time. With results at 100 and 200 ms and a close at 150 ms, a single frame of 6400 bytes
        // at 32 bytes per ms makes all three due: the first result is sent, the close ends the
        // streaming phase, and the second result is never sent.
        while (connection->phase == Phase::Streaming) {
            const bool resultDue = connection->nextResult < script.results.size() &&
                                   script.results[connection->nextResult].atAudioMs <= audioMs;
            qsizetype event = -1;
            for (qsizetype i = 0; i < script.events.size(); ++i) {
                if (!connection->eventsDone[i] && script.events[i].atAudioMs <= audioMs &&
                    (event < 0 || script.events[i].atAudioMs < script.events[event].atAudioMs)) {
                    event = i;
                }
            }
            if (resultDue && (event < 0 || script.results[connection->nextResult].atAudioMs <=
                                               script.events[event].atAudioMs)) {
                const Script::Result& result = script.results[connection->nextResult++];
                if (result.raw) {
                    sendRaw(connection, *result.raw);
                    continue;
                }
                QJsonArray tokens;
                // Each result replaces the interim tokens of the one before it, so only the latest
                // ones are left to be made final.
                connection->interim.clear();
                for (const Token& token : result.tokens) {
                    tokens.append(token.json());
                    if (!token.isFinal) {
                        connection->interim.append(token);
                    }
                }
                sendResult(connection, QJsonObject{{u"tokens"_s, tokens}});
                continue;
            }
            if (event < 0) {
                return;
            }
            connection->eventsDone[event] = true;
            const Script::Event& what = script.events[event];
            switch (what.kind) {
            case Script::Event::Kind::Error:
                sendError(connection, what.errorCode, what.errorMessage, what.closeCode);
                break;
            case Script::Event::Kind::Close:
                closeLater(connection, what.closeCode, what.reason);
                break;
            case Script::Event::Kind::Drop:
                dropLater(connection);
                break;
            }
        }
    }

    QJsonArray takeInterimAsFinal(const std::shared_ptr<Live>& connection) {
        QJsonArray tokens;
        // Taking the list empties it, so the same tokens cannot be made final twice by a finalize
        // followed by the end of the audio.
        for (Token token : std::exchange(connection->interim, {})) {
            token.isFinal = true;
            tokens.append(token.json());
        }
        return tokens;
    }

    void endOfAudio(const std::shared_ptr<Live>& connection) {
        record(connection->number, [](Connection& c) { c.endOfAudio = true; });
        // Leaving the streaming phase stops runDue(), so results scripted beyond the audio
        // received are never sent.
        connection->phase = Phase::Ended;
        if (!connection->script.answerEndOfAudio) {
            return;
        }
        QJsonObject message{{u"tokens"_s, takeInterimAsFinal(connection)}, {u"finished"_s, true}};
        sendResult(connection, std::move(message));
        closeLater(connection, 1000, {});
    }

    void refuseStream(const std::shared_ptr<Live>& connection, int code, const QString& why) {
        record(connection->number, [&](Connection& c) { c.rejection = why; });
        sendError(connection, code, why, 1000);
    }

    void sendError(const std::shared_ptr<Live>& connection, int code, const QString& message, int closeCode) {
        send(
            connection,
            QJsonObject{{u"tokens"_s, QJsonArray()}, {u"error_code"_s, code}, {u"error_message"_s, message}});
        closeLater(connection, closeCode, {});
    }

    void sendResult(const std::shared_ptr<Live>& connection, QJsonObject message) {
        // Both times report all audio received so far, as if the server had no processing lag.
        const qint64 audioMs = connection->audioBytes / std::max<qint64>(connection->bytesPerMs, 1);
        message.insert(u"final_audio_proc_ms"_s, audioMs);
        message.insert(u"total_audio_proc_ms"_s, audioMs);
        send(connection, std::move(message));
    }

    // Every outgoing step goes through here, so a reply delay keeps messages and the close in order.
    void later(const std::shared_ptr<Live>& connection, std::function<void(QWebSocket*)> step) {
        QWebSocket* socket = connection->socket;
        if (!socket) {
            return;
        }
        const int delay = connection->script.replyDelayMs;
        if (delay <= 0) {
            step(socket);
            return;
        }
        // The socket is the timer's context object, so a step still pending when the socket is
        // deleted is dropped rather than run on a dead pointer.
        QTimer::singleShot(delay, Qt::PreciseTimer, socket,
                           [socket, step = std::move(step)] { step(socket); });
    }

    void send(const std::shared_ptr<Live>& connection, QJsonObject message) {
        if (connection->phase == Phase::Closing) {
            return;
        }
        record(connection->number, [&](Connection& c) { c.sent.append(message); });
        const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
        later(connection, [text](QWebSocket* socket) { socket->sendTextMessage(text); });
    }

    void sendRaw(const std::shared_ptr<Live>& connection, const QString& text) {
        if (connection->phase == Phase::Closing) {
            return;
        }
        record(connection->number, [&](Connection& c) {
            c.sent.append(QJsonObject{{u"raw"_s, text.left(200)}}); // recorded short
        });
        later(connection, [text](QWebSocket* socket) { socket->sendTextMessage(text); });
    }

    void closeLater(const std::shared_ptr<Live>& connection, int code, const QString& reason) {
        if (connection->phase == Phase::Closing) {
            return;
        }
        // The phase is set at once but the close itself may be delayed. Messages queued earlier
        // still go out, since the phase is checked when a message is queued and not when it is
        // sent.
        connection->phase = Phase::Closing;
        record(connection->number, [&](Connection& c) { c.closeSent = code; });
        later(connection, [code, reason](QWebSocket* socket) {
            socket->close(QWebSocketProtocol::CloseCode(code), reason);
        });
    }

    void dropLater(const std::shared_ptr<Live>& connection) {
        if (connection->phase == Phase::Closing) {
            return;
        }
        connection->phase = Phase::Closing;
        record(connection->number, [](Connection& c) { c.dropped = true; });
        later(connection, [](QWebSocket* socket) { socket->abort(); });
    }
};

StandInRecognizer::StandInRecognizer()
    : m_server(std::make_unique<Server>()) {}

// Defined here because the unique_ptr needs the complete Server type to delete it.
StandInRecognizer::~StandInRecognizer() = default;

quint16 StandInRecognizer::port() const {
    return m_server->port;
}

// The path is appended as it is, so it should begin with a slash.
QUrl StandInRecognizer::url(QAnyStringView path) const {
    return QUrl(u"ws://127.0.0.1:%1"_s.arg(port()) + path.toString());
}

void StandInRecognizer::setScript(Script script) {
    setScripts({std::move(script)});
}

// An empty list becomes one default script, since acceptPending() needs at least one to index.
// Connections already accepted keep the copy they took.
void StandInRecognizer::setScripts(QList<Script> scripts) {
    if (scripts.isEmpty()) {
        scripts.append(Script());
    }
    std::lock_guard guard(m_server->mutex);
    m_server->scripts = std::move(scripts);
    m_server->scriptsFrom = m_server->recorded.size();
}

// Read when a configuration arrives, so a change also reaches connections that are open but not
// yet configured. An empty list accepts any key that is not empty.
void StandInRecognizer::setAcceptedKeys(QStringList keys) {
    std::lock_guard guard(m_server->mutex);
    m_server->acceptedKeys = std::move(keys);
}

void StandInRecognizer::setModels(QStringList models) {
    std::lock_guard guard(m_server->mutex);
    m_server->models = std::move(models);
}

QList<StandInRecognizer::Connection> StandInRecognizer::connections() const {
    std::lock_guard guard(m_server->mutex);
    // Copies that share none of what the server keeps changing on its own thread (the list itself, the audio,
    // frames and messages it appends to): Qt tells whether data is still shared with a relaxed read that
    // orders nothing.
    QList<Connection> copies;
    copies.reserve(m_server->recorded.size());
    for (const Connection& connection : m_server->recorded) {
        Connection& copy = copies.emplace_back(connection);
        copy.audio = QByteArray(connection.audio.constData(), connection.audio.size());
        copy.frames = QList<Frame>(connection.frames.cbegin(), connection.frames.cend());
        copy.sent = QList<QJsonObject>(connection.sent.cbegin(), connection.sent.cend());
    }
    return copies;
}

int StandInRecognizer::connectionCount() const {
    std::lock_guard guard(m_server->mutex);
    return int(m_server->recorded.size());
}

// The condition runs with the mutex held, so it must not call connections() or another method that
// locks it, or it would deadlock. It is checked before the deadline, so a timeout of 0 still gives
// it one look.
bool StandInRecognizer::waitUntil(const std::function<bool(const QList<Connection>&)>& condition,
                                  int timeoutMs) const {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Looked at under the server's lock, so that every copy the condition takes is also dropped there: a
        // copy released outside it would race with the server's next in-place change (Qt's copy-on-write
        // reads the reference count without ordering).
        bool met = false;
        {
            std::lock_guard guard(m_server->mutex);
            met = condition(m_server->recorded);
        }
        if (met) {
            return true;
        }
        if (deadline.hasExpired()) {
            return false;
        }
        // Lets sockets and timers on the calling thread make progress, since a client under test
        // that lives there would otherwise stall while this loop waits.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

// Connections count from the moment TCP accepts them, so refused ones and those still in the
// handshake are included.
bool StandInRecognizer::waitForConnections(int count, int timeoutMs) const {
    return waitUntil([count](const QList<Connection>& all) { return all.size() >= count; }, timeoutMs);
}

// Numbers start at 1. The size test comes first so that waiting for a connection that has not
// arrived yet does not read past the list.
bool StandInRecognizer::waitForClosed(int number, int timeoutMs) const {
    return waitUntil(
        [number](const QList<Connection>& all) { return all.size() >= number && all[number - 1].closed; },
        timeoutMs);
}

/*
 * A small HTTP/1.1 server on a loopback port that answers from routes a test registers and records
 * what it was asked. Sockets, buffers and gates belong to the queue's thread; routes, the
 * fallback, recorded requests and counters are shared with the test under a mutex. A request
 * travels from readFrom() to serveNext(), which parses it, records it and picks a reply, then
 * through dispatch(), which may hold or delay it, to send(). After a normal answer send() calls
 * serveNext() again for whatever the client has already sent on that connection.
 */
#include "support/StandInBackend.h"

#include "base/SerialQueue.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QMap>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>

namespace {

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    // Keeps the status line well formed for a code not listed here.
    default:
        return "Status";
    }
}

// A route ending in "*" takes every path that begins with the text before it.
bool matches(const QString& route, const QString& path) {
    return route.endsWith(u'*') ? path.startsWith(QStringView(route).chopped(1)) : route == path;
}

// Routes, request paths and lookups all pass through here, so "/health" and "health" name the same
// path. Only one slash is taken off.
QString stripSlash(QAnyStringView view) {
    const QString path = view.toString();
    return path.startsWith(u'/') ? path.mid(1) : path;
}

struct Route {
    QByteArray method;
    QString path;
    StandInBackend::Handler handler;
};

// One request being read from a connection.
struct Connection {
    int number = 0;
    QByteArray buffer;
    bool busy = false; // a request is being answered; the next one waits in the buffer
};

} // namespace

// ---- Request and Reply

QByteArray StandInBackend::Request::header(const QByteArray& name) const {
    // The first field of that name wins. A missing header and an empty one both give an empty
    // value; hasHeader() tells them apart.
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

bool StandInBackend::Request::hasHeader(const QByteArray& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& field) {
        return field.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

QJsonObject StandInBackend::Request::json() const {
    // A body that is no JSON object gives an empty object, not an error.
    return QJsonDocument::fromJson(body).object();
}

StandInBackend::Reply StandInBackend::Reply::json(const QJsonObject& body, int status) {
    return raw(QJsonDocument(body).toJson(QJsonDocument::Compact), status, "application/json");
}

StandInBackend::Reply StandInBackend::Reply::json(const QJsonArray& body, int status) {
    return raw(QJsonDocument(body).toJson(QJsonDocument::Compact), status, "application/json");
}

StandInBackend::Reply StandInBackend::Reply::raw(QByteArray body, int status, QByteArray contentType) {
    Reply reply;
    reply.statusCode = status;
    reply.body = std::move(body);
    reply.headers.append({"Content-Type", std::move(contentType)});
    return reply;
}

StandInBackend::Reply StandInBackend::Reply::status(int status) {
    Reply reply;
    reply.statusCode = status;
    return reply;
}

StandInBackend::Reply StandInBackend::Reply::drop() {
    Reply reply;
    reply.kind = Kind::Drop;
    return reply;
}

StandInBackend::Reply StandInBackend::Reply::garbage(QByteArray bytes) {
    Reply reply;
    reply.kind = Kind::Garbage;
    reply.body = std::move(bytes);
    return reply;
}

StandInBackend::Reply StandInBackend::Reply::cutOff(QByteArray body) {
    Reply reply = raw(std::move(body), 200, "application/json");
    // The kind makes send() declare more bytes than it writes and then close the connection.
    reply.kind = Kind::CutOff;
    return reply;
}

StandInBackend::Reply StandInBackend::Reply::hang() {
    Reply reply;
    reply.kind = Kind::Hang;
    return reply;
}

StandInBackend::Reply StandInBackend::Reply::after(int ms) const {
    // Works on a copy, so one reply can serve as the base for several, and after(), heldUntil()
    // and withHeader() can be chained.
    Reply reply = *this;
    reply.delayMs = ms;
    return reply;
}

StandInBackend::Reply StandInBackend::Reply::heldUntil(const QString& gate) const {
    Reply reply = *this;
    reply.gate = gate;
    return reply;
}

StandInBackend::Reply StandInBackend::Reply::withHeader(const QByteArray& name,
                                                        const QByteArray& value) const {
    Reply reply = *this;
    reply.headers.append({name, value});
    return reply;
}

// ---- the server, living on its own thread

struct StandInBackend::Server {
    SerialQueue queue{QStringLiteral("test.stand-in-backend")};
    QTcpServer* listener = nullptr; // queue thread
    quint16 port = 0;

    // Queue thread only.
    QMap<QTcpSocket*, Connection> connections;
    // Replies waiting for each gate. The QPointer turns null when its socket is deleted, so a
    // client that left does no harm.
    QMap<QString, QList<std::pair<QPointer<QTcpSocket>, Reply>>> held;
    // A released gate stays open for the server's life: later replies naming it are not held.
    std::set<QString> openGates;

    mutable std::mutex mutex; // guards the members below
    QList<Route> routes;
    Reply fallback = Reply::json(QJsonObject{{QStringLiteral("error"), QStringLiteral("not_found")}}, 404);
    QList<Request> recorded;
    bool keepsBodies = true;
    int accepted = 0;
    int closed = 0;

    Server() {
        // The listener is created on the queue's thread because a Qt socket object must be used on
        // the thread it lives on, and its signals then arrive there too.
        queue.sync([this] {
            listener = new QTcpServer;
            // Port 0 lets the system pick a free port, so test programs running side by side do
            // not collide. `port` is written once, here, which is why it is read without the
            // mutex.
            listener->listen(QHostAddress::LocalHost, 0);
            port = listener->serverPort();
            QObject::connect(listener, &QTcpServer::newConnection, listener, [this] { acceptPending(); });
        });
    }

    ~Server() {
        queue.sync([this] {
            for (QTcpSocket* socket : connections.keys()) {
                // Signals are cut before abort(), which would otherwise emit disconnected and run
                // forget() on a socket that is deleted right below.
                socket->disconnect();
                socket->abort();
                delete socket;
            }
            connections.clear();
            held.clear();
            delete listener;
        });
    }

    void acceptPending() {
        while (QTcpSocket* socket = listener->nextPendingConnection()) {
            // A pending socket is a child of the listener. Without a parent its lifetime is
            // governed by `connections`: forget() or the destructor deletes it.
            socket->setParent(nullptr);
            int number;
            {
                std::lock_guard lock(mutex);
                // Connections are numbered from 1, and each request carries its number, so a test
                // can tell whether two requests shared a connection.
                number = ++accepted;
            }
            connections.insert(socket, Connection{number, {}, false});
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { readFrom(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] { forget(socket); });
        }
    }

    void forget(QTcpSocket* socket) {
        // Nothing removed means the socket was already forgotten; `closed` counts each connection
        // once.
        if (connections.remove(socket) == 0) {
            return;
        }
        {
            std::lock_guard lock(mutex);
            ++closed;
        }
        // Deleted later, since this runs inside a signal of the same socket.
        socket->deleteLater();
    }

    void readFrom(QTcpSocket* socket) {
        auto it = connections.find(socket);
        if (it == connections.end()) {
            return;
        }
        // TCP keeps no message borders: one read may bring half a request or several, so bytes
        // gather here until serveNext() finds a whole one.
        it->buffer += socket->readAll();
        serveNext(socket);
    }

    // Parses the next whole request in the connection's buffer, if any, and answers it.
    void serveNext(QTcpSocket* socket) {
        auto it = connections.find(socket);
        // While a request is being answered, the next stays in the buffer, which keeps answers in
        // request order on a connection.
        if (it == connections.end() || it->busy) {
            return;
        }
        const qsizetype headEnd = it->buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            return;
        }
        const QList<QByteArray> lines = it->buffer.left(headEnd).split('\n');
        Request request;
        request.connection = it->number;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        const QByteArray target = requestLine.value(1);
        const qsizetype question = target.indexOf('?');
        // "/v1/items?limit=5" gives the path "v1/items" and the query "limit=5". Neither is
        // percent-decoded.
        request.path = stripSlash(QString::fromLatin1(question < 0 ? target : target.left(question)));
        request.query = question < 0 ? QString() : QString::fromLatin1(target.mid(question + 1));
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) {
                continue;
            }
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                length = value.toLongLong();
            }
        }
        // The 4 is the blank line's "\r\n\r\n". With headEnd 80 and a length of 20, the request is
        // whole at 104 bytes. Without a Content-Length the body counts as empty.
        if (it->buffer.size() < headEnd + 4 + length) {
            return; // the body is still coming
        }
        request.body = it->buffer.mid(headEnd + 4, length);
        request.bodySize = request.body.size();
        it->buffer.remove(0, headEnd + 4 + length);
        it->busy = true;

        Handler handler;
        {
            std::lock_guard lock(mutex);
            // Recorded before the handler runs, so a test can see a request whose reply is still
            // held, delayed or hanging.
            recorded.append(request);
            if (!keepsBodies) {
                // Only the recorded copy loses its body; the handler still gets it, and bodySize
                // keeps the real size.
                recorded.last().body.clear();
            }
            // Searched from the newest, so a later on() for the same route replaces an earlier
            // one.
            for (auto route = routes.crbegin(); route != routes.crend(); ++route) {
                if (route->method == request.method && matches(route->path, request.path)) {
                    handler = route->handler;
                    break;
                }
            }
        }
        Reply reply;
        if (handler) {
            // Called on the queue's thread with the mutex released, so a handler may itself
            // register routes or read the recorded requests without a deadlock.
            reply = handler(request);
        } else {
            std::lock_guard lock(mutex);
            reply = fallback;
        }
        dispatch(socket, std::move(reply));
    }

    void dispatch(QTcpSocket* socket, Reply reply) {
        // The connection stays open and busy, so further requests on it are not answered either.
        if (reply.kind == Reply::Kind::Hang) {
            return;
        }
        if (!reply.gate.isEmpty() && !openGates.count(reply.gate)) {
            // The gate is taken off the reply before it is stored, and the delay is left on. A
            // reply with both therefore starts its delay when the gate opens.
            const QString gate = std::exchange(reply.gate, QString());
            held[gate].append({QPointer<QTcpSocket>(socket), std::move(reply)});
            return;
        }
        if (reply.delayMs > 0) {
            const int delay = std::exchange(reply.delayMs, 0);
            // The socket is the timer's context: if it is deleted first, the callback does not
            // run.
            QTimer::singleShot(delay, socket,
                               [this, socket, reply = std::move(reply)] { send(socket, reply); });
            return;
        }
        send(socket, reply);
    }

    void send(QTcpSocket* socket, const Reply& reply) {
        // The client may have gone while the reply was held or delayed.
        auto it = connections.find(socket);
        if (it == connections.end()) {
            return;
        }
        switch (reply.kind) {
        case Reply::Kind::Drop:
            socket->disconnectFromHost();
            return;
        case Reply::Kind::Garbage:
            socket->write(reply.body);
            socket->disconnectFromHost();
            return;
        case Reply::Kind::Answer:
        case Reply::Kind::CutOff:
        case Reply::Kind::Hang:
            break;
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.statusCode) + ' ' +
                          reasonPhrase(reply.statusCode) + "\r\n";
        // A 20-byte body is declared as 120, so the client is still waiting for 100 bytes when the
        // connection closes.
        const qsizetype declared =
            reply.kind == Reply::Kind::CutOff ? reply.body.size() + 100 : reply.body.size();
        head += "Content-Length: " + QByteArray::number(declared) + "\r\n";
        for (const auto& [name, value] : reply.headers) {
            head += name + ": " + value + "\r\n";
        }
        socket->write(head + "\r\n" + reply.body);
        if (reply.kind == Reply::Kind::CutOff) {
            socket->disconnectFromHost();
            return;
        }
        // Must be cleared before serveNext(), which returns at once for a busy connection.
        it->busy = false;
        serveNext(socket);
    }

    void release(const QString& gate) {
        // Opened before the held replies are sent, so a request served during the loop passes
        // straight through instead of being held anew.
        openGates.insert(gate);
        const auto waiting = held.take(gate);
        for (const auto& [socket, reply] : waiting) {
            if (socket) {
                dispatch(socket.data(), reply);
            }
        }
    }
};

// ---- StandInBackend

StandInBackend::StandInBackend()
    : m_server(std::make_unique<Server>()) {}

StandInBackend::~StandInBackend() {
    // Runs while m_server still exists, since members are destroyed after this body.
    if (m_stopServing) {
        m_stopServing();
    }
}

quint16 StandInBackend::port() const {
    return m_server->port;
}

quint16 StandInBackend::refusingPort() {
    // A socket bound but never listening refuses every connection, and since it stays bound for the life of
    // the process, no other test program running at the same time can take the port over.
    static const quint16 port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at zero, so bind() picks a free one and getsockname() reads it back.
        // The descriptor is kept open on purpose; a result of 0 means that no port could be had.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return quint16(0);
        }
        return quint16(ntohs(address.sin_port));
    }();
    return port;
}

QUrl StandInBackend::baseUrl() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_server->port));
}

QUrl StandInBackend::url(QAnyStringView path) const {
    QUrl url = baseUrl();
    url.setPath(u'/' + stripSlash(path));
    return url;
}

void StandInBackend::on(const QByteArray& method, QAnyStringView path, Reply reply) {
    on(method, path, [reply](const Request&) { return reply; });
}

void StandInBackend::on(const QByteArray& method, QAnyStringView path, Handler handler) {
    std::lock_guard lock(m_server->mutex);
    m_server->routes.append(Route{method, stripSlash(path), std::move(handler)});
}

void StandInBackend::on(const QByteArray& method, QAnyStringView path, QList<Reply> replies) {
    // serveNext() copies the handler for each request, so the position must be shared among the
    // copies; a plain captured int would start over every time.
    auto next = std::make_shared<int>(0);
    on(method, path, [replies = std::move(replies), next](const Request&) {
        // With three replies, requests one to three get them in order and later ones repeat the
        // third. An empty list gives index -1 and so a 500.
        const int index = std::min<int>(*next, int(replies.size()) - 1);
        ++*next;
        return index < 0 ? Reply::status(500) : replies[index];
    });
}

void StandInBackend::setFallback(Reply reply) {
    std::lock_guard lock(m_server->mutex);
    m_server->fallback = std::move(reply);
}

void StandInBackend::setKeepsBodies(bool keeps) {
    std::lock_guard lock(m_server->mutex);
    m_server->keepsBodies = keeps;
}

void StandInBackend::release(const QString& gate) {
    // Handed to the queue because `held` and `openGates` belong to its thread.
    m_server->queue.sync([this, gate] { m_server->release(gate); });
}

QList<StandInBackend::Request> StandInBackend::requests() const {
    std::lock_guard lock(m_server->mutex);
    // A list of its own, never sharing the server's: the server appends to its list on its own thread, and Qt
    // tells whether a list is still shared with a relaxed read that orders nothing.
    return QList<Request>(m_server->recorded.cbegin(), m_server->recorded.cend());
}

QList<StandInBackend::Request> StandInBackend::requests(QAnyStringView path) const {
    const QString wanted = stripSlash(path);
    QList<Request> matching;
    for (const Request& request : requests()) {
        // An exact comparison: "*" has no special meaning here, unlike in a route.
        if (request.path == wanted) {
            matching.append(request);
        }
    }
    return matching;
}

int StandInBackend::requestCount() const {
    std::lock_guard lock(m_server->mutex);
    return int(m_server->recorded.size());
}

StandInBackend::Request StandInBackend::lastRequest() const {
    std::lock_guard lock(m_server->mutex);
    // With nothing recorded, this is an empty Request.
    return m_server->recorded.isEmpty() ? Request{} : m_server->recorded.last();
}

void StandInBackend::clearRequests() {
    std::lock_guard lock(m_server->mutex);
    // requestCount() and waitForRequests() start again from zero after this; the connection
    // counters go on.
    m_server->recorded.clear();
}

int StandInBackend::connectionCount() const {
    std::lock_guard lock(m_server->mutex);
    return m_server->accepted;
}

int StandInBackend::closedConnectionCount() const {
    std::lock_guard lock(m_server->mutex);
    return m_server->closed;
}

bool StandInBackend::waitForRequests(int count, int timeoutMs) const {
    // qWaitFor keeps processing the calling thread's events, so a client living on that thread can
    // go on sending while it waits.
    return QTest::qWaitFor([&] { return requestCount() >= count; }, timeoutMs);
}

bool StandInBackend::waitForClosedConnections(int count, int timeoutMs) const {
    // The count runs from the server's start, so a test that closed connections earlier must
    // include them.
    return QTest::qWaitFor([&] { return closedConnectionCount() >= count; }, timeoutMs);
}

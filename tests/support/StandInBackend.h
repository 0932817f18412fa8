#pragma once

#include <QAnyStringView>
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <utility>

// A stand-in for the Velmora backend: a small HTTP/1.1 server on 127.0.0.1 (port 0) running on a thread of
// its own, so clients are served even while the test thread blocks. Routes are set per test; every request is
// recorded; answers can come at once, after a real delay, when the test opens a gate, or never; and a route
// can break the transfer for real (drop the connection, send garbage, cut the body short).
//
//     StandInBackend backend;
//     backend.serveAsBackend();
//     backend.on("POST", "v1/usage", StandInBackend::Reply::json({{u"ok"_s, true}}));
//     backend.on("GET", "v1/devices", StandInBackend::Reply::status(500).after(30));
//     ... run the code under test ...
//     ASSERT_TRUE(backend.waitForRequests(1));
//     EXPECT_EQ(backend.lastRequest().header("Authorization"), "Bearer token");
//
// Paths are given and recorded without the leading "/" and without the query, still percent-encoded, as the
// client wrote them ("v1/personalization"). Unknown routes answer 404 {"error": "not_found"}.
class StandInBackend {
public:
    struct Request {
        QByteArray method;
        QString path;
        QString query; // after "?", still percent-encoded; empty when there is none
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body; // empty once recorded when the stand-in keeps no bodies
        qsizetype bodySize = 0;
        int connection = 0; // 1 for the first connection accepted, 2 for the next, ...

        // The value of a header field (names compare without regard to case), or empty.
        QByteArray header(const QByteArray& name) const;
        bool hasHeader(const QByteArray& name) const;
        // The body as a JSON object; empty when it is not one.
        QJsonObject json() const;
    };

    struct Reply {
        enum class Kind { Answer, Drop, Garbage, CutOff, Hang };
        Kind kind = Kind::Answer;
        int statusCode = 200;
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
        int delayMs = 0;
        QString gate;

        static Reply json(const QJsonObject& body, int status = 200);
        static Reply json(const QJsonArray& body, int status = 200);
        // Any bytes as the body, such as a cut-off or non-JSON answer.
        static Reply raw(QByteArray body, int status = 200, QByteArray contentType = "text/plain");
        static Reply status(int status); // an empty body
        // Breaking the transfer: close without answering; send bytes that are not HTTP and close; declare
        // a body longer than what is sent and close; or never answer at all.
        static Reply drop();
        static Reply garbage(QByteArray bytes = "this is not http\r\n\r\n");
        static Reply cutOff(QByteArray body = R"({"ok": tr)");
        static Reply hang();

        // The same reply, sent `ms` milliseconds (real time) after the request arrived.
        Reply after(int ms) const;
        // The same reply, held until the test calls release(gate).
        Reply heldUntil(const QString& gate) const;
        Reply withHeader(const QByteArray& name, const QByteArray& value) const;
    };
    using Handler = std::function<Reply(const Request&)>;

    StandInBackend();
    ~StandInBackend();
    StandInBackend(const StandInBackend&) = delete;
    StandInBackend& operator=(const StandInBackend&) = delete;

    // Points the backend client (Backend::baseURL) at this stand-in until it is destroyed.
    // Defined with the backend layer's stand-ins (StandInBackendServing.cpp): only backend tests link it.
    void serveAsBackend();

    quint16 port() const;
    // A port on 127.0.0.1 that refuses every connection; it stays reserved for the life of the process.
    static quint16 refusingPort();
    QUrl baseUrl() const;                // "http://127.0.0.1:<port>/"
    QUrl url(QAnyStringView path) const; // the base URL with `path` appended

    // Routes: the latest one set for a method and path wins; a path ending in "*" takes every path that
    // begins with the text before it. A handler runs on the server's thread.
    void on(const QByteArray& method, QAnyStringView path, Reply reply);
    void on(const QByteArray& method, QAnyStringView path, Handler handler);
    // Replies in turn; the last one repeats.
    void on(const QByteArray& method, QAnyStringView path, QList<Reply> replies);
    void setFallback(Reply reply);

    // Whether recorded requests keep their bodies (handlers always see them); off for transfers too large
    // to keep, where only bodySize is recorded.
    void setKeepsBodies(bool keeps);

    // Sends the replies held at `gate`; later replies for that gate go out at once.
    void release(const QString& gate);

    QList<Request> requests() const;
    QList<Request> requests(QAnyStringView path) const;
    int requestCount() const;
    Request lastRequest() const; // an empty request when none arrived
    void clearRequests();
    int connectionCount() const;       // accepted so far
    int closedConnectionCount() const; // closed by either side so far

    // Wait (processing the calling thread's events, so its own transfers move on) until the condition
    // holds or `timeoutMs` passes; return whether it holds.
    bool waitForRequests(int count, int timeoutMs = 30'000) const;
    bool waitForClosedConnections(int count, int timeoutMs = 30'000) const;

    struct Server;

private:
    std::unique_ptr<Server> m_server;
    std::function<void()> m_stopServing; // set by serveAsBackend
};

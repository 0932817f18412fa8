#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

// HTTP transfers over libcurl: the program's "URL session". Transfers run on the session's own worker thread;
// their results come back to the thread that awaits them. libcurl stays inside HttpSession.cpp.

// Header fields in the order they were set; names compare without regard to case.
class HttpHeaders {
public:
    std::optional<QByteArray> value(const QByteArray& name) const;
    bool contains(const QByteArray& name) const { return value(name).has_value(); }
    // Replaces every field of that name by one field with this value.
    void set(const QByteArray& name, const QByteArray& value);
    void add(const QByteArray& name, const QByteArray& value);
    void remove(const QByteArray& name);
    const QList<std::pair<QByteArray, QByteArray>>& fields() const { return m_fields; }

private:
    QList<std::pair<QByteArray, QByteArray>> m_fields;
};

// A request body read from a file as it is sent, instead of from memory: `length` bytes from `offset` of the
// open descriptor `fd`, which the caller keeps open until the transfer has ended. Read (with pread, so the
// descriptor's position is left alone) on the session's worker thread.
struct HttpBodyFile {
    int fd = -1;
    qint64 offset = 0;
    qint64 length = 0;
};

struct HttpRequest {
    QUrl url;
    QByteArray method = "GET";
    HttpHeaders headers;
    // Absent: the request has no body (and curl sends no Content-Length for it).
    std::optional<QByteArray> body;
    // In place of `body`: the body streamed from a file. A body that cannot be read fails the transfer
    // (CannotOpenFile).
    std::optional<HttpBodyFile> bodyFile;
    // An open descriptor the answer's body is written to, on the session's worker thread, instead of being
    // kept in memory (the response's body is then empty); -1 for memory. maxResponseBytes bounds the file
    // too. A failed write fails the transfer (CannotWriteToFile). The caller keeps it open until the end.
    int responseFd = -1;
    // Fails the transfer (TimedOut) when less than one byte a second has moved for this long; 0 for no such
    // limit. For long downloads whose whole time cannot be bounded.
    double stallTimeoutSeconds = 0;
    // The whole transfer, from start to the last byte of the answer, must fit in this time.
    double timeoutSeconds = 60.0;
    // An answer body larger than this fails the transfer (DataLengthExceedsMaximum) instead of filling
    // memory.
    qint64 maxResponseBytes = 32 * 1024 * 1024;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
};

// A failed transfer. Its domain and codes are those of the URL-loading errors of the design, so diagnostics
// and the failure classification read the same on every platform; the description names libcurl's error.
class HttpTransferError : public Error {
public:
    static inline const QString domainName = QStringLiteral("NSURLErrorDomain");
    enum Code : qint64 {
        Unknown = -1,
        Cancelled = -999,
        BadUrl = -1000,
        TimedOut = -1001,
        UnsupportedUrl = -1002,
        CannotFindHost = -1003,
        CannotConnectToHost = -1004,
        NetworkConnectionLost = -1005,
        DnsLookupFailed = -1006,
        NotConnectedToInternet = -1009,
        BadServerResponse = -1011,
        ZeroByteResource = -1014,
        CannotDecodeRawData = -1015,
        CannotParseResponse = -1017,
        InternationalRoamingOff = -1018,
        CallIsActive = -1019,
        DataNotAllowed = -1020,
        DataLengthExceedsMaximum = -1103,
        SecureConnectionFailed = -1200,
        ServerCertificateHasBadDate = -1201,
        ServerCertificateUntrusted = -1202,
        ServerCertificateHasUnknownRoot = -1203,
        ServerCertificateNotYetValid = -1204,
        ClientCertificateRejected = -1205,
        ClientCertificateRequired = -1206,
        CannotOpenFile = -3001,
        CannotWriteToFile = -3003,
    };
    explicit HttpTransferError(qint64 code, QString description = {})
        : Error(domainName, code, std::move(description)) {}
};

// Where the time of one request/answer exchange went. Each point is microseconds after the transfer started;
// a point is absent when its phase did not happen (a reused connection has no lookup, connect or TLS phase).
struct HttpTransactionMetrics {
    qint64 fetchStartUs = 0;
    std::optional<qint64> domainLookupStartUs;
    std::optional<qint64> domainLookupEndUs;
    std::optional<qint64> connectStartUs;
    std::optional<qint64> connectEndUs; // TLS included, as in the design's metrics
    std::optional<qint64> secureConnectionStartUs;
    std::optional<qint64> secureConnectionEndUs;
    std::optional<qint64> requestStartUs;
    std::optional<qint64> requestEndUs;
    std::optional<qint64> responseStartUs;
    std::optional<qint64> responseEndUs;
    bool reusedConnection = false;
    QString networkProtocol; // "http/1.1", "h2", ...; empty when unknown
};

struct HttpTaskMetrics {
    QList<HttpTransactionMetrics> transactions;
    qint64 taskIntervalUs = 0;
};

class HttpTask;

// Observes one transfer. didCreateTask runs on the thread that starts the transfer, before start() returns;
// didFinishCollectingMetrics runs on the session's worker thread once the transfer has ended, before the
// result is delivered. Implementations guard their own state.
class HttpTaskDelegate {
public:
    virtual ~HttpTaskDelegate() = default;
    virtual void didCreateTask(const std::shared_ptr<HttpTask>& task);
    virtual void didFinishCollectingMetrics(const HttpTaskMetrics& metrics);
};

// One transfer. Every member may be used from any thread.
//
//     auto task = HttpSession::shared().start(request);
//     HttpResponse response = co_await *task; // throws HttpTransferError
//
// The awaiting coroutine resumes on its own thread through that thread's event loop (the main thread or a
// SerialQueue). Without an event loop, waitForFinished() and result() give the same answer synchronously.
class HttpTask {
public:
    struct State;
    explicit HttpTask(std::shared_ptr<State> state);
    ~HttpTask();
    HttpTask(const HttpTask&) = delete;
    HttpTask& operator=(const HttpTask&) = delete;

    // Ends the transfer with HttpTransferError::Cancelled unless it has already ended.
    void cancel();
    bool isFinished() const;
    // Blocks the calling thread (no event loop needed) until the transfer ends or `timeoutMs` passes;
    // returns whether it ended.
    bool waitForFinished(int timeoutMs);
    // The answer of a finished transfer; throws its HttpTransferError.
    HttpResponse result() const;

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept;
        bool await_suspend(std::coroutine_handle<> handle);
        HttpResponse await_resume();
        Awaiter(std::shared_ptr<State> s)
            : state(std::move(s)) {}
        Awaiter(Awaiter&&) = default;
        ~Awaiter();
    };
    Awaiter operator co_await() const { return Awaiter{m_state}; }

private:
    std::shared_ptr<State> m_state;
};

// A set of transfers sharing connections. The shared session keeps its connections for reuse by later
// requests; an ephemeral session has connections of its own (at most one per host) and keeps nothing after
// it is gone. Redirects are not followed and only http and https are spoken.
class HttpSession {
public:
    static HttpSession& shared();
    static std::shared_ptr<HttpSession> makeEphemeral();

    ~HttpSession(); // lets running transfers finish, then the worker ends
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    std::shared_ptr<HttpTask> start(HttpRequest request, std::shared_ptr<HttpTaskDelegate> delegate = {});

    // After either call the session refuses new transfers (they end at once as cancelled).
    void invalidateAndCancel();
    void finishTasksAndInvalidate();

    struct Engine;

private:
    explicit HttpSession(bool ephemeral);
    std::shared_ptr<Engine> m_engine;
};

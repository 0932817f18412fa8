/*
 * Drives HTTP transfers through real sessions against StandInBackend or a raw socket server, and
 * checks answers, failure codes, resuming threads, worker wake-ups and connection reuse. A test
 * builds a request with requestTo, passes it to a session's start, and hands the returned task to
 * await for the answer or to failureOf for the code of the thrown error. Tests that call
 * HttpSession::shared() use one session between them, whose connections can outlast a test, while
 * makeEphemeral gives a session with connections of its own. Backend handlers are registered
 * before the request that needs them starts. The idle-worker test reads this process's threads
 * from /proc, which ties the code to Linux.
 */
#include "net/HttpSession.h"
#include "net/CurlLibrary.h"
#include "support/StandInBackend.h"
#include "support/WaitForTask.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryFile>
#include <QThread>

#include <fcntl.h>
#include <map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using Reply = StandInBackend::Reply;

namespace {

HttpRequest requestTo(const QUrl& url, QByteArray method = "GET", double timeout = 5.0) {
    HttpRequest request;
    request.url = url;
    request.method = std::move(method);
    request.timeoutSeconds = timeout;
    return request;
}

// Awaits the transfer in a coroutine on this thread, as the application's callers do.
HttpResponse await(const std::shared_ptr<HttpTask>& task) {
    // The task is a parameter and not a capture: a coroutine copies its parameters into its own
    // frame, while captures stay behind in the lambda object.
    return waitForTask([](std::shared_ptr<HttpTask> task) -> QCoro::Task<HttpResponse> {
        co_return co_await *task;
    }(task));
}

// The failure code of a transfer that must fail.
qint64 failureOf(const std::shared_ptr<HttpTask>& task) {
    try {
        await(task);
    } catch (const HttpTransferError& error) {
        return error.code();
    }
    // ADD_FAILURE marks the test as failed but does not stop it, so the caller still gets the 0
    // and makes its own comparison.
    ADD_FAILURE() << "the transfer succeeded";
    return 0;
}

// Context switches so far of each of this process's threads named `name`, by thread id.
std::map<QString, qint64> switchesOfThreads(const QByteArray& name) {
    std::map<QString, qint64> found;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        QFile status(tasks.filePath(tid + QStringLiteral("/status")));
        // A thread can end between the directory listing and these opens; it is then left out of
        // the map. The kernel ends comm with a newline, hence the trim before comparing.
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name ||
            !status.open(QIODevice::ReadOnly)) {
            continue;
        }
        qint64 switches = 0;
        for (const QByteArray& line : status.readAll().split('\n')) {
            // Both counters are summed, so a sleep and a preemption each count. A line such as
            // "voluntary_ctxt_switches:\t12" splits at the colon into the name and "\t12", which
            // trims to 12.
            if (line.startsWith("voluntary_ctxt_switches:") ||
                line.startsWith("nonvoluntary_ctxt_switches:")) {
                switches += line.split(':').value(1).trimmed().toLongLong();
            }
        }
        found[tid] = switches;
    }
    return found;
}

// Whether the thread `tid` of this process sleeps in a poll that would not end within `ms` by itself (as the
// kernel shows the call it is blocked in): an idle wait, which only new work ends. A poll with a shorter
// bound is one of libcurl's own timeouts, after which the thread goes on.
bool sleepsInPollLongerThan(const QString& tid, qint64 ms) {
    QFile file(QStringLiteral("/proc/self/task/") + tid + QStringLiteral("/syscall"));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    // For a blocked thread the line holds the call number in decimal, then the arguments in hex,
    // so field 0 is the call and field 3 its third argument.
    const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
    bool ok = false;
    const long call = fields.value(0).toLong(&ok);
    if (!ok) {
        return false; // "running"
    }
#ifdef SYS_poll
    if (call == SYS_poll) {
        // Base 0 accepts the 0x prefix. The cast to int keeps the low 32 bits, so 0xffffffff
        // becomes -1, poll's endless wait, while 0x3e8 is 1000 and does not count as longer than
        // 2500.
        const int timeout = int(fields.value(3).toULongLong(&ok, 0)); // poll(fds, count, timeout)
        return ok && (timeout < 0 || timeout > ms);
    }
#endif
#ifdef SYS_ppoll
    if (call == SYS_ppoll) {
        return true; // its bound is behind a pointer: where libc's poll is ppoll, any poll counts
    }
#endif
    return false;
}

// Keeps what a session reports about one task. The mutex covers only the metrics; a later report
// replaces an earlier one, and taken() returns a copy without clearing it, or nullopt while none
// has come.
class RecordingDelegate : public HttpTaskDelegate {
public:
    void didCreateTask(const std::shared_ptr<HttpTask>& task) override { created = task.get(); }
    void didFinishCollectingMetrics(const HttpTaskMetrics& collected) override {
        std::lock_guard lock(mutex);
        metrics = collected;
    }
    std::optional<HttpTaskMetrics> taken() {
        std::lock_guard lock(mutex);
        return metrics;
    }
    // Kept to compare identity only; it does not keep the task alive.
    HttpTask* created = nullptr;

private:
    std::mutex mutex;
    std::optional<HttpTaskMetrics> metrics;
};

// A loopback server that answers every connection with fixed bytes and closes it: answers no HTTP library
// would send.
class RawServer {
public:
    explicit RawServer(QByteArray answer)
        : m_answer(std::move(answer)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname below
        // reads back which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 4) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // On failure no thread starts and m_port stays 0; the destructor's joinable() check
            // covers this case.
            return;
        }
        m_port = ntohs(address.sin_port);
        // Started last, because the thread reads m_listener, which must be listening by then.
        m_thread = std::thread([this] { serve(); });
    }
    ~RawServer() {
        ::shutdown(m_listener, SHUT_RDWR); // wakes accept()
        // The join comes before the close: a descriptor closed while serve() still used it could
        // be handed out again for some other file or socket.
        if (m_thread.joinable()) {
            m_thread.join();
        }
        ::close(m_listener);
    }
    // The thread holds this object's address and the destructor closes the descriptor, so a copy
    // would share both.
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/raw").arg(m_port)); }

private:
    void serve() {
        for (;;) {
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            // The shutdown in the destructor makes accept fail, which ends the thread. Another
            // accept error ends it as well.
            if (connection < 0) {
                return;
            }
            // The request is read before the answer goes out, because closing a socket with unread
            // input can reset the connection and lose the answer. Only the header is waited for,
            // which is enough for requests without a body.
            QByteArray request;
            char buffer[4096];
            // Searches all the bytes gathered so far, so a blank line split across two reads is
            // still found.
            while (!request.contains("\r\n\r\n")) {
                const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
                // Zero means the peer closed, below zero is an error. The answer is still sent
                // then, and MSG_NOSIGNAL keeps a closed peer from ending the process with SIGPIPE.
                if (got <= 0) {
                    break;
                }
                request.append(buffer, got);
            }
            ::send(connection, m_answer.constData(), size_t(m_answer.size()), MSG_NOSIGNAL);
            ::close(connection);
        }
    }

    QByteArray m_answer;
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

} // namespace

// None of these answers reaches the blank line that ends its final header. The last one does
// complete a header block, but a 100 is only interim and does not count as the answer.
TEST(HttpSession, AnswersCutOffInsideTheirHeaderAreLostConnections) {
    for (const char* answer : {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nContent-Ty",
                               "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n",
                               "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"}) {
        RawServer server(answer);
        // The session is a temporary that lives to the end of the full expression, and so until
        // failureOf has awaited the transfer.
        EXPECT_EQ(failureOf(HttpSession::makeEphemeral()->start(requestTo(server.url()))),
                  HttpTransferError::NetworkConnectionLost)
            << answer;
    }
    // A complete header block is an answer, even when the body simply runs until the connection closes.
    struct Complete {
        const char* answer;
        int status;
        QByteArray body;
    };
    for (const Complete& c : {Complete{"HTTP/1.1 204 No Content\r\n\r\n", 204, {}},
                              Complete{"HTTP/1.1 200 OK\r\n\r\nbody", 200, "body"}}) {
        RawServer server(c.answer);
        const HttpResponse response = await(HttpSession::makeEphemeral()->start(requestTo(server.url())));
        EXPECT_EQ(response.status, c.status) << c.answer;
        EXPECT_EQ(response.body, c.body) << c.answer;
    }
}

TEST(HttpSession, SendsTheRequestAndDeliversTheAnswerOnTheAwaitingThread) {
    StandInBackend backend;
    // Echoes the body and copies X-Mine into X-Seen, so one answer shows that both the body and
    // the custom header arrived.
    backend.on("POST", "v1/echo", [](const StandInBackend::Request& request) {
        return Reply::raw(request.body, 201, "application/json")
            .withHeader("X-Seen", request.header("X-Mine"));
    });

    HttpRequest request = requestTo(backend.url("v1/echo"), "POST");
    request.headers.set("X-Mine", "mine");
    request.headers.set("Content-Type", "application/json");
    request.body = R"({"a":1})";
    auto task = HttpSession::shared().start(request);

    // Set by the coroutine after its co_await, so it names the thread that resumed it. It is
    // passed by reference and outlives the coroutine, because waitForTask returns only with the
    // answer.
    QThread* resumedOn = nullptr;
    const HttpResponse response =
        waitForTask([](std::shared_ptr<HttpTask> task, QThread*& thread) -> QCoro::Task<HttpResponse> {
            HttpResponse answer = co_await *task;
            thread = QThread::currentThread();
            co_return answer;
        }(task, resumedOn));
    EXPECT_EQ(resumedOn, QThread::currentThread());
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, R"({"a":1})");
    // Looked up in lower case although the backend set X-Seen: header names compare without regard
    // to case.
    EXPECT_EQ(response.headers.value("x-seen"), "mine");

    const auto recorded = backend.lastRequest();
    EXPECT_EQ(recorded.method, "POST");
    EXPECT_EQ(recorded.path, u"v1/echo");
    EXPECT_EQ(recorded.header("Content-Type"), "application/json");
    // libcurl can add "Expect: 100-continue" by itself to requests with a body, which may cost a
    // wait for the server's go-ahead.
    EXPECT_FALSE(recorded.hasHeader("Expect"));
}

// By default libcurl labels a POST body as application/x-www-form-urlencoded, which would be a
// false claim about bytes whose type the caller left open. The paths here have no handler; the 404
// they get is returned like any other answer.
TEST(HttpSession, AddsNoContentTypeOfItsOwnAndSendsEmptyPostsWithZeroLength) {
    StandInBackend backend;
    HttpRequest withBody = requestTo(backend.url("a"), "POST");
    withBody.body = "x";
    await(HttpSession::shared().start(withBody));
    EXPECT_FALSE(backend.lastRequest().hasHeader("Content-Type"));

    await(HttpSession::shared().start(requestTo(backend.url("b"), "POST")));
    EXPECT_EQ(backend.lastRequest().header("Content-Length"), "0");

    await(HttpSession::shared().start(requestTo(backend.url("c"), "DELETE")));
    EXPECT_EQ(backend.lastRequest().method, "DELETE");
    // Unlike the empty POST, a DELETE without a body announces no length at all.
    EXPECT_FALSE(backend.lastRequest().hasHeader("Content-Length"));
}

TEST(HttpSession, StreamsBodiesFromAndAnswersIntoFiles) {
    StandInBackend server;
    server.on("PUT", "part", Reply::raw("stored", 200));
    QTemporaryFile source;
    ASSERT_TRUE(source.open());
    source.write("0123456789");
    // The transfer reads through the descriptor and would not see bytes still held in Qt's write
    // buffer.
    source.flush();

    // A window of the file goes out as the body, the same when libcurl rewinds it for a fresh connection.
    HttpRequest put = requestTo(server.url(u"part"), "PUT");
    // Offset 3 and length 4 select "3456" from "0123456789". The write left the descriptor's own
    // position at 10, so the body has to come from the given offset.
    put.bodyFile = HttpBodyFile{int(source.handle()), 3, 4};
    EXPECT_EQ(await(HttpSession::shared().start(put)).status, 200);
    EXPECT_EQ(server.lastRequest().body, "3456");
    EXPECT_EQ(server.lastRequest().header("Content-Length"), "4");

    // The answer lands in the descriptor, not in memory.
    QTemporaryFile sink;
    ASSERT_TRUE(sink.open());
    HttpRequest get = requestTo(server.url(u"file"));
    server.on("GET", "file", Reply::raw(QByteArray(100000, 'x'), 200));
    get.responseFd = int(sink.handle());
    const HttpResponse answer = await(HttpSession::shared().start(get));
    EXPECT_TRUE(answer.body.isEmpty());
    // Reads the size through the path with a separate QFile, so the bytes must have reached the
    // file itself.
    EXPECT_EQ(QFile(sink.fileName()).size(), 100000);

    // A full disk fails the transfer; so does a body that cannot be read.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    // Opening this device succeeds; it is each write to it that fails, with ENOSPC, so the error
    // arises while the answer is being stored.
    ASSERT_GE(full, 0);
    get.responseFd = full;
    EXPECT_EQ(failureOf(HttpSession::shared().start(get)), HttpTransferError::CannotWriteToFile);
    ::close(full);
    // Only bytes 8 and 9 exist, so the window of 10 comes up 8 short.
    put.bodyFile = HttpBodyFile{int(source.handle()), 8, 10}; // past the end of the file
    EXPECT_EQ(failureOf(HttpSession::shared().start(put)), HttpTransferError::CannotOpenFile);
}

// A 500 or a 404 is returned just like a 200, so callers have to look at the status; exceptions
// are for transfers that broke. The 404 is the backend's reply to a path without a handler.
TEST(HttpSession, AnswersOfAnyStatusAreAnswers) {
    StandInBackend backend;
    backend.on("GET", "boom", Reply::status(500));
    EXPECT_EQ(await(HttpSession::shared().start(requestTo(backend.url("boom")))).status, 500);
    EXPECT_EQ(await(HttpSession::shared().start(requestTo(backend.url("nothing")))).status, 404);
}

TEST(HttpSession, BrokenTransfersFailWithTheirKind) {
    StandInBackend backend;
    backend.on("GET", "drop", Reply::drop());
    backend.on("GET", "garbage", Reply::garbage());
    backend.on("GET", "cut", Reply::cutOff());
    backend.on("GET", "huge", Reply::raw(QByteArray(4096, 'x')));
    backend.on("GET", "hang", Reply::hang());

    const quint16 closedPort = StandInBackend::refusingPort();

    struct Case {
        const char* name;
        HttpRequest request;
        qint64 code;
    };
    auto small = requestTo(backend.url("huge"));
    // The backend sends 4096 bytes for this path, four times this limit.
    small.maxResponseBytes = 1024;
    auto badHeader = requestTo(backend.url("drop"));
    // The line break would end the Authorization line and turn X-Injected into a header of its
    // own. The request is refused as a whole instead of being sent without the header.
    badHeader.headers.set("Authorization", "Bearer x\r\nX-Injected: 1");
    const QList<Case> cases = {
        {"dropped", requestTo(backend.url("drop")), HttpTransferError::NetworkConnectionLost},
        {"garbage", requestTo(backend.url("garbage")), HttpTransferError::BadServerResponse},
        {"cut off", requestTo(backend.url("cut")), HttpTransferError::NetworkConnectionLost},
        {"too large", small, HttpTransferError::DataLengthExceedsMaximum},
        {"refused", requestTo(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort))),
         HttpTransferError::CannotConnectToHost},
        {"timed out", requestTo(backend.url("hang"), "GET", 0.1), HttpTransferError::TimedOut},
        {"other scheme", requestTo(QUrl(QStringLiteral("file:///etc/passwd"))),
         HttpTransferError::UnsupportedUrl},
        {"line break in a header", badHeader, HttpTransferError::BadUrl},
    };
    for (const Case& c : cases) {
        // The bound is the request's own timeout plus 10 seconds: 15000 ms for the default of 5 s,
        // and 10100 ms for the case that times out after 0.1 s.
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(failureOf(HttpSession::shared().start(c.request)), c.code) << c.name;
        // Ends by its own timeout, never later than a loaded machine makes it.
        EXPECT_LT(timer.elapsed(), c.request.timeoutSeconds * 1000 + 10'000) << c.name;
    }
    // The one request is from the "dropped" case, so this also shows that it was not sent a second
    // time.
    EXPECT_EQ(backend.requests("drop").size(), 1); // the refused header never left
}

TEST(HttpSession, CancelEndsARunningTransfer) {
    StandInBackend backend;
    backend.on("GET", "hang", Reply::hang());
    auto task = HttpSession::shared().start(requestTo(backend.url("hang")));
    // Waits until the server has the request, so that the cancel meets a transfer under way and
    // not one still to be sent.
    ASSERT_TRUE(backend.waitForRequests(1));
    task->cancel();
    EXPECT_EQ(failureOf(task), HttpTransferError::Cancelled);
    // The connection must be closed and not kept for reuse, since its answer is still outstanding.
    EXPECT_TRUE(backend.waitForClosedConnections(1));
}

TEST(HttpSession, WaitsSynchronouslyWithoutAnEventLoop) {
    StandInBackend backend;
    backend.on("GET", "slow", Reply::json(QJsonObject{{QStringLiteral("ok"), true}}).after(30));
    backend.on("GET", "hang", Reply::hang());

    auto slow = HttpSession::shared().start(requestTo(backend.url("slow")));
    ASSERT_TRUE(slow->waitForFinished(30'000));
    EXPECT_EQ(slow->result().body, R"({"ok":true})");

    auto stuck = HttpSession::shared().start(requestTo(backend.url("hang")));
    QElapsedTimer timer;
    timer.start();
    // False means only that the wait ran out: the transfer goes on. The 50 ms are far below the
    // request's own timeout of 5 s, so that cannot end it here.
    EXPECT_FALSE(stuck->waitForFinished(50));
    // The 5 ms below the requested 50 leave room for timer rounding.
    EXPECT_GE(timer.elapsed(), 45);
    // Asking for the result of an unfinished transfer throws; it does not block.
    EXPECT_THROW(stuck->result(), HttpTransferError);
    stuck->cancel();
    // True means ended, not succeeded, so a cancelled transfer counts as finished.
    EXPECT_TRUE(stuck->waitForFinished(30'000));
}

// libcurl is opened on the first transfer; when it cannot be, every transfer fails with the reason, at once,
// and the session still ends cleanly. In a child process of its own: this one has loaded the library already.
TEST(HttpSessionDeathTest, ALibcurlThatCannotBeLoadedFailsEachTransfer) {
    // This style runs the test binary anew for the child. The "fast" style would only fork, and
    // the child would inherit the libcurl that is already loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            CurlLibrary::setFileForTesting("libvelmora-absent-curl.so.4");
            auto session = HttpSession::makeEphemeral();
            int failures = 0;
            for (int i = 0; i < 2; ++i) {
                // Runs twice to show that the failure repeats and is not reported to the first
                // transfer alone.
                auto task = session->start(requestTo(QUrl(QStringLiteral("http://127.0.0.1:9/x"))));
                if (!task->waitForFinished(30'000)) {
                    // Exit codes tell the outcomes apart: 3 for a transfer that never ended, 2 for
                    // one that succeeded or failed for another reason, 0 when both failed as
                    // expected.
                    std::exit(3);
                }
                try {
                    task->result();
                } catch (const HttpTransferError& error) {
                    failures += error.code() == HttpTransferError::Unknown &&
                                error.description().contains(QStringLiteral("libvelmora-absent-curl"));
                }
            }
            session->finishTasksAndInvalidate();
            std::exit(failures == 2 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

TEST(HttpSession, AnIdleSessionsWorkerSleeps) {
    StandInBackend backend;
    // The shared session's worker may already run under this name, so the new one is found as the
    // thread id missing from this snapshot. The kernel cuts thread names at 15 characters; this
    // one has 12.
    const std::map<QString, qint64> before = switchesOfThreads("velmora.http");
    auto session = HttpSession::makeEphemeral();
    await(session->start(requestTo(backend.url("one"))));
    // The new worker, its transfer done and its connection kept: nothing more to do.
    QString worker;
    for (const auto& [tid, switches] : switchesOfThreads("velmora.http")) {
        if (!before.contains(tid)) {
            worker = tid;
        }
    }
    ASSERT_FALSE(worker.isEmpty());
    // The worker back in its wait: libcurl's own timeouts after the transfer have passed.
    QElapsedTimer waited;
    waited.start();
    // The bound matches the sleep below: a poll with a shorter timeout could run out during that
    // sleep and count as a wake-up.
    while (!sleepsInPollLongerThan(worker, 2500) && waited.elapsed() < 30'000) {
        QThread::msleep(10);
    }
    ASSERT_TRUE(sleepsInPollLongerThan(worker, 2500)) << "the worker never went back to its wait";
    // Read only once the worker sleeps, because going to sleep is itself a context switch.
    const qint64 settled = switchesOfThreads("velmora.http")[worker];
    QThread::msleep(2500);
    // One wake-up is enough to raise the count, as the worker must switch out again to return to
    // its wait.
    EXPECT_EQ(switchesOfThreads("velmora.http")[worker], settled) << "the worker woke while idle";
    // And a new transfer still wakes it at once.
    EXPECT_EQ(await(session->start(requestTo(backend.url("two")))).status, 404);
}

TEST(HttpSession, SharedSessionReusesItsConnectionAndAnEphemeralOneHasItsOwn) {
    StandInBackend backend;
    auto first = std::make_shared<RecordingDelegate>();
    auto second = std::make_shared<RecordingDelegate>();
    auto ephemeral = std::make_shared<RecordingDelegate>();

    auto task = HttpSession::shared().start(requestTo(backend.url("one")), first);
    // The delegate hears of the task before start returns, so the pointer can be compared before
    // anything is awaited.
    EXPECT_EQ(first->created, task.get());
    // The first transfer has to end before the second starts; otherwise its connection would be
    // busy and could not be reused.
    await(task);
    await(HttpSession::shared().start(requestTo(backend.url("two")), second));
    const int sharedConnections = backend.connectionCount();
    {
        auto session = HttpSession::makeEphemeral();
        await(session->start(requestTo(backend.url("three")), ephemeral));
    }
    EXPECT_EQ(backend.connectionCount(), sharedConnections + 1);
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_NE(requests[2].connection, requests[1].connection);

    const auto fresh = first->taken();
    // Nothing waits for the metrics here, so they must be delivered before the await returns. The
    // assertion stops the test before an empty optional or list is read.
    ASSERT_TRUE(fresh && fresh->transactions.size() == 1);
    const HttpTransactionMetrics& t = fresh->transactions[0];
    EXPECT_FALSE(t.reusedConnection);
    // The stamps are optionals, so this tests that they were recorded, not that they are nonzero.
    EXPECT_TRUE(t.connectStartUs && t.connectEndUs);
    EXPECT_FALSE(t.secureConnectionStartUs); // plain http
    ASSERT_TRUE(t.requestStartUs && t.requestEndUs && t.responseStartUs && t.responseEndUs);
    // Neighbouring stamps may be equal, since steps on a local connection can fall within one
    // clock tick.
    EXPECT_LE(*t.requestStartUs, *t.requestEndUs);
    EXPECT_LE(*t.requestEndUs, *t.responseStartUs);
    EXPECT_LE(*t.responseStartUs, *t.responseEndUs);
    EXPECT_EQ(t.networkProtocol, u"http/1.1");
    EXPECT_GT(fresh->taskIntervalUs, 0);

    const auto reused = second->taken();
    ASSERT_TRUE(reused && reused->transactions.size() == 1);
    EXPECT_TRUE(reused->transactions[0].reusedConnection);
    // A reused connection has no lookup or connect phase, and those stamps stay empty instead of
    // repeating the first transfer's.
    EXPECT_FALSE(reused->transactions[0].domainLookupStartUs || reused->transactions[0].connectStartUs);
    EXPECT_FALSE(ephemeral->taken()->transactions[0].reusedConnection);
}

TEST(HttpSession, InvalidationCancelsOrLetsRunningTransfersFinish) {
    StandInBackend backend;
    backend.on("GET", "hang", Reply::hang());
    backend.on("GET", "slow", Reply::status(200).after(30));

    auto cancelled = HttpSession::makeEphemeral();
    auto hanging = cancelled->start(requestTo(backend.url("hang")));
    ASSERT_TRUE(backend.waitForRequests(1));
    cancelled->invalidateAndCancel();
    EXPECT_EQ(failureOf(hanging), HttpTransferError::Cancelled);
    // An invalidated session still returns a task from start, and the refusal arrives as that
    // task's failure, so callers need no second error path.
    EXPECT_EQ(failureOf(cancelled->start(requestTo(backend.url("slow")))), HttpTransferError::Cancelled);

    // Declared outside the block so that the task outlives the test's handle to the session, which
    // goes away while the delayed answer may still be due.
    std::shared_ptr<HttpTask> finishing;
    {
        auto session = HttpSession::makeEphemeral();
        finishing = session->start(requestTo(backend.url("slow")));
        // Returns without cancelling the transfer, which the 200 below confirms;
        // invalidateAndCancel would have made it fail with Cancelled.
        session->finishTasksAndInvalidate();
    }
    EXPECT_EQ(await(finishing).status, 200);
}

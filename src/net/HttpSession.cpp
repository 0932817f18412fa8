/*
 * Runs HTTP transfers on one worker thread per session, which drives a curl multi handle, and lets
 * callers block on, await or cancel each transfer. `start` wraps the request in a shared state and
 * submits it to the engine; the worker sets up an easy handle, curl's callbacks fill the state,
 * and `end` turns the outcome into a response or an error that `finish` publishes under the
 * state's mutex. Other threads reach the worker through two queues guarded by the engine's mutex,
 * each entry followed by a wake-up. Apart from that wake-up, curl handles are touched by the
 * worker alone.
 */
#include "net/HttpSession.h"

#include "base/SerialQueue.h"
#include "net/CurlLibrary.h"

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

// ---- HttpHeaders

std::optional<QByteArray> HttpHeaders::value(const QByteArray& name) const {
    // Names compare without regard to case, and the earliest field wins when `add` has stored one
    // name several times.
    for (const auto& [key, value] : m_fields) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

void HttpHeaders::set(const QByteArray& name, const QByteArray& value) {
    // Removes all fields of that name first, so repeated ones collapse into a single field at the
    // end of the list.
    remove(name);
    m_fields.append({name, value});
}

void HttpHeaders::add(const QByteArray& name, const QByteArray& value) {
    // Keeps earlier fields of the same name, since one such as Set-Cookie may appear several times
    // in an answer.
    m_fields.append({name, value});
}

void HttpHeaders::remove(const QByteArray& name) {
    m_fields.removeIf([&](const auto& field) { return field.first.compare(name, Qt::CaseInsensitive) == 0; });
}

void HttpTaskDelegate::didCreateTask(const std::shared_ptr<HttpTask>&) {}
void HttpTaskDelegate::didFinishCollectingMetrics(const HttpTaskMetrics&) {}

// ---- one transfer's shared state

struct HttpTask::State : std::enable_shared_from_this<HttpTask::State> {
    // Set before the transfer starts; read-only afterwards.
    HttpRequest request;
    // Weak, so a task its caller keeps does not keep the engine alive; `cancel` does nothing once
    // the engine is gone.
    std::weak_ptr<HttpSession::Engine> engine;

    // Guarded by mutex.
    mutable std::mutex mutex;
    std::condition_variable finishedCondition;
    // Turns true once and never back. From then on exactly one of `response` and `error` is set,
    // and neither changes.
    bool finished = false;
    std::optional<HttpResponse> response;
    std::optional<HttpTransferError> error;
    QObject* receiver = nullptr; // lives on the awaiting thread; resuming is posted to it
    std::coroutine_handle<> continuation;

    // Touched only by the worker thread while the transfer runs (and by start() before it is submitted).
    std::shared_ptr<HttpTaskDelegate> delegate;
    // Exists from `begin` until `end` or a refusal, and is null outside that span.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    HttpResponse partial;
    qint64 received = 0;
    qint64 bodyPosition = 0; // the next byte of bodyFile to send, counted from its offset
    // The three flags record why one of our callbacks stopped the transfer, because curl's own
    // code only tells that a callback did.
    bool tooLarge = false;
    bool bodyReadFailed = false;
    bool responseWriteFailed = false;
    // The blank line after the final answer's fields has arrived; until then the answer is incomplete.
    bool headerBlockEnded = false;
    std::chrono::steady_clock::time_point startedAt;
    std::optional<qint64> lastSentUs;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    qint64 elapsedUs() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                     startedAt)
            .count();
    }

    void finish(std::optional<HttpResponse> answer, std::optional<HttpTransferError> failure,
                const std::optional<HttpTaskMetrics>& metrics);
    void resume();
    HttpResponse result() const;
};

// Takes either an answer or a failure, the other being empty; metrics are absent when the transfer
// never ran. It is called on the worker, or on the submitting thread when the engine refuses the
// work.
void HttpTask::State::finish(std::optional<HttpResponse> answer, std::optional<HttpTransferError> failure,
                             const std::optional<HttpTaskMetrics>& metrics) {
    // The delegate may hold this task (a probe keeps its task), so it is let go here to end that cycle.
    if (auto observer = std::exchange(delegate, nullptr); observer && metrics) {
        // Runs before the outcome is published and without the mutex, so the observer has its
        // metrics before a waiter wakes, and it may call the task's own methods.
        observer->didFinishCollectingMetrics(*metrics);
    }
    {
        std::lock_guard lock(mutex);
        // The first outcome stands; a later call changes nothing and wakes nobody.
        if (finished) {
            return;
        }
        finished = true;
        response = std::move(answer);
        error = std::move(failure);
        // Both are set only while a coroutine is suspended on the task. One that comes later sees
        // `finished` under this same mutex in `await_suspend` and does not suspend, so no resume
        // is missed.
        if (receiver && continuation) {
            // Posted while holding the mutex: the receiver cannot be released meanwhile (see ~Awaiter).
            runOn(receiver, [self = shared_from_this()] { self->resume(); });
        }
    }
    finishedCondition.notify_all();
}

// Runs on the receiver's thread. The handle is taken out under the mutex and resumed after its
// release, because the coroutine goes straight on to `await_resume`, which locks the same mutex
// through `result`. If ~Awaiter has cleared the continuation, nothing is resumed.
void HttpTask::State::resume() {
    std::coroutine_handle<> handle;
    {
        std::lock_guard lock(mutex);
        handle = std::exchange(continuation, nullptr);
    }
    if (handle) {
        handle.resume();
    }
}

// Returns a copy, so it may be called repeatedly. A failed transfer throws its stored error each
// time, and a call before the end throws Unknown.
HttpResponse HttpTask::State::result() const {
    std::lock_guard lock(mutex);
    if (!finished) {
        throw HttpTransferError(HttpTransferError::Unknown, QStringLiteral("transfer has not finished"));
    }
    if (error) {
        throw *error;
    }
    return *response;
}

// ---- the worker: one curl multi handle driven on its own thread

namespace {

// The longest a poll waits. libcurl shortens it to its own next timeout, and every change of the work wakes
// it, so this bound never decides when anything happens.
constexpr int idlePollMs = 3'600'000;

// The loaded library. Only the worker calls it, and only once it has loaded it.
const CurlApi& curl() {
    // Dereferenced without a check: the worker gets past `load` only with a table, and the other
    // threads call through it only while `m_multi` is set.
    return *CurlLibrary::api();
}

qint64 mapCurlError(CURLcode code, bool tooLarge, long osErrno, bool bodyReadFailed = false,
                    bool responseWriteFailed = false) {
    // The callbacks' flags go before curl's code, which is too general: a body over the limit ends
    // as a curl write error, which the switch below would turn into Unknown.
    if (tooLarge) {
        return HttpTransferError::DataLengthExceedsMaximum;
    }
    if (bodyReadFailed) {
        return HttpTransferError::CannotOpenFile;
    }
    if (responseWriteFailed) {
        return HttpTransferError::CannotWriteToFile;
    }
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpTransferError::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpTransferError::CannotFindHost;
    case CURLE_COULDNT_CONNECT:
        // The system's errno tells two failures apart: ENETUNREACH means this machine has no route
        // out, while ECONNREFUSED means the host was reached and declined.
        return osErrno == ENETUNREACH || osErrno == ENETDOWN ? HttpTransferError::NotConnectedToInternet
                                                             : HttpTransferError::CannotConnectToHost;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
        return HttpTransferError::NetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL: // our own check ran first: this is an answer that is not HTTP/1 or later
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return HttpTransferError::BadServerResponse;
    case CURLE_BAD_CONTENT_ENCODING:
        return HttpTransferError::CannotDecodeRawData;
    case CURLE_FILESIZE_EXCEEDED:
        return HttpTransferError::DataLengthExceedsMaximum;
    case CURLE_URL_MALFORMAT:
        return HttpTransferError::BadUrl;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return HttpTransferError::SecureConnectionFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return HttpTransferError::ServerCertificateUntrusted;
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CLIENTCERT:
        return HttpTransferError::ClientCertificateRequired;
    case CURLE_ABORTED_BY_CALLBACK:
        return HttpTransferError::Cancelled;
    default:
        return HttpTransferError::Unknown;
    }
}

bool isHeaderSafe(const QByteArray& text) {
    // A CR or LF would end the field and begin another; a NUL would cut the line short, because
    // curl reads it as a C string.
    return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

bool isTokenName(const QByteArray& name) {
    if (name.isEmpty()) {
        return false;
    }
    for (char c : name) {
        // Bytes from 128 up are refused whether plain char is signed or not: signed, they are
        // negative and meet the first test; unsigned, they meet the last.
        if (c <= ' ' || c == ':' || c >= 127) {
            return false;
        }
    }
    return true;
}

QString protocolName(long version) {
    switch (version) {
    case CURL_HTTP_VERSION_1_0:
        return QStringLiteral("http/1.0");
    case CURL_HTTP_VERSION_1_1:
        return QStringLiteral("http/1.1");
    case CURL_HTTP_VERSION_2_0:
        return QStringLiteral("h2");
    case CURL_HTTP_VERSION_3:
        return QStringLiteral("h3");
    default:
        return {};
    }
}

// Must run before the easy handle is cleaned up. curl's times are microseconds counted from the
// transfer's start, not lengths of phases, so each phase runs from an earlier mark to its own.
HttpTaskMetrics collectMetrics(HttpTask::State& state) {
    CURL* easy = state.easy;
    curl_off_t lookup = 0, connect = 0, tls = 0, pretransfer = 0, firstByte = 0, total = 0;
    long newConnections = 0, httpVersion = 0;
    curl().easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    curl().easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect);
    curl().easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &tls);
    curl().easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl().easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
    curl().easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total);
    curl().easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &newConnections);
    curl().easy_getinfo(easy, CURLINFO_HTTP_VERSION, &httpVersion);

    HttpTransactionMetrics t;
    // No new connection is not enough to prove reuse: a transfer that failed before connecting
    // opened none either, but its pretransfer time is still 0.
    t.reusedConnection = newConnections == 0 && pretransfer > 0;
    if (!t.reusedConnection) {
        if (lookup > 0) {
            t.domainLookupStartUs = 0;
            t.domainLookupEndUs = lookup;
        }
        if (connect > 0) {
            t.connectStartUs = lookup;
            // The connect phase includes the TLS handshake. With lookup 5,000, connect 20,000 and
            // tls 50,000, lookup is 0 to 5,000, connect 5,000 to 50,000 and the secure part 20,000
            // to 50,000.
            t.connectEndUs = tls > 0 ? tls : connect;
        }
        if (tls > 0) {
            t.secureConnectionStartUs = connect;
            t.secureConnectionEndUs = tls;
        }
    }
    if (pretransfer > 0) {
        t.requestStartUs = pretransfer;
        // curl has no time for the last byte sent; the debug callback noted it on our own clock.
        const qint64 bound = firstByte > 0 ? firstByte : std::max<qint64>(total, pretransfer);
        // Our clock and curl's start at different moments, so the noted time is held between
        // curl's own marks. With pretransfer 50,000 and first byte 80,000, a last send at 50,400
        // stands, while one at 81,000 becomes 80,000.
        t.requestEndUs = std::clamp<qint64>(state.lastSentUs.value_or(pretransfer), pretransfer, bound);
    }
    if (firstByte > 0) {
        t.responseStartUs = firstByte;
        t.responseEndUs = std::max<qint64>(total, firstByte);
    }
    t.networkProtocol = protocolName(httpVersion);

    HttpTaskMetrics metrics;
    metrics.transactions.append(t);
    // Measured from `begin`, so time spent in the queue or loading the library is not included.
    metrics.taskIntervalUs = state.elapsedUs();
    return metrics;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<HttpTask::State*>(user);
    const size_t bytes = size * count;
    // Checked before the piece is stored, so no more than the limit is ever kept: with a limit of
    // 1,000 and 900 received, a piece of 200 is refused whole.
    if (state->received + qint64(bytes) > state->request.maxResponseBytes) {
        state->tooLarge = true;
        return 0; // curl ends the transfer with a write error
    }
    state->received += qint64(bytes);
    // A negative descriptor means the body is collected in memory; otherwise it goes to the
    // descriptor and `partial.body` stays empty.
    if (state->request.responseFd < 0) {
        state->partial.body.append(data, qsizetype(bytes));
        return bytes;
    }
    // A write may take only part of the bytes: if 10,000 of 16,384 went out, the next round writes
    // the remaining 6,384. An interrupted call is repeated, and a result of zero counts as a
    // failure, since the loop would not advance.
    for (size_t written = 0; written < bytes;) {
        const ssize_t n = ::write(state->request.responseFd, data + written, bytes - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            state->responseWriteFailed = true;
            return 0;
        }
        written += size_t(n);
    }
    return bytes;
}

size_t onReadBody(char* buffer, size_t size, size_t count, void* user) {
    auto* state = static_cast<HttpTask::State*>(user);
    const HttpBodyFile& file = *state->request.bodyFile;
    // Never goes past the announced length, even if the file has grown: with length 100,000,
    // position 98,304 and a buffer of 65,536, it asks for 1,696 bytes. At the end, the 0 returned
    // below tells curl that the body is complete.
    const qint64 wanted = std::min<qint64>(qint64(size * count), file.length - state->bodyPosition);
    if (wanted <= 0) {
        return 0;
    }
    for (;;) {
        // Reads at an explicit offset and leaves the descriptor's own position alone, so
        // `bodyPosition` is the only cursor and a rewind has to change nothing else.
        const ssize_t n = ::pread(file.fd, buffer, size_t(wanted), off_t(file.offset + state->bodyPosition));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // An error, or a file that shrank: the body can no longer be what was announced.
            state->bodyReadFailed = true;
            return CURL_READFUNC_ABORT;
        }
        // A short read is fine: curl calls again for the rest.
        state->bodyPosition += n;
        return size_t(n);
    }
}

int onSeekBody(void* user, curl_off_t offset, int origin) {
    auto* state = static_cast<HttpTask::State*>(user);
    // Only absolute positions inside the body are accepted. One equal to the length is allowed,
    // and the next read then reports the end.
    if (origin != SEEK_SET || offset < 0 || offset > state->request.bodyFile->length) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    state->bodyPosition = qint64(offset); // curl rewinds to send the body again on a fresh connection
    return CURL_SEEKFUNC_OK;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<HttpTask::State*>(user);
    const size_t bytes = size * count;
    // curl hands over one line per call, with its line ending. Trimming removes that, so the blank
    // line that closes the block comes out empty.
    const QByteArray line = QByteArray(data, qsizetype(bytes)).trimmed();
    if (line.startsWith("HTTP/")) {
        state->partial.headers = {}; // a new answer (after 100 Continue): its own fields only
        state->headerBlockEnded = false;
    } else if (line.isEmpty()) {
        state->headerBlockEnded = true;
    } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
        // The first colon splits the line, so `X: a:b` gives the value `a:b`. A line without a
        // colon, or with nothing before it, is dropped.
        state->partial.headers.add(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
    return bytes;
}

int onDebug(CURL*, curl_infotype type, char*, size_t, void* user) {
    if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) {
        auto* state = static_cast<HttpTask::State*>(user);
        // Overwritten with each piece sent, so the time of the last one remains.
        state->lastSentUs = state->elapsedUs();
    }
    return 0;
}

} // namespace

// The part of a session that the worker shares with other threads. No state's `finish` is called
// while `m_mutex` is held, so a delegate may start or cancel transfers from its callback without a
// deadlock.
struct HttpSession::Engine : std::enable_shared_from_this<HttpSession::Engine> {
    explicit Engine(bool ephemeral);

    void startThread();
    void submit(const std::shared_ptr<HttpTask::State>& state);
    void cancel(const std::shared_ptr<HttpTask::State>& state);
    void invalidate(bool cancelRunning);

private:
    bool load();
    void run();
    void begin(const std::shared_ptr<HttpTask::State>& state);
    void end(const std::shared_ptr<HttpTask::State>& state, CURLcode code, bool cancelled);
    static std::optional<HttpTransferError> configure(HttpTask::State& state);

    const bool m_ephemeral;

    std::mutex m_mutex;             // guards the members below it
    std::condition_variable m_wake; // until the multi handle exists, the worker waits for work on this
    CURLM* m_multi = nullptr;       // set once by the worker
    std::optional<HttpTransferError>
        m_failure; // why the worker could not start: every transfer fails with it
    std::deque<std::shared_ptr<HttpTask::State>> m_toStart;
    std::deque<std::shared_ptr<HttpTask::State>> m_toCancel;
    // New transfers are refused from here on; those already queued are still started.
    bool m_invalidated = false;
    bool m_cancelAll = false;
    // Set by the worker when it takes no more work. `m_invalidated` or `m_failure` is set by then
    // as well, so `submit` needs no test of its own for it.
    bool m_stopped = false;

    std::vector<std::shared_ptr<HttpTask::State>> m_running; // worker thread only
};

HttpSession::Engine::Engine(bool ephemeral)
    : m_ephemeral(ephemeral) {}

void HttpSession::Engine::startThread() {
    // The thread keeps the engine alive until every transfer has ended and the session is gone, so nothing
    // joins it; it carries a name so it can be told apart in a debugger or a crash report.
    std::thread worker([self = shared_from_this()] { self->run(); });
    // Linux takes at most 15 characters here; with a longer name the call fails and the thread
    // keeps its old one.
    pthread_setname_np(worker.native_handle(), "velmora.http");
    worker.detach();
}

// Queues the transfer for the worker, or finishes it right here on the caller's thread when the
// engine has failed or been invalidated.
void HttpSession::Engine::submit(const std::shared_ptr<HttpTask::State>& state) {
    std::optional<HttpTransferError> failure;
    {
        std::lock_guard lock(m_mutex);
        if (m_failure) {
            failure = m_failure;
        } else if (!m_invalidated) {
            m_toStart.push_back(state);
            if (m_multi) {
                // Sent under the mutex, so the handle cannot be cleaned up meanwhile: the worker
                // must first mark itself stopped under the same lock. curl allows this call from
                // any thread.
                curl().multi_wakeup(m_multi);
            } else {
                m_wake.notify_one();
            }
            return;
        }
    }
    if (failure) {
        state->finish(std::nullopt, std::move(failure), std::nullopt);
        return;
    }
    state->finish(std::nullopt,
                  HttpTransferError(HttpTransferError::Cancelled, QStringLiteral("session invalidated")),
                  std::nullopt);
}

// Only queues the wish. The task ends later on the worker, and a transfer that completes first
// keeps its result.
void HttpSession::Engine::cancel(const std::shared_ptr<HttpTask::State>& state) {
    std::lock_guard lock(m_mutex);
    // After the worker has stopped, nothing would take the entry out of the queue again, and the
    // multi handle may already be gone.
    if (!m_stopped) {
        m_toCancel.push_back(state);
        if (m_multi) {
            curl().multi_wakeup(m_multi);
        } else {
            m_wake.notify_one();
        }
    }
}

void HttpSession::Engine::invalidate(bool cancelRunning) {
    std::lock_guard lock(m_mutex);
    m_invalidated = true;
    // Once cancelling was asked for, a later gentle call, such as the destructor's, does not take
    // it back.
    m_cancelAll = m_cancelAll || cancelRunning;
    if (m_multi) {
        // Between stopping and clearing `m_multi`, the worker cleans the handle up without the
        // lock, so the pointer alone does not prove that it can be used.
        if (!m_stopped) {
            curl().multi_wakeup(m_multi);
        }
    } else {
        m_wake.notify_one();
    }
}

// Waits for the first transfer, then loads libcurl and makes the multi handle. False when the session ended
// first or the library cannot be loaded; the transfers waiting then fail with the load error.
bool HttpSession::Engine::load() {
    {
        std::unique_lock lock(m_mutex);
        // A session that never transfers anything therefore never opens libcurl. A queued cancel
        // does not end this wait; it is dealt with in the first pass of `run`.
        m_wake.wait(lock, [this] { return !m_toStart.empty() || m_invalidated; });
        if (m_toStart.empty()) {
            m_stopped = true;
            return false;
        }
    }
    CURLM* multi = nullptr;
    HttpTransferError error(HttpTransferError::Unknown, QStringLiteral("libcurl has no multi handle"));
    // Loading happens without the mutex, so callers of `submit` are not held up and go on
    // queueing.
    if (const CurlApi* api = CurlLibrary::api()) {
        multi = api->multi_init();
        if (multi && m_ephemeral) {
            api->multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
        }
    } else {
        error = HttpTransferError(HttpTransferError::Unknown, CurlLibrary::loadError());
    }
    std::deque<std::shared_ptr<HttpTask::State>> failed;
    {
        std::lock_guard lock(m_mutex);
        if (multi) {
            // From here on callers wake the worker through curl instead of the condition variable.
            // Work queued earlier needs no wake-up, as the first pass of `run` collects it.
            m_multi = multi;
            return true;
        }
        // Set in the same locked step that empties the queue: a transfer is either in `failed` or
        // refused by `submit`, and none is left waiting.
        m_failure = error;
        m_stopped = true;
        failed.swap(m_toStart);
        m_toCancel.clear();
    }
    for (const auto& state : failed) {
        state->finish(std::nullopt, error, std::nullopt);
    }
    return false;
}

// Each pass takes the queued work, starts and cancels transfers, lets curl move data, ends what
// has completed, and then sleeps.
void HttpSession::Engine::run() {
    if (!load()) {
        return;
    }
    for (;;) {
        std::deque<std::shared_ptr<HttpTask::State>> toStart, toCancel;
        bool cancelAll;
        {
            std::lock_guard lock(m_mutex);
            toStart.swap(m_toStart);
            toCancel.swap(m_toCancel);
            cancelAll = m_cancelAll;
            // Leaves only when nothing is queued or running, so transfers accepted before the
            // invalidation still reach their end.
            if (m_invalidated && toStart.empty() && m_running.empty()) {
                m_stopped = true;
                break;
            }
        }
        for (const auto& state : toStart) {
            // Starts come before cancels: a transfer submitted and cancelled within one pass must
            // already be in `m_running` when its cancel is looked up, or that cancel would be
            // lost.
            begin(state);
        }
        if (cancelAll) {
            toCancel.insert(toCancel.end(), m_running.begin(), m_running.end());
        }
        for (const auto& state : toCancel) {
            // The transfer may have ended already, or be listed twice, by its own cancel and by
            // `cancelAll`. `end` may only be given a state that is still running.
            if (std::find(m_running.begin(), m_running.end(), state) != m_running.end()) {
                end(state, CURLE_OK, true);
            }
        }

        int active = 0;
        curl().multi_perform(m_multi, &active);
        int queued = 0;
        while (CURLMsg* message = curl().multi_info_read(m_multi, &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            HttpTask::State* raw = nullptr;
            curl().easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
            // Read before `end`, because the message is no longer valid once its handle leaves the
            // multi handle.
            const CURLcode code = message->data.result;
            auto it = std::find_if(m_running.begin(), m_running.end(),
                                   [raw](const auto& state) { return state.get() == raw; });
            if (it != m_running.end()) {
                // A copy of the pointer, because `end` erases the element `it` refers to and goes
                // on using the state.
                end(std::shared_ptr<HttpTask::State>(*it), code, false);
            }
        }

        {
            std::lock_guard lock(m_mutex);
            // Work that arrived during this pass is taken up without sleeping. So is the end of
            // the last transfer after an invalidation, for which no further wake-up would come. A
            // wake-up sent between this check and the poll is not lost: curl remembers it and the
            // poll returns at once.
            if (!m_toStart.empty() || !m_toCancel.empty() || (m_invalidated && m_running.empty())) {
                continue;
            }
        }
        // Sleeps until a transfer moves, libcurl's own next timeout, or a wake-up for new work (submit,
        // cancel, invalidate): an idle engine does not wake at all.
        curl().multi_poll(m_multi, nullptr, 0, idlePollMs, nullptr);
    }
    // Done without the lock: `m_stopped` already keeps `cancel` and `invalidate` away from the
    // handle, and `m_invalidated` does so for `submit`.
    curl().multi_cleanup(m_multi);
    std::lock_guard lock(m_mutex);
    m_multi = nullptr;
}

// Checks the request and sets up its easy handle; a returned error means that the transfer must
// not start. The handle keeps pointers into `state`, which therefore has to outlive it.
std::optional<HttpTransferError> HttpSession::Engine::configure(HttpTask::State& state) {
    const HttpRequest& request = state.request;
    const QString scheme = request.url.scheme();
    if (scheme != u"https" && scheme != u"http") {
        return HttpTransferError(HttpTransferError::UnsupportedUrl, QStringLiteral("unsupported scheme"));
    }
    if (!request.url.isValid() || request.url.host().isEmpty()) {
        return HttpTransferError(HttpTransferError::BadUrl, QStringLiteral("invalid URL"));
    }
    if (!isTokenName(request.method)) {
        return HttpTransferError(HttpTransferError::BadUrl, QStringLiteral("invalid method"));
    }

    CURL* easy = state.easy;
    // curl copies string options, so the temporary may go after this call. CURLOPT_POSTFIELDS
    // below is the exception: it points into the request, which does not change during the
    // transfer.
    curl().easy_setopt(easy, CURLOPT_URL, request.url.toEncoded().constData());
    // Lets `run` find the state again from a completion message.
    curl().easy_setopt(easy, CURLOPT_PRIVATE, &state);
    curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, state.errorBuffer);
    // Keeps curl from using signals for its timeouts, which would not suit a process with several
    // threads.
    curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is returned to the caller as an ordinary answer.
    curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L); // the path goes out as built, dot segments and all
    curl().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    // Rounded to milliseconds and held between 1 and one day, as curl takes 0 for no limit: 2.5
    // seconds gives 2,500, while 0.0004 rounds to 0 and becomes 1.
    curl().easy_setopt(
        easy, CURLOPT_TIMEOUT_MS,
        long(std::clamp(std::llround(request.timeoutSeconds * 1000.0), 1LL, 24LL * 3600 * 1000)));
    // Lets curl refuse an answer by its announced length, before the body arrives; `onBody` counts
    // what is delivered, which also covers an answer that announces none.
    curl().easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request.maxResponseBytes));
    // Gives up when less than one byte per second arrives for this long. curl takes whole seconds,
    // so 0.2 becomes 1 and 2.5 becomes 3; zero or less leaves the check off.
    if (request.stallTimeoutSeconds > 0) {
        curl().easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl().easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                           long(std::max(1.0, std::ceil(request.stallTimeoutSeconds))));
    }
    curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl().easy_setopt(easy, CURLOPT_WRITEDATA, &state);
    curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl().easy_setopt(easy, CURLOPT_HEADERDATA, &state);
    curl().easy_setopt(easy, CURLOPT_DEBUGFUNCTION, onDebug);
    curl().easy_setopt(easy, CURLOPT_DEBUGDATA, &state);
    curl().easy_setopt(easy, CURLOPT_VERBOSE,
                       1L); // only feeds onDebug, which notes when the request was sent

    const QByteArray& method = request.method;
    // These three methods send a body even when the request has none, so an empty one is announced
    // with length 0.
    const bool sendsBody = request.body.has_value() || request.bodyFile.has_value() || method == "POST" ||
                           method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
        // Naming the method alone would leave curl waiting for the body whose length a HEAD answer
        // may announce.
        curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !sendsBody) {
        curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        // Changes only the word in the request line; the options below decide how a body is sent.
        curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.constData());
    }
    if (request.bodyFile) {
        // Makes curl fetch the body through the read callback, while the method named above stays
        // in the request line.
        curl().easy_setopt(easy, CURLOPT_POST, 1L);
        curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                           curl_off_t(std::max<qint64>(0, request.bodyFile->length)));
        curl().easy_setopt(easy, CURLOPT_READFUNCTION, onReadBody);
        curl().easy_setopt(easy, CURLOPT_READDATA, &state);
        curl().easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeekBody);
        curl().easy_setopt(easy, CURLOPT_SEEKDATA, &state);
    } else if (sendsBody) {
        const QByteArray& body = request.body ? *request.body : QByteArray();
        // The explicit size keeps curl from measuring the body as a C string, so one with NUL
        // bytes goes out whole.
        curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body ? request.body->constData() : "");
    }

    // A field with a line break would let a value write further fields: such a request is refused.
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers.fields()) {
        if (!isTokenName(name) || !isHeaderSafe(value)) {
            // The list is not in the state yet, so `begin` could not free it after this refusal.
            curl().slist_free_all(list);
            return HttpTransferError(HttpTransferError::BadUrl, QStringLiteral("invalid header field"));
        }
        // "Name;" is curl's way of sending a field with an empty value.
        const QByteArray line = value.isEmpty() ? QByteArray(name + ';') : QByteArray(name + ": " + value);
        list = curl().slist_append(list, line.constData());
    }
    // No waiting for "100 Continue", and no form content type that the caller did not ask for.
    list = curl().slist_append(list, "Expect:");
    if (!request.headers.contains("Content-Type")) {
        list = curl().slist_append(list, "Content-Type:");
    }
    // curl keeps the pointer and makes no copy, so the list must live until the easy handle is
    // cleaned up.
    state.headerList = list;
    curl().easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    return std::nullopt;
}

// A refused transfer is finished here and never enters `m_running`; for one that enters it, `end`
// does that.
void HttpSession::Engine::begin(const std::shared_ptr<HttpTask::State>& state) {
    state->startedAt = std::chrono::steady_clock::now();
    state->easy = curl().easy_init();
    std::optional<HttpTransferError> refused =
        state->easy ? configure(*state)
                    : HttpTransferError(HttpTransferError::Unknown, QStringLiteral("no handle"));
    if (!refused && curl().multi_add_handle(m_multi, state->easy) != CURLM_OK) {
        refused = HttpTransferError(HttpTransferError::Unknown, QStringLiteral("cannot start transfer"));
    }
    if (refused) {
        // Null when `configure` refused the request before storing a list, which curl accepts.
        curl().slist_free_all(std::exchange(state->headerList, nullptr));
        if (state->easy) {
            curl().easy_cleanup(std::exchange(state->easy, nullptr));
        }
        state->finish(std::nullopt, std::move(refused), std::nullopt);
        return;
    }
    m_running.push_back(state);
}

void HttpSession::Engine::end(const std::shared_ptr<HttpTask::State>& state, CURLcode code, bool cancelled) {
    // The state must be in `m_running`, as erasing at the end position is undefined; both callers
    // look it up first.
    m_running.erase(std::find(m_running.begin(), m_running.end(), state));
    // Metrics, status and errno are all read from the easy handle, so they come before its
    // cleanup.
    const HttpTaskMetrics metrics = collectMetrics(*state);
    long status = 0, osErrno = 0;
    curl().easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
    curl().easy_getinfo(state->easy, CURLINFO_OS_ERRNO, &osErrno);
    // The order matters: the easy handle leaves the multi handle before it is cleaned up, and the
    // header list goes last because the handle refers to it until then.
    curl().multi_remove_handle(m_multi, state->easy);
    curl().easy_cleanup(std::exchange(state->easy, nullptr));
    curl().slist_free_all(std::exchange(state->headerList, nullptr));

    if (cancelled) {
        state->finish(std::nullopt,
                      HttpTransferError(HttpTransferError::Cancelled, QStringLiteral("cancelled")), metrics);
    } else if (code == CURLE_OK && !state->headerBlockEnded) {
        // libcurl reports no error when the connection closes inside the header block.
        state->finish(std::nullopt,
                      HttpTransferError(HttpTransferError::NetworkConnectionLost,
                                        QStringLiteral("connection closed inside the answer's header")),
                      metrics);
    } else if (code == CURLE_OK) {
        // A complete answer counts as a success whatever its status, so a 404 arrives as a
        // response and not as an error.
        HttpResponse response = std::move(state->partial);
        response.status = int(status);
        state->finish(std::move(response), std::nullopt, metrics);
    } else {
        // The buffer, when curl filled it, describes this very failure; the fallback is the
        // general text for the code.
        const QString detail =
            QString::fromUtf8(state->errorBuffer[0] ? state->errorBuffer : curl().easy_strerror(code));
        state->finish(std::nullopt,
                      HttpTransferError(mapCurlError(code, state->tooLarge, osErrno, state->bodyReadFailed,
                                                     state->responseWriteFailed),
                                        QStringLiteral("curl %1: %2").arg(int(code)).arg(detail)),
                      metrics);
    }
}

// ---- HttpTask

HttpTask::HttpTask(std::shared_ptr<State> state)
    : m_state(std::move(state)) {}

// Dropping a task does not cancel it: the engine holds the state, and the transfer runs on.
HttpTask::~HttpTask() = default;

void HttpTask::cancel() {
    if (auto engine = m_state->engine.lock()) {
        engine->cancel(m_state);
    }
}

bool HttpTask::isFinished() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->finished;
}

bool HttpTask::waitForFinished(int timeoutMs) {
    std::unique_lock lock(m_state->mutex);
    // A negative timeout counts as zero, which makes this a plain check. False means that the time
    // ran out and the transfer goes on.
    return m_state->finishedCondition.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                               [this] { return m_state->finished; });
}

HttpResponse HttpTask::result() const {
    return m_state->result();
}

bool HttpTask::Awaiter::await_ready() const noexcept {
    std::lock_guard lock(state->mutex);
    return state->finished;
}

bool HttpTask::Awaiter::await_suspend(std::coroutine_handle<> handle) {
    std::lock_guard lock(state->mutex);
    // The transfer may have ended since `await_ready`. `finish` then found no continuation and
    // will post nothing, so the coroutine must go on at once.
    if (state->finished) {
        return false;
    }
    // That thread needs a running Qt event loop, or the posted resume is never delivered.
    state->receiver = new QObject; // on the awaiting thread, so the resume runs there
    state->continuation = handle;
    return true;
}

HttpResponse HttpTask::Awaiter::await_resume() {
    return state->result();
}

// Also reached when a suspended coroutine is destroyed. Clearing the continuation under the mutex
// makes a `resume` that is already posted find nothing to run.
HttpTask::Awaiter::~Awaiter() {
    if (!state) {
        return;
    }
    QObject* receiver;
    {
        std::lock_guard lock(state->mutex);
        receiver = std::exchange(state->receiver, nullptr);
        state->continuation = nullptr;
    }
    if (receiver) {
        // Later, not now: this may run inside the receiver's own queued call.
        receiver->deleteLater();
    }
}

// ---- HttpSession

HttpSession::HttpSession(bool ephemeral)
    : m_engine(std::make_shared<Engine>(ephemeral)) {
    // Not done in the engine's constructor, because `shared_from_this` works only once a shared
    // pointer owns the engine.
    m_engine->startThread();
}

HttpSession::~HttpSession() {
    // Accepted transfers still run to their end, as the worker's own reference keeps the engine
    // alive.
    m_engine->invalidate(false);
}

HttpSession& HttpSession::shared() {
    static HttpSession* session = new HttpSession(false); // lives for the whole process
    return *session;
}

std::shared_ptr<HttpSession> HttpSession::makeEphemeral() {
    // Has an engine of its own, and with it a separate thread and separate connections.
    return std::shared_ptr<HttpSession>(new HttpSession(true));
}

std::shared_ptr<HttpTask> HttpSession::start(HttpRequest request,
                                             std::shared_ptr<HttpTaskDelegate> delegate) {
    auto state = std::make_shared<HttpTask::State>();
    state->request = std::move(request);
    state->engine = m_engine;
    state->delegate = delegate;
    auto task = std::make_shared<HttpTask>(state);
    if (delegate) {
        // Comes before `submit`, so the delegate knows its task before any metrics can arrive. The
        // worker cannot see the state yet, which is why it is filled in without the mutex.
        delegate->didCreateTask(task);
    }
    m_engine->submit(state);
    return task;
}

void HttpSession::invalidateAndCancel() {
    // Reaches queued transfers too: the worker starts them and ends them as cancelled in the same
    // pass.
    m_engine->invalidate(true);
}

void HttpSession::finishTasksAndInvalidate() {
    m_engine->invalidate(false);
}

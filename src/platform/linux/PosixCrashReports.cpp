#include "platform/CrashReports.h"

#include "base/Paths.h"
#include "platform/LoginSession.h"

#include <glib.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

using namespace Qt::Literals::StringLiterals;

// A record: "VLCRASH1", kind (4 bytes), 4 reserved, process start, begin, end (8 bytes each, little-endian as
// this machine writes them), version and build (40 bytes each, NUL-padded), and an FNV-1a check of all that.

namespace {

using CrashReports::recordSize;

constexpr char magic[8] = {'V', 'L', 'C', 'R', 'A', 'S', 'H', '1'};
constexpr int textBytes = 40;
constexpr int checkOffset = recordSize - 8;
static_assert(8 + 4 + 4 + 3 * 8 + 2 * textBytes + 8 == CrashReports::recordSize);
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

quint64 check(const unsigned char* bytes, int length) {
    quint64 hash = 14695981039346656037ULL;
    for (int i = 0; i < length; ++i) {
        hash ^= bytes[i];
        hash *= 1099511628211ULL;
    }
    return hash;
}

qint64 wallMs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Does not count the time the computer slept.
qint64 monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void fill(unsigned char* out, const CrashReports::Record& record) {
    std::memset(out, 0, recordSize);
    std::memcpy(out, magic, 8);
    const quint32 kind = quint32(record.kind);
    std::memcpy(out + 8, &kind, 4);
    std::memcpy(out + 16, &record.processStartMs, 8);
    std::memcpy(out + 24, &record.beginMs, 8);
    std::memcpy(out + 32, &record.endMs, 8);
    const QByteArray version = record.version.toUtf8().left(textBytes - 1);
    const QByteArray build = record.build.toUtf8().left(textBytes - 1);
    std::memcpy(out + 40, version.constData(), size_t(version.size()));
    std::memcpy(out + 40 + textBytes, build.constData(), size_t(build.size()));
    const quint64 sum = check(out, checkOffset);
    std::memcpy(out + checkOffset, &sum, 8);
}

// ---- what the signal handler uses: prepared at install, touched only with async-signal-safe calls

int runFd = -1;
alignas(8) unsigned char crashRecord[recordSize];
std::atomic<bool> crashed{false};
QString runPath;

void onFatalSignal(int signal) {
    if (!crashed.exchange(true) && runFd >= 0) {
        const qint64 now = wallMs();
        std::memcpy(crashRecord + 24, &now, 8);
        std::memcpy(crashRecord + 32, &now, 8);
        const quint64 sum = check(crashRecord, checkOffset);
        std::memcpy(crashRecord + checkOffset, &sum, 8);
        // One write: a record is either whole or, torn by a second fault, fails its check.
        [[maybe_unused]] const ssize_t written = write(runFd, crashRecord, recordSize);
    }
    // The default action then ends the process as it would have without us (a core, the exit status).
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void installHandlers() {
    // An overflowed stack still runs the handler.
    static std::vector<char> altStack(std::max<size_t>(SIGSTKSZ, 64 * 1024));
    stack_t stack{};
    stack.ss_sp = altStack.data();
    stack.ss_size = altStack.size();
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    for (int signal : fatalSignals) {
        sigaction(signal, &action, nullptr);
    }
}

// ---- the watchdog

// The main thread reports each wait for events as it begins and ends. As a wait ends it arms a one-shot
// kernel timer for the hang limit, and as the next begins it disarms it, so the watchdog thread sleeps until
// the main thread has worked past the limit without a wait: neither an idle program nor one doing short
// bursts of work wakes it. With GLib's event loop (the toolkit's on Linux) the reports come from the main
// context's poll itself, so a handler's work counts whichever way it was dispatched; the dispatcher's
// aboutToBlock and awake enclose the dispatch of timers and sockets too, and serve only without GLib.
std::atomic<qint64> lastBeat{0};      // monotonic ms the main thread last began or ended a wait
std::atomic<qint64> lastBeatWall{0};  // the same moment on the wall clock
std::atomic<bool> mainWaiting{false}; // within a wait for events
int limitTimer = -1;                  // the timerfd the watchdog waits on
int hangLimit = CrashReports::defaultHangLimitMs;
bool mainTiming = false;      // main thread only: the main thread armed the timer since its last wait
GPollFunc glibPoll = nullptr; // the main context's own poll, while ours stands in front of it
pthread_t mainThread{};

void beat() {
    lastBeatWall.store(wallMs());
    lastBeat.store(monotonicMs());
}

// Arms the limit timer to fire `ms` from now (at least 1), or disarms it.
void setLimitTimer(std::optional<qint64> ms) {
    itimerspec when{};
    if (ms) {
        const qint64 after = std::max<qint64>(1, *ms);
        when.it_value.tv_sec = time_t(after / 1000);
        when.it_value.tv_nsec = long(after % 1000) * 1'000'000;
    }
    timerfd_settime(limitTimer, 0, &when, nullptr);
}

void waitBegins() {
    beat();
    mainWaiting.store(true);
    if (mainTiming) {
        mainTiming = false;
        setLimitTimer(std::nullopt);
    }
}

void waitEnds() {
    beat();
    mainWaiting.store(false);
    if (!mainTiming) {
        mainTiming = true;
        setLimitTimer(hangLimit + 1);
    }
}

// The main context's poll: a call that may block is a wait. One that only looks (no timeout, as a loop of
// processEvents makes) is no wait but shows the thread responsive; the watchdog reads that from the beat.
gint timedPoll(GPollFD* fds, guint count, gint timeoutMs) {
    if (!pthread_equal(pthread_self(), mainThread)) {
        return glibPoll(fds, count, timeoutMs); // another thread running the main context for a moment
    }
    if (timeoutMs == 0) {
        beat();
        return glibPoll(fds, count, 0);
    }
    waitBegins();
    const gint ready = glibPoll(fds, count, timeoutMs);
    waitEnds();
    return ready;
}

class Watchdog : public QObject {
public:
    Watchdog(CrashReports::Options options, qint64 processStartMs)
        : m_options(std::move(options))
        , m_processStartMs(processStartMs) {}

    void start() {
        m_timer = new QTimer(this);
        m_timer->setSingleShot(true);
        m_timer->setTimerType(Qt::PreciseTimer);
        connect(m_timer, &QTimer::timeout, this, &Watchdog::check);
        m_fired = new QSocketNotifier(limitTimer, QSocketNotifier::Read, this);
        connect(m_fired, &QSocketNotifier::activated, this, [this] {
            quint64 expirations = 0;
            [[maybe_unused]] const ssize_t read = ::read(limitTimer, &expirations, sizeof expirations);
            check();
        });
        m_since = monotonicMs();
        check();
    }

    void sleepChanged(bool sleeping) {
        m_sleeping = sleeping;
        // A stall that spans a sleep is no hang; lateness counts again from the wake.
        m_hangBeganWall.reset();
        m_since = monotonicMs();
        if (sleeping) {
            m_timer->stop();
        } else {
            check();
        }
    }

private:
    void check() {
        if (m_sleeping) {
            return;
        }
        if (m_hangBeganWall) {
            if (lastBeat.load() <= m_hangBeat) {
                m_timer->start(std::max(10, m_options.heartbeatMs)); // still stuck: look again soon
                return;
            }
            CrashReports::Record record;
            record.kind = CrashReports::Record::Kind::hang;
            record.processStartMs = m_processStartMs;
            record.beginMs = *m_hangBeganWall;
            record.endMs = lastBeatWall.load();
            record.version = m_options.version;
            record.build = m_options.build;
            alignas(8) unsigned char bytes[recordSize];
            fill(bytes, record);
            if (runFd >= 0) {
                [[maybe_unused]] const ssize_t written = write(runFd, bytes, recordSize);
            }
            m_hangBeganWall.reset();
        }
        if (mainWaiting.load()) {
            return; // the next wake arms the timer again
        }
        const qint64 beat = std::max(lastBeat.load(), m_since);
        const qint64 now = monotonicMs();
        if (now - beat > m_options.hangLimitMs) {
            m_hangBeganWall = beat == m_since ? wallMs() - (now - beat) : lastBeatWall.load();
            m_hangBeat = lastBeat.load();
            m_timer->start(std::max(10, m_options.heartbeatMs));
            return;
        }
        // Working, but not yet for the limit since its last report (or since a wake from sleep): look again
        // when it would be. Should it go back to waiting first, that look finds it waiting.
        setLimitTimer(beat + m_options.hangLimitMs + 1 - now);
    }

    CrashReports::Options m_options;
    qint64 m_processStartMs;
    QTimer* m_timer = nullptr;
    QSocketNotifier* m_fired = nullptr;
    bool m_sleeping = false;
    qint64 m_since = 0;
    std::optional<qint64> m_hangBeganWall;
    qint64 m_hangBeat = 0;
};

bool pidAlive(qint64 pid) {
    return pid > 0 && (kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

} // namespace

namespace CrashReports {

QByteArray encode(const Record& record) {
    QByteArray bytes(recordSize, '\0');
    fill(reinterpret_cast<unsigned char*>(bytes.data()), record);
    return bytes;
}

std::optional<Record> decode(const QByteArray& bytes) {
    if (bytes.size() != recordSize || std::memcmp(bytes.constData(), magic, 8) != 0) {
        return std::nullopt;
    }
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.constData());
    quint64 sum = 0;
    std::memcpy(&sum, raw + checkOffset, 8);
    if (sum != check(raw, checkOffset)) {
        return std::nullopt;
    }
    quint32 kind = 0;
    std::memcpy(&kind, raw + 8, 4);
    if (kind != quint32(Record::Kind::crash) && kind != quint32(Record::Kind::hang)) {
        return std::nullopt;
    }
    Record record;
    record.kind = Record::Kind(kind);
    std::memcpy(&record.processStartMs, raw + 16, 8);
    std::memcpy(&record.beginMs, raw + 24, 8);
    std::memcpy(&record.endMs, raw + 32, 8);
    auto text = [raw](int offset) {
        const char* start = reinterpret_cast<const char*>(raw + offset);
        return QString::fromUtf8(start, qsizetype(strnlen(start, textBytes)));
    };
    record.version = text(40);
    record.build = text(40 + textBytes);
    return record;
}

Leftovers leftovers(const QString& folder) {
    Leftovers found;
    const QDir dir(folder);
    const QStringList names = dir.entryList({u"run-*.records"_s}, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        const QString path = dir.filePath(name);
        if (path == runPath) {
            continue;
        }
        // "run-<start ms>-<pid>.records": a run that still goes on keeps its file.
        const QStringList parts = name.chopped(8).split(u'-');
        if (parts.size() == 3 && pidAlive(parts[2].toLongLong()) && parts[2].toLongLong() != getpid()) {
            continue;
        }
        found.files.append(path);
        QFile file(path);
        // A file of records is a few of them; anything far larger is not ours to read.
        if (!file.open(QIODevice::ReadOnly) || file.size() > 1024 * recordSize) {
            continue;
        }
        const QByteArray bytes = file.readAll();
        for (qsizetype at = 0; at + recordSize <= bytes.size(); at += recordSize) {
            if (std::optional<Record> record = decode(bytes.mid(at, recordSize))) {
                found.records.append(*record);
            }
        }
    }
    return found;
}

void remove(const Leftovers& leftovers) {
    for (const QString& path : leftovers.files) {
        QFile::remove(path);
    }
}

QString runFile() {
    return runPath;
}

bool install(const Options& options) {
    static bool installed = false;
    if (installed || !Paths::ensurePrivateFolder(options.folder)) {
        return false;
    }
    const qint64 start = wallMs();
    const QString path =
        QDir(options.folder)
            .filePath(u"run-%1-%2.records"_s.arg(start).arg(QCoreApplication::applicationPid()));
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    limitTimer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (limitTimer < 0) {
        ::close(fd);
        return false;
    }
    installed = true;
    runFd = fd;
    runPath = path;
    Record crash;
    crash.kind = Record::Kind::crash;
    crash.processStartMs = start;
    crash.version = options.version;
    crash.build = options.build;
    fill(crashRecord, crash);
    installHandlers();

    // The watchdog and its own watcher of the login session live on a thread of their own, so a sleep is
    // heard while the main thread is stuck. They end with the thread, on it.
    auto* thread = new QThread;
    thread->setObjectName(u"velmora.watchdog"_s);
    auto* watchdog = new Watchdog(options, start);
    watchdog->moveToThread(thread);
    std::unique_ptr<LoginSession> session = LoginSession::open();
    LoginSession* sleepSource = session.release();
    sleepSource->moveToThread(thread);
    QObject::connect(sleepSource, &LoginSession::prepareForSleep, watchdog, &Watchdog::sleepChanged);
    QObject::connect(thread, &QThread::started, watchdog, &Watchdog::start);
    // The main thread's reports: each end of a wait arms the limit timer, each wait disarms it.
    hangLimit = options.hangLimitMs;
    beat();
    mainTiming = true;
    setLimitTimer(hangLimit + 1);
    static QMetaObject::Connection reports[2];
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher && dispatcher->inherits("QEventDispatcherGlib")) {
        GMainContext* context = g_main_context_default();
        mainThread = pthread_self();
        glibPoll = g_main_context_get_poll_func(context);
        g_main_context_set_poll_func(context, &timedPoll);
    } else if (dispatcher) {
        reports[0] = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher,
                                      &waitBegins, Qt::DirectConnection);
        reports[1] = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, dispatcher, &waitEnds,
                                      Qt::DirectConnection);
    }
    QObject::connect(thread, &QThread::finished, watchdog, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, sleepSource, &QObject::deleteLater);
    // Stopped as the application quits, before the bus and the application object go: termination's own
    // waits are not hangs, and nothing runs on the thread while the process ends. A thread that does not stop
    // in time is left to the process's end.
    if (QCoreApplication* application = QCoreApplication::instance()) {
        QObject::connect(
            application, &QCoreApplication::aboutToQuit, application,
            [thread] {
                // No report reaches the watchdog once it is going.
                if (glibPoll) {
                    g_main_context_set_poll_func(g_main_context_default(), glibPoll);
                }
                for (QMetaObject::Connection& report : reports) {
                    QObject::disconnect(report);
                }
                thread->quit();
                if (thread->wait(1000)) {
                    delete thread;
                }
            },
            Qt::DirectConnection);
    }
    thread->start();
    return true;
}

} // namespace CrashReports

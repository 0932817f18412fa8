/*
 * Tests crash and hang reports in real processes, together with the sleep and session signals that
 * reach them over D-Bus. The CrashReportsChild tests act only in a child run: they install the
 * reports in a folder named by an environment variable, then crash, block or idle.
 * ChildrenLeaveOneRecordOfWhatHappened starts them in turn, each with a new folder, and reads what
 * they left through leftovers(). StandInLogind sends the signals for the sleep case and the
 * LoginSession tests, on a connection apart from the watcher's. The remaining tests check the
 * record format and the choice of leftover files directly.
 */
#include "platform/CrashReports.h"
#include "platform/LoginSession.h"
#include "platform/linux/LogindSession.h"

#include "support/ChildProcess.h"
#include "support/EventLoopWait.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <thread>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString managerPath = u"/org/freedesktop/login1"_s;
const QString sessionPath = u"/org/freedesktop/login1/session/_31"_s;

// logind's manager on a bus connection of its own under a test name: it answers GetSessionByPID with one
// session, and the test sends its signals.
class StandInLogind : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    // The process id in the service name keeps test processes that share a session bus from
    // claiming the same name. `registered` is true only when both the name and the object were
    // accepted, so a test must check it before relying on an answer.
    explicit StandInLogind(const QString& connection)
        : m_connection(connection)
        , m_service(u"org.velmora.test.login%1"_s.arg(getpid())) {
        m_bus.emplace(QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connection));
        registered = m_bus->registerService(m_service) &&
                     m_bus->registerObject(managerPath, this, QDBusConnection::ExportAllSlots);
    }
    ~StandInLogind() override {
        m_bus->unregisterObject(managerPath);
        m_bus->unregisterService(m_service);
        // Qt keeps a connection open while a QDBusConnection still refers to it, so this reference
        // goes before the connection is closed by name.
        m_bus.reset();
        QDBusConnection::disconnectFromBus(m_connection);
    }
    QString service() const { return m_service; }

    // Any thread.
    void prepareForSleep(bool sleeping) {
        QDBusMessage signal = QDBusMessage::createSignal(managerPath, u"org.freedesktop.login1.Manager"_s,
                                                         u"PrepareForSleep"_s);
        signal << sleeping;
        m_bus->send(signal);
    }
    void lock() {
        m_bus->send(QDBusMessage::createSignal(sessionPath, u"org.freedesktop.login1.Session"_s, u"Lock"_s));
    }
    // Takes a QVariant rather than a bool so that a test can also send a value of the wrong type.
    void setActive(const QVariant& active) {
        QDBusMessage signal = QDBusMessage::createSignal(sessionPath, u"org.freedesktop.DBus.Properties"_s,
                                                         u"PropertiesChanged"_s);
        // The arguments follow the standard PropertiesChanged signal: the interface, the changed
        // properties with their values, and the names of invalidated properties, here none.
        signal << u"org.freedesktop.login1.Session"_s
               << QVariantMap{{u"Active"_s, QVariant::fromValue(QDBusVariant(active))}} << QStringList();
        m_bus->send(signal);
    }

    bool registered = false;

public Q_SLOTS:
    // The process id is ignored: whichever process asks is given the session whose path lock() and
    // setActive() send from.
    QDBusObjectPath GetSessionByPID(uint) { return QDBusObjectPath(sessionPath); }

private:
    QString m_connection;
    QString m_service;
    std::optional<QDBusConnection> m_bus;
};

// A watcher on the session bus connection "login-watch" of the stand-in.
std::unique_ptr<LoginSession> watch(const StandInLogind& logind) {
    // Opened beforehand because LogindSession is given the connection's name, not the connection.
    QDBusConnection::connectToBus(QDBusConnection::SessionBus, u"login-watch"_s);
    return std::make_unique<LogindSession>(u"login-watch"_s, logind.service());
}

// The event lasts 10 ms and the process start is fixed: an end of 1'767'225'700'000 gives a begin
// of 1'767'225'699'990, about 100 s after the start.
CrashReports::Record record(CrashReports::Record::Kind kind, qint64 end) {
    return CrashReports::Record{kind, 1'767'225'600'000, end - 10, end, u"1.4.0"_s, u"77"_s};
}

// Set by ChildrenLeaveOneRecordOfWhatHappened for the child it starts, which is how both processes
// agree on the folder.
QString reportsFolder() {
    return qEnvironmentVariable("VELMORA_TEST_REPORTS");
}

// The child's part: installs the reports, heartbeat every 50 ms.
void installInChild() {
    CrashReports::Options options;
    options.folder = reportsFolder();
    options.version = u"1.4.0"_s;
    options.build = u"77"_s;
    options.heartbeatMs = 50;
    ASSERT_TRUE(CrashReports::install(options));
    QTest::qWait(300); // the watchdog and its bus watch are up
}

// Sleeps without running the event loop, which is what makes it a hang; QTest::qWait would keep
// handling events. 2600 ms becomes 2'600'000 microseconds.
void stallMainThread(int ms) {
    usleep(useconds_t(ms) * 1000);
}

// How often the thread `tid` of this process has given up the processor: one per wake-up of a sleeping
// thread.
qint64 voluntarySwitches(const QString& tid) {
    QFile status(u"/proc/self/task/%1/status"_s.arg(tid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The kernel also reports nonvoluntary_ctxt_switches; matching from the start of the line
        // keeps that one out. The number follows a colon and a tab, hence the trim.
        if (line.startsWith("voluntary_ctxt_switches:")) {
            return line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
    }
    return -1;
}

// Linux cuts a thread's name to 15 characters, so "velmora.watchdog", which has 16, reads back as
// "velmora.watchdo". The comparison therefore asks whether the wanted name starts with the one
// found, not the reverse. Returns an empty string when no thread matches.
QString threadNamed(const QString& name) {
    for (const QString& tid : QDir(u"/proc/self/task"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(u"/proc/self/task/%1/comm"_s.arg(tid));
        if (comm.open(QIODevice::ReadOnly) && name.startsWith(QString::fromUtf8(comm.readAll().trimmed()))) {
            return tid;
        }
    }
    return {};
}

} // namespace

TEST(CrashReports, RecordsRoundTripAndDamagedOnesAreRefused) {
    const CrashReports::Record hang = record(CrashReports::Record::Kind::hang, 1'767'225'700'000);
    const QByteArray bytes = CrashReports::encode(hang);
    ASSERT_EQ(bytes.size(), CrashReports::recordSize);
    EXPECT_EQ(CrashReports::decode(bytes), hang);

    // The copies share their data until one is written to, so each change below leaves `bytes`
    // whole for the next copy.
    QByteArray flipped = bytes;
    flipped[30] = char(flipped[30] ^ 1);
    QByteArray otherFormat = bytes;
    otherFormat[7] = '2';
    QByteArray badKind = bytes;
    badKind[8] = 9;
    const struct {
        const char* label;
        QByteArray bytes;
    } refused[] = {
        {"truncated", bytes.left(100)},
        {"a flipped bit", flipped},
        {"another format", otherFormat},
        {"an unknown kind", badKind},
        {"zeros", QByteArray(CrashReports::recordSize, '\0')},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(CrashReports::decode(c.bytes)) << c.label;
    }
    // Long version texts are cut, never overrun.
    CrashReports::Record longer = hang;
    longer.version = QString(60, u'9');
    EXPECT_EQ(CrashReports::decode(CrashReports::encode(longer))->version, QString(39, u'9'));
}

TEST(CrashReports, LeftoversSkipPartialRecordsAndRunsStillGoing) {
    TempHome home;
    const QString folder = home.file(u"reports"_s);
    QDir().mkpath(folder);
    const QByteArray crash =
        CrashReports::encode(record(CrashReports::Record::Kind::crash, 1'767'225'700'000));
    const QByteArray hang = CrashReports::encode(record(CrashReports::Record::Kind::hang, 1'767'225'800'000));
    auto write = [&folder](const QString& name, const QByteArray& bytes) {
        QFile file(folder + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    // A dead run (pid 1 is never ours, and is alive: so use a pid that cannot exist).
    write(u"run-1-999999999.records"_s, crash + hang + hang.left(50));
    // A dead run that recorded nothing: its file holds no record but still has to be listed for
    // removal.
    write(u"run-2-999999998.records"_s, {});
    // A run still going (the test itself) keeps its file.
    write(u"run-3-%1.records"_s.arg(getppid()), crash);
    write(u"notes.txt"_s, crash);

    // The first file gives its two whole records in the order written, and its 50-byte tail is
    // dropped. With the empty file that makes two records from two files.
    const CrashReports::Leftovers left = CrashReports::leftovers(folder);
    ASSERT_EQ(left.records.size(), 2);
    EXPECT_EQ(left.records[0].kind, CrashReports::Record::Kind::crash);
    EXPECT_EQ(left.records[1].kind, CrashReports::Record::Kind::hang);
    EXPECT_EQ(left.files.size(), 2);
    CrashReports::remove(left);
    // The file of the live process and notes.txt are still there: removal touches just the files
    // that leftovers() listed.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 2);
}

// ---- children that crash, hang and sleep

TEST(CrashReportsChild, RaisesSegv) {
    if (!isChildRun()) {
        GTEST_SKIP();
    }
    installInChild();
    // Ends the child by a signal, which the parent sees as exit code -1.
    raise(SIGSEGV);
}

TEST(CrashReportsChild, BlocksPastTheHangLimit) {
    if (!isChildRun()) {
        GTEST_SKIP();
    }
    installInChild();
    stallMainThread(2600);
    // The main thread runs its event loop again, so the end of the hang can be noticed and
    // recorded before the process exits.
    QTest::qWait(400);
}

TEST(CrashReportsChild, StallsAcrossASleep) {
    if (!isChildRun()) {
        GTEST_SKIP();
    }
    StandInLogind logind(u"stand-in-logind"_s);
    ASSERT_TRUE(logind.registered);
    LoginSession::setFactory([&logind] { return watch(logind); });
    installInChild();
    // The stall begins, the computer sleeps, wakes, and the main thread comes back soon after.
    std::thread sleeper([&logind] {
        // The stall runs from 0 to 3000 ms, with sleep announced at about 300 ms and waking at
        // about 2600 ms. That leaves some 300 ms of stall before the sleep and 400 ms after it,
        // both far below the limit, so the parent expects no record although the whole stall
        // exceeds it.
        usleep(300'000);
        logind.prepareForSleep(true);
        usleep(2'300'000);
        logind.prepareForSleep(false);
    });
    stallMainThread(3000);
    // The thread uses `logind` by reference, so it has to end before this function does.
    sleeper.join();
    QTest::qWait(400);
    // The factory holds a reference to the local `logind` and must not outlive it.
    LoginSession::setFactory({});
}

// An idle main thread is left asleep, and so is the watchdog: neither wakes on a timer of its own.
TEST(CrashReportsChild, IdlesWithoutWakingUp) {
    if (!isChildRun()) {
        GTEST_SKIP();
    }
    installInChild();
    const QString watchdog = threadNamed(u"velmora.watchdog"_s);
    // Without this check the test could pass on nothing: an empty id makes voluntarySwitches
    // return -1 both times, and the difference of 0 is within the bound.
    ASSERT_FALSE(watchdog.isEmpty());
    // On Linux the main thread's id equals the process id.
    const QString main = QString::number(getpid());
    const qint64 watchdogBefore = voluntarySwitches(watchdog);
    const qint64 mainBefore = voluntarySwitches(main);
    QEventLoop idle;
    QTimer::singleShot(1500, &idle, &QEventLoop::quit);
    idle.exec();
    // With a heartbeat every 50 ms each would have woken 30 times.
    EXPECT_LE(voluntarySwitches(watchdog) - watchdogBefore, 3);
    EXPECT_LE(voluntarySwitches(main) - mainBefore, 5);
    // Work that outlasts the limit is still seen once the thread is awake again.
    stallMainThread(2300);
    QTest::qWait(300);
}

// A handler of the running event loop that blocks past the limit: the usual hang.
TEST(CrashReportsChild, BlocksInAnEventHandler) {
    if (!isChildRun()) {
        GTEST_SKIP();
    }
    installInChild();
    QEventLoop loop;
    // The handler starts at about 100 ms and blocks until about 2700 ms. The loop then runs on
    // until 3100 ms, which leaves some 400 ms for the hang's end to be recorded.
    QTimer::singleShot(100, &loop, [] { stallMainThread(2600); });
    QTimer::singleShot(3100, &loop, &QEventLoop::quit);
    loop.exec();
}

// A main thread that wakes often for short work does not wake the watchdog each time: only work that outlasts
// the limit does.
TEST(CrashReportsChild, ShortWorkLeavesTheWatchdogAsleep) {
    if (!isChildRun()) {
        GTEST_SKIP();
    }
    installInChild();
    const QString watchdog = threadNamed(u"velmora.watchdog"_s);
    ASSERT_FALSE(watchdog.isEmpty());
    const qint64 before = voluntarySwitches(watchdog);
    QEventLoop busy;
    QTimer tick;
    int ticks = 0;
    QObject::connect(&tick, &QTimer::timeout, &busy, [&] {
        // 40 ticks of 25 ms take about one second. A watchdog woken by each of them would show
        // some 40 switches against the 3 allowed below.
        if (++ticks == 40) {
            busy.quit();
        }
    });
    tick.start(25);
    busy.exec();
    EXPECT_LE(voluntarySwitches(watchdog) - before, 3) << "over " << ticks << " wakes of the main thread";
    stallMainThread(2300);
    QTest::qWait(300);
}

TEST(CrashReports, ChildrenLeaveOneRecordOfWhatHappened) {
    const struct {
        const char* child;
        bool crashes;
        QList<CrashReports::Record::Kind> kinds;
    } cases[] = {
        {"CrashReportsChild.RaisesSegv", true, {CrashReports::Record::Kind::crash}},
        {"CrashReportsChild.BlocksPastTheHangLimit", false, {CrashReports::Record::Kind::hang}},
        {"CrashReportsChild.BlocksInAnEventHandler", false, {CrashReports::Record::Kind::hang}},
        {"CrashReportsChild.StallsAcrossASleep", false, {}},
        {"CrashReportsChild.IdlesWithoutWakingUp", false, {CrashReports::Record::Kind::hang}},
        {"CrashReportsChild.ShortWorkLeavesTheWatchdogAsleep", false, {CrashReports::Record::Kind::hang}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.child);
        TempHome home;
        const QString folder = home.file(u"reports"_s);
        // Taken before the child starts, so it is a lower bound for the start time in its records.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const ChildRun run =
            runTestInChild(QString::fromLatin1(c.child), {{u"VELMORA_TEST_REPORTS"_s, folder}});
        // Exit code -1 has to go with the crashing case and no other. The rest must return 0,
        // which also shows that the assertions inside the child held.
        EXPECT_EQ(run.exitCode == -1, c.crashes) << run.output.toStdString();
        if (!c.crashes) {
            EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        }
        const CrashReports::Leftovers left = CrashReports::leftovers(folder);
        QList<CrashReports::Record::Kind> kinds;
        for (const CrashReports::Record& found : left.records) {
            kinds.append(found.kind);
            EXPECT_EQ(found.version, u"1.4.0"_s);
            EXPECT_EQ(found.build, u"77"_s);
            EXPECT_GE(found.processStartMs, before);
            EXPECT_GE(found.endMs, found.beginMs);
            if (found.kind == CrashReports::Record::Kind::hang) {
                EXPECT_GE(found.endMs - found.beginMs, 2000);
            }
        }
        // Comparing whole lists also catches surplus records, such as one hang reported twice.
        EXPECT_EQ(kinds, c.kinds);
        // A run without any record, like the one that stalls across a sleep, leaves its file too.
        EXPECT_EQ(left.files.size(), 1);
    }
}

// ---- the login session's events

TEST(LoginSession, LogindSignalsReachTheWatcher) {
    StandInLogind logind(u"stand-in-logind"_s);
    ASSERT_TRUE(logind.registered);
    std::unique_ptr<LoginSession> session = watch(logind);
    QSignalSpy sleeping(session.get(), &LoginSession::prepareForSleep);
    QSignalSpy locked(session.get(), &LoginSession::locked);
    QSignalSpy active(session.get(), &LoginSession::activeChanged);
    QTest::qWait(200); // the session is asked for without waiting
    logind.prepareForSleep(true);
    logind.lock();
    logind.setActive(false);
    logind.setActive(u"no"_s); // not a boolean: ignored
    logind.setActive(false);   // no change: not repeated
    logind.setActive(true);
    logind.prepareForSleep(false);
    // D-Bus delivers one sender's messages in order, so once the second sleep signal is here, the
    // earlier ones have been handled and the counts are final. Of the four setActive calls two are
    // signalled: the first false and the closing true.
    ASSERT_TRUE(waitUntil([&] { return sleeping.size() == 2 && active.size() == 2; }, 30'000));
    EXPECT_TRUE(sleeping[0][0].toBool());
    EXPECT_FALSE(sleeping[1][0].toBool());
    EXPECT_EQ(locked.size(), 1);
    EXPECT_FALSE(active[0][0].toBool());
    EXPECT_TRUE(active[1][0].toBool());
}

TEST(LoginSession, WithoutLogindNothingIsSignalledAndNothingBlocks) {
    QDBusConnection::connectToBus(QDBusConnection::SessionBus, u"login-watch"_s);
    // Nobody owns this service name, so the request for the session cannot succeed.
    LogindSession session(u"login-watch"_s, u"org.velmora.test.nobody"_s);
    QSignalSpy sleeping(&session, &LoginSession::prepareForSleep);
    QTest::qWait(100);
    EXPECT_EQ(sleeping.size(), 0);
}

#include "CrashReportsTest.moc"

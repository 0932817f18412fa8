#include "app/App.h"

#include "app/AppDelegate.h"
#include "app/AppWiring.h"
#include "app/InstanceChannel.h"
#include "app/SettingsRecovery.h"
#include "base/LogRedaction.h"
#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "desktop/ShortcutMonitor.h"
#include "learning/StyleLearner.h"
#include "personal/PersonalDiskLearningIndex.h"
#include "personal/PersonalKeychain.h"
#include "platform/CachedKeychain.h"
#include "platform/DisplayServer.h"
#include "sync/AccountDataSync.h"
#include "sync/AccountPersonalization.h"
#include "ui/uploads/VideoView.h"

#include <QApplication>
#include <QClipboard>
#include <QIcon>
#include <QSocketNotifier>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// The session ending (SIGTERM, SIGHUP) or Ctrl-C in a terminal quits through the event loop, so the draft
// is kept and the output unmuted as on any quit.
void quitOnTerminationSignals(QApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char buffer[16];
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        QApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

// How long quitting waits in all for the work queued to the subsystems' queues (saves, the log).
constexpr int finishQueuesMs = 1000;

// The exit status of a process whose display went away.
constexpr int lostDisplayStatus = 1;

// What a normal end would have written, written before the process ends without the toolkit's teardown: the
// queued work, the log, the pool's work and the learning read index, a file of this process alone.
void finishWrites() {
    SerialQueue::finishAll(finishQueuesMs);
    QThreadPool::globalInstance()->waitForDone();
    PersonalDiskLearningIndex::discardCurrent();
    SupportDiagnostics::flush();
}

// The account queues write through the keychain cache of App::run; they end before the statics do.
void finishAccountWork() {
    AccountPersonalization::finishSharedWork();
    AccountDataSync::finishSharedWork();
    StyleLearner::finishSharedWork();
}

// When the display goes away the toolkit ends the process itself, with exit(), from inside its event loop:
// nothing of the usual quit would run, and the statics would be destroyed under threads that still use them.
// It warns on the main thread just before, with its connection already marked broken; that is where this gets
// in first: it keeps what a quit keeps (the round's draft above all) and ends the process itself, without
// returning to the toolkit and without running the statics' destructors. The event loop cannot run any more
// (each turn would reach the toolkit's exit), so nothing here waits on it.
class LostDisplayWatch {
public:
    explicit LostDisplayWatch(AppDelegate& delegate) {
        s_delegate = &delegate;
        s_previous = qInstallMessageHandler(&onMessage);
    }
    ~LostDisplayWatch() {
        qInstallMessageHandler(s_previous);
        s_delegate = nullptr;
    }
    LostDisplayWatch(const LostDisplayWatch&) = delete;
    LostDisplayWatch& operator=(const LostDisplayWatch&) = delete;

private:
    static void onMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (s_previous) {
            s_previous(type, context, message);
        }
        // Only the main thread reads this watch's state (and only it runs the toolkit's event loop).
        const QCoreApplication* application = QCoreApplication::instance();
        if (type != QtWarningMsg || !application || QThread::currentThread() != application->thread() ||
            s_ending || !s_delegate || !DisplayServer::connectionLost()) {
            return;
        }
        s_ending = true;
        SupportDiagnostics::log(u"diagnostic"_s,
                                {{u"message"_s, redactForLog(u"display connection lost: ending"_s)}});
        Keychain::current().prepareForQuit();
        s_delegate->applicationLostDisplay();
        finishAccountWork();
        finishWrites();
        std::fflush(nullptr);
        ::_exit(lostDisplayStatus);
    }

    static inline AppDelegate* s_delegate = nullptr;
    static inline QtMessageHandler s_previous = nullptr;
    static inline bool s_ending = false;
};

// Ends the process once everything that saves has finished, without the toolkit's global teardown: that only
// frees what the process is about to lose anyway, and loads the whole font configuration first to do so.
// Declared right after the application object, so that it runs once the delegate and the channel are gone and
// while the application object still runs the queues. What a normal end would have written is written first
// (finishWrites; the pool's work is what the application object's destructor would wait for).
class EndProcess {
public:
    EndProcess() = default;
    EndProcess(const EndProcess&) = delete;
    EndProcess& operator=(const EndProcess&) = delete;
    ~EndProcess() {
        if (!status) {
            return; // the loop never ended: an exception is on its way out
        }
        finishWrites();
        // Owned clipboard contents are handed to the desktop's clipboard manager by the toolkit's teardown;
        // without it what the user copied (or had restored after a paste) would go with the process.
        const QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard->ownsClipboard() || clipboard->ownsSelection()) {
            return;
        }
        std::fflush(nullptr);
        ::_exit(*status);
    }

    // Set once the event loop has ended.
    std::optional<int> status;
};

} // namespace

int App::run(int argc, char** argv) {
    // Without a display the toolkit would abort with a core dump: say why in one line instead.
    if (const std::optional<QString> failure = DisplayServer::openFailure()) {
        std::fprintf(stderr, "%s\n", failure->toLocal8Bit().constData());
        return 1;
    }
    // The session is kept in memory and read off the main thread once the tray icon is up, so that neither
    // the way to the icon nor a round waits on the Secret Service (a locked keyring holds a call while its
    // prompt is up).
    NotificationCenter::instance();
    // Qt 6.4 would pick GStreamer; the uploads preview plays through ffmpeg. Chosen before any media object.
    UploadVideoView::chooseMediaBackend();
    // The account flags and the owner are read on every capture and every 30 s: kept in memory, never
    // remembered as missing while the keyring cannot answer.
    static CachedKeychain keychain(Keychain::current(), &PersonalKeychain::isCachedItem);
    Keychain::setCurrent(&keychain);
    AuthKeychain::keepSessionInMemory();
    // The platform goes in as an argument rather than the environment, which programs started from here
    // inherit.
    std::vector<char*> arguments(argv, argv + argc);
    char platformSwitch[] = "-platform";
    QByteArray platform = DisplayServer::platform().toLocal8Bit();
    arguments.push_back(platformSwitch);
    arguments.push_back(platform.data());
    arguments.push_back(nullptr);
    int count = argc + 2;
    // Qt's X11 windows hand their pixels to the server in shared memory, and before they paint again where
    // they painted last they wait for the server to have read it: a round trip, which wakes the toolkit's X
    // thread too, for every repaint of the same place (each second of a countdown's label). Sent over the
    // connection, the pixels need no such wait. Qt reads the switch as it opens its connection; the programs
    // started from here do not inherit it.
    const bool sharedPixelsSwitch = qEnvironmentVariableIsEmpty("QT_XCB_NO_MITSHM");
    if (sharedPixelsSwitch) {
        qputenv("QT_XCB_NO_MITSHM", "1");
    }
    QApplication app(count, arguments.data());
    if (sharedPixelsSwitch) {
        qunsetenv("QT_XCB_NO_MITSHM");
    }
    EndProcess end;
    QApplication::setApplicationName(u"Velmora"_s);
    QApplication::setOrganizationDomain(u"velmora.app"_s);
    QApplication::setDesktopFileName(u"app.velmora.mac"_s);
    // Every window's icon (the first-run window and message boxes too), where the desktop does not take it
    // from the desktop file.
    QApplication::setWindowIcon(QIcon(u":/icons/velmora.svg"_s));
    QApplication::setQuitOnLastWindowClosed(false);
    quitOnTerminationSignals(app);
    // The accessibility trust is asked for once the tray icon is up (AppDelegate::finishLaunching).
    AppState::deferPermissionsRead();
    // The icon first, before the subsystems are wired and the event loop's first turn (the toolkit's own
    // accessibility bridge): nobody can click it before the loop runs, and by then all is wired.
    AppDelegate delegate;
    LostDisplayWatch lostDisplay(delegate);
    delegate.showStatusItem();
    // After the icon: the read would share the session bus and the processor with the icon's own bus calls.
    std::thread([] {
        pthread_setname_np(pthread_self(), "velmora.session");
        AuthKeychain::loadSession();
    }).detach();
    // Before the stores read who is signed in: a settings file set aside at this start is rebuilt from the
    // keyring's session and the account's data (waits for the session read above).
    if (SettingsRecovery::settingsWereReset()) {
        SettingsRecovery::rebuildSignedInAccount();
    }
    AppWiring::connectSubsystems();

    // Reads every setting. Its showInDock has nothing to switch here: there is no Dock.
    AppState::shared();

    // A later start of the program asks for the window through this channel; it listens once launching has
    // finished, and the later start waits for it until then.
    InstanceChannel channel;
    channel.handle(InstanceChannel::reopenCommand,
                   [&delegate] { delegate.applicationShouldHandleReopen(false); });
    channel.handle(InstanceChannel::toggleDictationCommand,
                   [] { ShortcutMonitor::shared().trigger(ShortcutAction::dictate); });
    channel.handle(InstanceChannel::toggleTranslationCommand,
                   [] { ShortcutMonitor::shared().trigger(ShortcutAction::translate); });
    QObject::connect(&delegate, &AppDelegate::launchFinished, &channel, [&channel] { channel.listen(); });

    delegate.applicationWillFinishLaunching();
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] {
        // A keyring that hangs would hold quitting (and the work drained below) for as long as it hangs.
        Keychain::current().prepareForQuit();
        delegate.applicationWillTerminate();
    });
    end.status = QApplication::exec();
    finishAccountWork();
    return *end.status;
}

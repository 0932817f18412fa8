/*
 * Runs the built program as a child process on a private session bus whose keyring is absent,
 * never comes up or never answers, and checks from outside that a window appears within ten
 * seconds and that the program quits in time. Both tests find the window through X, by the child's
 * process id; the second also reads its text through the desktop's accessibility bus. Since the
 * child lives on another bus, AccessibilityBusLink has to announce the desktop's address there
 * before the child starts. The polling loops pump the test tray on each turn and give up early
 * when the child is no longer running.
 */
#include "TestTray.h"
#include "platform/Accessibility.h"
#include "support/PrivateKeyring.h"
#include "support/TempHome.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <sys/prctl.h>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Whether a viewable window of process `pid`, big enough to be a page, is on the screen.
bool hasShownWindow(Display* display, qint64 pid) {
    // Only direct children of the root window are searched, and the loop stops at the first match.
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        return false;
    }
    bool shown = false;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    for (unsigned i = 0; i < count && !shown; ++i) {
        XWindowAttributes attributes;
        // IsViewable means that the window and all its ancestors are mapped; a window that exists
        // but is not yet mapped does not count as shown.
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable ||
            attributes.width < 100) {
            continue;
        }
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        // At most one 32-bit unit is asked for. A property that is absent or has another type
        // still gives Success, but with no items, so the item count is checked before the value is
        // read.
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &items, &remaining, &data) == Success &&
            data) {
            // Xlib hands out 32-bit property items as C longs, which are 64 bits wide on 64-bit
            // Linux, hence the cast to unsigned long and not to a 32-bit type.
            shown = items == 1 && qint64(*reinterpret_cast<unsigned long*>(data)) == pid;
            XFree(data);
        }
    }
    if (children) {
        XFree(children);
    }
    return shown;
}

// The accessibility bus of the test desktop, which a program on a session bus of its own is told of.
QString accessibilityBus() {
    // This is the process's shared connection to the desktop's session bus; the unref at the end
    // gives back only the reference taken here.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        return {};
    }
    QString address;
    // GLib checks the reply against "(s)", so a reply of another shape arrives as null, like a
    // failed or timed-out call, and the address stays empty.
    if (GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                      "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 60'000, nullptr, nullptr)) {
        const gchar* text = nullptr;
        // "&s" lends a pointer into the reply instead of copying, so the text must be turned into
        // a QString before the reply is released.
        g_variant_get(reply, "(&s)", &text);
        address = QString::fromUtf8(text);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return address;
}

// The desktop's accessibility bus announced on another session bus, as the desktop's at-spi-bus-launcher does
// on its own: a program started on that bus then shows its windows to the desktop's assistive tools.
class AccessibilityBusLink {
public:
    // Blocks until the thread has finished its set-up, whether that worked or not; the caller must
    // then ask ready(). All the D-Bus work happens on that thread, so the address is served even
    // while the test's own thread sleeps or waits for the child.
    AccessibilityBusLink(const QString& sessionBus, const QString& accessibilityBus)
        : m_address(accessibilityBus.toUtf8())
        , m_context(g_main_context_new())
        , m_loop(g_main_loop_new(m_context, FALSE)) {
        m_thread = std::thread([this, sessionBus] {
            // GDBus delivers an object's calls to the context that was the thread's default when
            // the object was registered. The push must therefore come before the registrations,
            // and m_loop must run this same context.
            g_main_context_push_thread_default(m_context);
            // A connection of its own, not the shared one, so it can be closed at the end without
            // touching other users. The message-bus flag makes GDBus send the initial Hello,
            // without which the bus would accept no further calls.
            m_bus = g_dbus_connection_new_for_address_sync(
                sessionBus.toUtf8().constData(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.a11y.Bus'><method name='GetAddress'>"
                "<arg type='s' direction='out'/></method></interface>"
                "<interface name='org.a11y.Status'><property name='IsEnabled' type='b' access='read'/>"
                "<property name='ScreenReaderEnabled' type='b' access='read'/></interface></node>",
                nullptr);
            static const GDBusInterfaceVTable busVtable = {
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer data) {
                    // `data` points at m_address, which stays valid for every call because the
                    // destructor joins the thread before the members go.
                    g_dbus_method_invocation_return_value(
                        invocation, g_variant_new("(s)", static_cast<QByteArray*>(data)->constData()));
                },
                nullptr,
                nullptr,
                {}};
            // One getter serves both properties without looking at the name, so IsEnabled and
            // ScreenReaderEnabled both read as true.
            static const GDBusInterfaceVTable statusVtable = {
                nullptr,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                   gpointer) { return g_variant_new_boolean(TRUE); },
                nullptr,
                {}};
            bool ready = m_bus && node;
            if (ready) {
                // The indexes follow the order in the XML above: 0 is org.a11y.Bus, 1 is
                // org.a11y.Status. Reordering the XML would pair an interface with the wrong
                // table. Both objects are registered before the name is requested, so whoever sees
                // the name can already call them.
                ready = g_dbus_connection_register_object(m_bus, "/org/a11y/bus", node->interfaces[0],
                                                          &busVtable, &m_address, nullptr, nullptr) &&
                        g_dbus_connection_register_object(m_bus, "/org/a11y/bus", node->interfaces[1],
                                                          &statusVtable, nullptr, nullptr, nullptr);
            }
            if (ready) {
                GVariant* reply = g_dbus_connection_call_sync(
                    m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "RequestName", g_variant_new("(su)", "org.a11y.Bus", 4u /* do not queue */),
                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 60'000, nullptr, nullptr);
                // The bus answers 1 when the caller has become the name's primary owner. A failed
                // call leaves 0 here, and a name held by someone else gives another number, so
                // both count as not ready.
                guint32 result = 0;
                if (reply) {
                    g_variant_get(reply, "(u)", &result);
                    g_variant_unref(reply);
                }
                ready = result == 1;
            }
            // Each registration holds its own reference to its interface description, so the
            // parsed node can be released now.
            if (node) {
                g_dbus_node_info_unref(node);
            }
            // m_ready has to be stored before m_started: the constructor returns as soon as it
            // sees m_started, and the caller reads ready() right after.
            m_ready = ready;
            m_started = true;
            // The loop runs even when the set-up failed, so the destructor can end the thread in
            // the same way in both cases.
            g_main_loop_run(m_loop);
            if (m_bus) {
                g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
                g_object_unref(m_bus);
            }
            g_main_context_pop_thread_default(m_context);
        });
        while (!m_started) {
            QThread::msleep(5);
        }
    }
    ~AccessibilityBusLink() {
        // The quit is queued on the context and carried out by the loop itself. Calling
        // g_main_loop_quit directly could come between m_started and g_main_loop_run, where it
        // would be lost and the join would wait forever.
        g_main_context_invoke(
            m_context,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop);
        // The thread uses the loop and the context until its last line, so both are released only
        // after the join.
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }
    AccessibilityBusLink(const AccessibilityBusLink&) = delete;
    AccessibilityBusLink& operator=(const AccessibilityBusLink&) = delete;

    bool ready() const { return m_ready; }

private:
    QByteArray m_address;
    GMainContext* m_context;
    GMainLoop* m_loop;
    // Set, used and released on m_thread only, so it needs no lock.
    GDBusConnection* m_bus = nullptr;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_ready{false};
    std::thread m_thread;
};

// Whether a text of the application's windows (a label's name) contains `wanted`; a bounded walk.
bool showsText(qint64 pid, const QString& wanted) {
    // No application is an ordinary answer while the program is still starting; returning false
    // lets the caller poll again.
    const std::shared_ptr<AccessibleElement> application = Accessibility::current().application(pid);
    if (!application) {
        return false;
    }
    int visited = 0;
    const std::function<bool(AccessibleElement&, int)> walk = [&](AccessibleElement& element, int depth) {
        // `visited` counts over the whole walk, not per branch: from the 2,001st element on, each
        // call returns false at once and the walk unwinds. A match beyond either limit is reported
        // as not shown.
        if (++visited > 2'000 || depth > 40) {
            return false;
        }
        if (element.title().value_or(QString()).contains(wanted)) {
            return true;
        }
        for (const auto& child :
             element.children().value_or(std::vector<std::shared_ptr<AccessibleElement>>{})) {
            // Goes depth first and stops at the first hit. A missing child list counts as empty,
            // and null children are passed over.
            if (child && walk(*child, depth + 1)) {
                return true;
            }
        }
        return false;
    };
    return walk(*application, 0);
}

} // namespace

// A session bus where no keyring runs or can be started: the first window comes without waiting for one.
TEST(NoKeyringAtStart, TheFirstWindowDoesNotWaitForAKeyring) {
    // A machine without the desktop or dbus-daemon skips the test, but CI fails, so that a broken
    // CI set-up cannot pass unnoticed as a skip.
    if (!qEnvironmentVariableIsSet("VELMORA_TEST_DESKTOP") || !PrivateKeyring::available()) {
        if (qEnvironmentVariableIsSet("CI")) {
            FAIL() << "CI must run the start without a keyring on the test desktop";
        }
        GTEST_SKIP() << "needs the test desktop and dbus-daemon";
    }
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    TestTray tray;
    {
        // The inner scope destroys the child first, then its home and its bus, all before the
        // display is closed.
        PrivateKeyring bus;
        ASSERT_FALSE(bus.busAddress().isEmpty()) << "dbus-daemon did not start";
        TempHome home;
        const QString runtime = home.file(u"runtime"_s);
        QDir().mkpath(runtime);
        // The XDG base directory specification wants the runtime directory open to its owner only,
        // which is mode 0700.
        QFile::setPermissions(runtime,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, bus.busAddress());
        env.insert(u"XDG_RUNTIME_DIR"_s, runtime);
        env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        QProcess velmora;
        velmora.setProcessEnvironment(env);
        velmora.setProcessChannelMode(QProcess::ForwardedChannels);
        // Runs in the child between fork and exec, and the setting survives the exec: if the test
        // dies, the kernel kills the program instead of leaving it on the desktop.
        velmora.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        velmora.start(QStringLiteral(VELMORA_EXECUTABLE), {});
        ASSERT_TRUE(velmora.waitForStarted());

        // Above the keychain's own limits, with room for a loaded machine: the start this guards against took
        // 14 s and more.
        QElapsedTimer clock;
        clock.start();
        while (!hasShownWindow(display, velmora.processId()) && clock.elapsed() < 10'000 &&
               velmora.state() == QProcess::Running) {
            tray.pump();
            QThread::msleep(20);
        }
        // The loop also ends on timeout or when the program exits, so the window is looked for
        // once more instead of trusting that the loop ended well.
        EXPECT_TRUE(hasShownWindow(display, velmora.processId()))
            << "no window after " << clock.elapsed() << " ms";

        velmora.terminate();
        EXPECT_TRUE(velmora.waitForFinished(30'000)) << "quitting waited for the keyring";
        // A failed EXPECT does not end the test, so a child that is still running is killed and
        // reaped before its home and bus disappear.
        if (velmora.state() != QProcess::NotRunning) {
            velmora.kill();
            velmora.waitForFinished();
        }
    }
    XCloseDisplay(display);
}

// A keyring that hangs: the first window comes at once and says the keyring does not answer, and quitting
// (the session's SIGTERM, the tray's Quit) does not wait for the calls that hang on other threads.
TEST(HangingKeyringAtStart, TheFirstWindowSaysSoAndQuittingDoesNotWait) {
    if (!qEnvironmentVariableIsSet("VELMORA_TEST_DESKTOP") || !PrivateKeyring::available()) {
        if (qEnvironmentVariableIsSet("CI")) {
            FAIL() << "CI must run the start with a hanging keyring on the test desktop";
        }
        GTEST_SKIP() << "needs the test desktop and dbus-daemon";
    }
    enum class Hang { neverStarts, neverAnswers };
    enum class Quit { signal, trayMenu };
    const struct {
        const char* name;
        Hang hang;
        Quit quit;
    } cases[] = {
        {"the bus starts a keyring that never comes up", Hang::neverStarts, Quit::signal},
        {"the keyring owns its name and never answers", Hang::neverAnswers, Quit::signal},
        {"the same, quit from the tray's menu", Hang::neverAnswers, Quit::trayMenu},
    };
    // Asked while this process still uses the desktop's bus; the private address goes only into
    // the child's environment.
    const QString accessibility = accessibilityBus();
    ASSERT_FALSE(accessibility.isEmpty()) << "no accessibility bus on the test desktop";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestTray tray;
        // The bus's own limit on a start, longer than the test: the start hangs throughout.
        PrivateKeyring bus(c.hang == Hang::neverStarts ? PrivateKeyring::OnDemand::hangingKeyring
                                                       : PrivateKeyring::OnDemand::nothing,
                           60'000);
        ASSERT_FALSE(bus.busAddress().isEmpty()) << "dbus-daemon did not start";
        // Must own its name before the program starts, since the program looks for the
        // accessibility bus on this session bus.
        AccessibilityBusLink link(bus.busAddress(), accessibility);
        ASSERT_TRUE(link.ready());
        // Stays null in the case where the keyring never starts; the check on its calls further
        // down relies on that.
        std::unique_ptr<SilentSecretService> silent;
        if (c.hang == Hang::neverAnswers) {
            silent = std::make_unique<SilentSecretService>(bus.busAddress());
            ASSERT_TRUE(silent->ready());
        }
        TempHome home;
        const QString runtime = home.file(u"runtime"_s);
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, bus.busAddress());
        env.insert(u"XDG_RUNTIME_DIR"_s, runtime);
        env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        env.insert(u"QT_LINUX_ACCESSIBILITY_ALWAYS_ON"_s, u"1"_s);
        QProcess velmora;
        velmora.setProcessEnvironment(env);
        velmora.setProcessChannelMode(QProcess::ForwardedChannels);
        velmora.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        velmora.start(QStringLiteral(VELMORA_EXECUTABLE), {});
        ASSERT_TRUE(velmora.waitForStarted());
        // Waits up to `ms` for `done` while pumping the tray, then asks once more, so a condition
        // that comes true in the last sleep still counts. With a predicate that is always false it
        // is a plain pause, cut short if the program exits.
        const auto pumpFor = [&](int ms, const std::function<bool()>& done) {
            QElapsedTimer waited;
            waited.start();
            while (!done() && waited.elapsed() < ms && velmora.state() == QProcess::Running) {
                tray.pump();
                QThread::msleep(20);
            }
            return done();
        };

        // Above the keychain's own limits, with room for a loaded machine: the start this guards against took
        // 14 s and more, a start with a keyring 0.3 s.
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(pumpFor(10'000, [&] { return hasShownWindow(display, velmora.processId()); }))
            << "no window after " << clock.elapsed() << " ms";
        EXPECT_TRUE(pumpFor(30'000, [&] {
            return showsText(velmora.processId(), u"keyring is not answering"_s);
        })) << "the sign-in page does not say that the keyring does not answer";
        // Shows that the program really called the silent service; without this the case could
        // pass although nothing had hung.
        if (silent) {
            EXPECT_GT(silent->calls(), 0);
        }

        clock.restart();
        if (c.quit == Quit::signal) {
            velmora.terminate();
        } else {
            ASSERT_EQ(tray.pump(), 1) << "no tray icon";
            // The icon's menu (right button), then its last item, Quit, from the keyboard.
            XTestFakeMotionEvent(display, -1, 12, 12, 0);
            XTestFakeButtonEvent(display, 3, True, 0);
            XTestFakeButtonEvent(display, 3, False, 0);
            XSync(display, False);
            // Gives the menu a second to open, since the keys must arrive when it is there to take
            // them.
            pumpFor(1'000, [] { return false; });
            // The second spent opening the menu must not count against the ten seconds allowed for
            // quitting.
            clock.restart();
            // In a menu with nothing selected, Up goes round to the last item, and Return then
            // triggers it.
            for (const KeySym key : {KeySym(XK_Up), KeySym(XK_Return)}) {
                const KeyCode code = XKeysymToKeycode(display, key);
                XTestFakeKeyEvent(display, code, True, 0);
                XTestFakeKeyEvent(display, code, False, 0);
                XSync(display, False);
                pumpFor(100, [] { return false; });
            }
        }
        EXPECT_TRUE(velmora.waitForFinished(30'000)) << "quitting waited for the keyring";
        // Quitting waits a few seconds at most by itself (the queues, the keyring's grace); a call that hangs
        // would hold it for its whole 20 s and more.
        EXPECT_LT(clock.elapsed(), 10'000) << "quitting waited for the keyring";
        // The program has to handle SIGTERM and leave by itself: death from the signal's default
        // action would be reported as CrashExit.
        EXPECT_EQ(velmora.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(velmora.exitCode(), 0);
        if (velmora.state() != QProcess::NotRunning) {
            velmora.kill();
            velmora.waitForFinished();
        }
    }
    XCloseDisplay(display);
}

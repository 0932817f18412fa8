#include "support/PrivateKeyring.h"

#include <gio/gio.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <csignal>
#include <sys/prctl.h>
#include <vector>

namespace {

// Nothing may outlive the test, even when it is killed.
void endWithTest(QProcess& process) {
    // Runs in the child between fork and exec, and the setting survives the exec. Linux sends the
    // signal when the thread that forked ends, so start these processes from a thread that lasts
    // as long as they are needed.
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

void stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    // SIGTERM lets the process finish its work, for the keyring daemon writing its files; SIGKILL
    // follows only after 30 seconds.
    process.terminate();
    if (!process.waitForFinished(30'000)) {
        process.kill();
        process.waitForFinished();
    }
}

GDBusConnection* connectTo(const QString& address) {
    // Opens a private connection instead of GLib's shared session one. The message-bus flag makes
    // GDBus say Hello, without which the bus accepts no other calls. Gives null on failure;
    // otherwise the caller closes and unrefs it.
    return g_dbus_connection_new_for_address_sync(
        address.toUtf8().constData(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

} // namespace

PrivateKeyring::PrivateKeyring(OnDemand onDemand, int startTimeoutMs) {
    QDir(m_dir.path()).mkpath(QStringLiteral("data"));
    QDir(m_dir.path()).mkpath(QStringLiteral("run"));
    // The XDG base directory rules want the runtime folder accessible to its owner alone.
    QFile::setPermissions(m_dir.filePath(QStringLiteral("run")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // No service folders unless asked: nothing is started on demand, so an unlock prompt fails at once.
    QByteArray services;
    if (onDemand == OnDemand::hangingKeyring) {
        QDir(m_dir.path()).mkpath(QStringLiteral("services"));
        QFile service(m_dir.filePath(QStringLiteral("services/org.freedesktop.secrets.service")));
        if (!service.open(QIODevice::WriteOnly)) {
            return;
        }
        // A call to the secrets name makes the bus start this sleep, which never claims the name,
        // so the caller waits until the start timeout runs out. With startTimeoutMs at 2000 the
        // error comes after about two seconds; above 60000 the sleep ends first.
        service.write("[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 60\n");
        service.close();
        services = "<servicedir>" + QFile::encodeName(m_dir.filePath(QStringLiteral("services"))) +
                   "</servicedir><limit name=\"service_start_timeout\">" +
                   QByteArray::number(startTimeoutMs) + "</limit>";
    }
    QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
    if (!config.open(QIODevice::WriteOnly)) {
        return;
    }
    config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>session</type><listen>unix:dir=" +
                 QFile::encodeName(m_dir.path()) + "</listen>" + services +
                 "<policy context=\"default\"><allow user=\"*\"/>"
                 "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                 "</policy></busconfig>\n");
    config.close();
    endWithTest(m_bus);
    m_bus.setStandardErrorFile(QProcess::nullDevice());
    m_bus.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                 QStringLiteral("--config-file=") + config.fileName()});
    const QDeadlineTimer deadline(30'000);
    // Ends with a whole line, at the deadline, or as soon as the daemon exits; in the last two
    // cases the address may come out empty.
    while (!m_bus.canReadLine() && !deadline.hasExpired() && m_bus.state() != QProcess::NotRunning) {
        m_bus.waitForReadyRead(100);
    }
    m_address = QString::fromUtf8(m_bus.readLine().trimmed());
}

PrivateKeyring::~PrivateKeyring() {
    // The keyring goes first because stopKeyring() asks the bus whether the name is free.
    stopKeyring();
    stop(m_bus);
}

bool PrivateKeyring::available() {
    for (const char* program : {"dbus-daemon", "gnome-keyring-daemon"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            return false;
        }
    }
    return true;
}

bool PrivateKeyring::startKeyring(bool unlocked) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Bus, data, runtime folder and home all point into the fixture, which keeps the daemon away
    // from the user's own keyring.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("HOME"), m_dir.path());
    // Without a display the daemon cannot show a prompt itself, and an inherited control variable
    // would refer to the desktop's own daemon.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL"}) {
        env.remove(QString::fromLatin1(name));
    }
    m_keyring.setProcessEnvironment(env);
    endWithTest(m_keyring);
    // It warns on every prompt it cannot show.
    m_keyring.setStandardOutputFile(QProcess::nullDevice());
    m_keyring.setStandardErrorFile(QProcess::nullDevice());
    QStringList arguments{QStringLiteral("--foreground"), QStringLiteral("--components=secrets")};
    if (unlocked) {
        arguments << QStringLiteral("--unlock");
    }
    m_keyring.start(QStringLiteral("gnome-keyring-daemon"), arguments);
    if (!m_keyring.waitForStarted()) {
        return false;
    }
    if (unlocked) {
        // With --unlock the daemon reads the password from standard input; closing the channel
        // below gives it the end of file that completes it.
        m_keyring.write("velmora-test\n"); // protects only this throwaway keyring
        m_keyring.waitForBytesWritten();
    }
    m_keyring.closeWriteChannel();
    return waitForService(true);
}

void PrivateKeyring::stopKeyring() {
    resumeKeyring(); // a stopped daemon would not end on SIGTERM
    stop(m_keyring);
    // Waits for the name to become free, or the next startKeyring() could take the old owner for
    // the new daemon.
    waitForService(false);
}

bool PrivateKeyring::startLocked() {
    // The first, unlocked run creates the keyring in the data folder. The second finds it there
    // but gets no password, so it stays locked.
    if (!startKeyring(true)) {
        return false;
    }
    stopKeyring();
    return startKeyring(false);
}

bool PrivateKeyring::pauseKeyring() {
    // The state check matters: processId() is 0 when nothing runs, and kill() with 0 would signal
    // the test's whole process group. A paused daemon keeps its name on the bus, so callers wait
    // for a reply instead of getting an error.
    return m_keyring.state() == QProcess::Running && ::kill(pid_t(m_keyring.processId()), SIGSTOP) == 0;
}

bool PrivateKeyring::resumeKeyring() {
    return m_keyring.state() == QProcess::Running && ::kill(pid_t(m_keyring.processId()), SIGCONT) == 0;
}

// Whether the service's name is owned, asked over a connection of its own.
bool PrivateKeyring::waitForService(bool present) {
    GDBusConnection* bus = connectTo(m_address);
    if (!bus) {
        return false;
    }
    bool reached = false;
    const QDeadlineTimer deadline(30'000);
    while (!reached && !deadline.hasExpired()) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
            1'000, nullptr, nullptr);
        // A failed call tells nothing about the owner, so it counts as not reached for either
        // value of `present` and the loop asks again.
        if (reply) {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
            reached = bool(owned) == present;
        }
        if (!reached) {
            QThread::msleep(20);
        }
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return reached;
}

SilentSecretService::SilentSecretService(const QString& busAddress)
    : m_bus(connectTo(busAddress)) {
    if (!m_bus) {
        return;
    }
    // Drops every call addressed to it before GDBus could answer it (with an unknown-object error).
    m_filter = g_dbus_connection_add_filter(
        m_bus,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
            if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                // Filters run on GDBus's worker thread, hence the atomic counter. A filter owns
                // its message, so one that returns null has to unref it.
                ++*static_cast<std::atomic<int>*>(data);
                g_object_unref(message);
                return nullptr;
            }
            return message;
        },
        &m_calls, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 60'000, nullptr, nullptr);
    guint32 result = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    // If a keyring already holds the name, the no-queue flag makes the bus answer 3 (exists) and
    // this stays false.
    m_ready = result == 1; // primary owner
}

SilentSecretService::~SilentSecretService() {
    if (m_bus) {
        // The filter holds a pointer to m_calls, so it is removed before the members go.
        g_dbus_connection_remove_filter(m_bus, m_filter);
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    }
}

// The prompter's side of gcr's system prompt protocol: gnome-keyring calls BeginPrompting to show a prompt.
struct KeyringPrompter::Loop {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = nullptr;
    std::vector<GDBusMethodInvocation*> held;

    ~Loop() {
        // Prompts still held are let go without an answer, before the connection closes.
        for (GDBusMethodInvocation* invocation : held) {
            g_object_unref(invocation);
        }
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

namespace {

const char prompterInterface[] =
    "<node><interface name='org.gnome.keyring.internal.Prompter'>"
    "<method name='BeginPrompting'><arg type='o' name='callback' direction='in'/></method>"
    "<method name='PerformPrompt'><arg type='o' name='callback' direction='in'/>"
    "<arg type='s' name='type' direction='in'/><arg type='a{sv}' name='properties' direction='in'/>"
    "<arg type='s' name='exchange' direction='in'/></method>"
    "<method name='StopPrompting'><arg type='o' name='callback' direction='in'/></method>"
    "</interface></node>";

// The vtable's handler captures nothing, so what it needs travels in this struct as user data. The
// counter and loop belong to the KeyringPrompter.
struct Serving {
    KeyringPrompter::Answer answer;
    std::atomic<int>* prompts;
    KeyringPrompter::Loop* loop;
};

} // namespace

KeyringPrompter::KeyringPrompter(const QString& busAddress, Answer answer)
    : m_loop(std::make_unique<Loop>()) {
    m_thread = std::thread([this, busAddress, answer] {
        Loop& loop = *m_loop;
        // GDBus delivers an object's calls to the context that is the thread's default at
        // registration, so this must come before it; otherwise the loop below would not see them.
        g_main_context_push_thread_default(loop.context);
        loop.bus = connectTo(busAddress);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(prompterInterface, nullptr);
        auto* serving = new Serving{answer, &m_prompts, &loop};
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer data) {
                auto* s = static_cast<Serving*>(data);
                // The other two methods get an empty reply and are not counted as prompts.
                if (g_strcmp0(method, "BeginPrompting") != 0) {
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                    return;
                }
                ++*s->prompts;
                if (s->answer == Answer::refuse) {
                    g_dbus_method_invocation_return_dbus_error(
                        invocation, "org.freedesktop.DBus.Error.Failed", "the user cancelled");
                } else {
                    // Kept without a reply, so the keyring goes on waiting as if the user had left
                    // the prompt open.
                    s->loop->held.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
                }
            },
            nullptr,
            nullptr,
            {}};
        if (loop.bus && node) {
            // The object is registered before the names are requested, so a call made as soon as a
            // name appears finds it. The registration takes over `serving` and deletes it with the
            // object.
            const guint registered = g_dbus_connection_register_object(
                loop.bus, "/org/gnome/keyring/Prompter", node->interfaces[0], &vtable, serving,
                [](gpointer data) { delete static_cast<Serving*>(data); }, nullptr);
            bool owned = registered != 0;
            for (const char* name :
                 {"org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter"}) {
                GVariant* reply = g_dbus_connection_call_sync(
                    loop.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "RequestName", g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                    G_DBUS_CALL_FLAGS_NONE, 60'000, nullptr, nullptr);
                guint32 result = 0;
                if (reply) {
                    g_variant_get(reply, "(u)", &result);
                    g_variant_unref(reply);
                }
                // Both names have to be won; owning one and missing the other leaves the prompter
                // not ready.
                owned = owned && result == 1; // primary owner
            }
            m_ready = owned;
        } else {
            delete serving;
        }
        if (node) {
            g_dbus_node_info_unref(node);
        }
        // Runs even when the setup failed, so the destructor can end the thread the same way in
        // both cases.
        g_main_loop_run(loop.loop);
        g_main_context_pop_thread_default(loop.context);
    });
    const QDeadlineTimer deadline(30'000);
    // A failed setup is not reported early: the constructor then waits the full 30 seconds and
    // returns with m_ready false.
    while (!m_ready && !deadline.hasExpired()) {
        QThread::msleep(10);
    }
}

KeyringPrompter::~KeyringPrompter() {
    // The quit runs as a source of the thread's own context, so it also works if the loop has not
    // begun; a direct quit at that point would be lost, as g_main_loop_run marks the loop running
    // again.
    g_main_context_invoke(
        m_loop->context,
        [](gpointer data) {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        m_loop->loop);
    // The thread uses m_loop until it ends, so it is joined before the members are destroyed.
    m_thread.join();
}

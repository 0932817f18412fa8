#include "platform/linux/LinuxPermissions.h"

#include "base/SerialQueue.h"
#include "platform/AudioHardware.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>
#include <QThread>
#include <mutex>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString busService = u"org.a11y.Bus"_s;
const QString busPath = u"/org/a11y/bus"_s;
const QString propertiesInterface = u"org.freedesktop.DBus.Properties"_s;
const QString statusInterface = u"org.a11y.Status"_s;
const QString enabledProperty = u"IsEnabled"_s;
constexpr int busTimeoutMs = 1000;
constexpr int firstReadTimeoutMs = 300;
// How stale a value may get before a read asks the system again.
constexpr qint64 rereadMs = 500;
constexpr qint64 reprobeMs = 1000;

bool waylandSession() {
    if (qEnvironmentVariable("XDG_SESSION_TYPE").compare(u"wayland"_s, Qt::CaseInsensitive) == 0) {
        return true;
    }
    return QGuiApplication::platformName() == u"wayland"_s;
}

} // namespace

struct LinuxPermissions::State {
    std::atomic<bool> enabled{false};
    std::atomic<bool> reading{false};
    std::atomic<int> microphone{int(MicrophoneStatus::notDetermined)};
    std::atomic<bool> probing{false};
    std::mutex clockLock;
    QElapsedTimer sinceRead;
    QElapsedTimer sinceProbe;
    bool wayland = false;

    // True when the last answer is older than `ms` (or there is none); restarts the timer when it says so.
    bool due(QElapsedTimer& timer, qint64 ms) {
        std::lock_guard guard(clockLock);
        if (timer.isValid() && timer.elapsed() < ms) {
            return false;
        }
        timer.start();
        return true;
    }
};

LinuxPermissions::LinuxPermissions()
    : m_state(std::make_shared<State>()) {
    m_state->wayland = waylandSession();
    if (QCoreApplication* app = QCoreApplication::instance()) {
        moveToThread(app->thread());
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        bus.connect(busService, busPath, propertiesInterface, u"PropertiesChanged"_s, this,
                    SLOT(statusPropertiesChanged(QString, QVariantMap, QStringList)));
        // The first answer is waited for, briefly, once: a flag that reads false until the asynchronous read
        // arrives would look like trust granted a moment later and restart the global shortcuts for nothing.
        QDBusMessage get = QDBusMessage::createMethodCall(busService, busPath, propertiesInterface, u"Get"_s);
        get << statusInterface << enabledProperty;
        get.setAutoStartService(false);
        const QDBusMessage reply = bus.call(get, QDBus::Block, firstReadTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            m_state->enabled.store(qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool());
        }
    }
    std::lock_guard guard(m_state->clockLock);
    m_state->sinceRead.start();
    probeMicrophone(nullptr);
}

LinuxPermissions::~LinuxPermissions() = default;

void LinuxPermissions::refreshNow() {
    {
        std::lock_guard guard(m_state->clockLock);
        m_state->sinceRead.invalidate();
        m_state->sinceProbe.invalidate();
    }
    const auto kick = [this] {
        readEnabled();
        probeMicrophone(nullptr);
    };
    if (QThread::currentThread() == thread()) {
        kick();
    } else {
        runOn(this, kick);
    }
}

void LinuxPermissions::statusPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                               const QStringList&) {
    if (interface != statusInterface) {
        return;
    }
    if (const auto it = changed.constFind(enabledProperty); it != changed.cend()) {
        m_state->enabled.store(it->toBool());
    }
}

void LinuxPermissions::readEnabled() const {
    if (m_state->reading.exchange(true)) {
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        m_state->enabled.store(false);
        m_state->reading.store(false);
        return;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(busService, busPath, propertiesInterface, u"Get"_s);
    get << statusInterface << enabledProperty;
    // Asking must not start the accessibility bus: a bus nobody started means accessibility is off.
    get.setAutoStartService(false);
    auto* watcher =
        new QDBusPendingCallWatcher(bus.asyncCall(get, busTimeoutMs), const_cast<LinuxPermissions*>(this));
    connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
            [state = m_state](QDBusPendingCallWatcher* call) {
                const QDBusPendingReply<QDBusVariant> reply = *call;
                state->enabled.store(!reply.isError() && reply.value().variant().toBool());
                state->reading.store(false);
                call->deleteLater();
            });
}

// The accessibility bus is a D-Bus protocol of its own: it reaches the applications of a Wayland session as
// it does those of X11, so trust is the same there. Only the keys stay private on Wayland.
bool LinuxPermissions::accessibilityTrusted() const {
    if (m_state->due(m_state->sinceRead, rereadMs)) {
        auto* self = const_cast<LinuxPermissions*>(this);
        if (QThread::currentThread() == thread()) {
            readEnabled();
        } else {
            runOn(self, [self] { self->readEnabled(); });
        }
    }
    return m_state->enabled.load();
}

bool LinuxPermissions::requestAccessibility() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        QDBusMessage set = QDBusMessage::createMethodCall(busService, busPath, propertiesInterface, u"Set"_s);
        set << statusInterface << enabledProperty << QVariant::fromValue(QDBusVariant(true));
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(set, busTimeoutMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            readEnabled();
        });
    }
    return m_state->enabled.load();
}

Permissions::AccessibilityBlock LinuxPermissions::accessibilityBlock() const {
    return m_state->wayland ? AccessibilityBlock::wayland : AccessibilityBlock::none;
}

Permissions::MicrophoneStatus LinuxPermissions::microphoneStatus() const {
    if (m_state->due(m_state->sinceProbe, reprobeMs)) {
        probeMicrophone(nullptr);
    }
    return MicrophoneStatus(m_state->microphone.load());
}

void LinuxPermissions::requestMicrophone(QObject* context, std::function<void(bool)> done) {
    QPointer<QObject> guard(context);
    probeMicrophone([this, guard, done = std::move(done)](bool granted) {
        // Back on this object's thread, which is the main thread.
        runOn(this, [guard, done, granted] {
            if (guard && done) {
                done(granted);
            }
        });
    });
}

void LinuxPermissions::probeMicrophone(std::function<void(bool)> done) const {
    if (!done && m_state->probing.exchange(true)) {
        return;
    }
    if (done) {
        m_state->probing.store(true);
    }
    runInPool([state = m_state, done = std::move(done)] {
        // Bounded by the sound server connection's own deadline; no server reads as no inputs.
        const bool granted = !AudioHardware::current().inputDevices().isEmpty();
        state->microphone.store(int(granted ? MicrophoneStatus::authorized : MicrophoneStatus::denied));
        state->probing.store(false);
        if (done) {
            done(granted);
        }
    });
}

/*
 * Opens a keyboard session with the desktop portal and sends key presses and releases through it.
 * start() runs a chain in which each answer triggers the next step: readProperties(),
 * createSession(), selectDevices(), startSession(), and then the state is started. Failures of the
 * session's own requests go to refuse(), which closes the session, while a missing portal or
 * keyboard gives unavailable. A session ended by the desktop returns the state to idle, from where
 * start() can run again. postKey() works only while started and remembers in m_heldWith which
 * modifiers each press brought along.
 */
#include "platform/linux/PortalRemoteDesktop.h"

#include "platform/linux/PortalRequest.h"
#include "platform/linux/VirtualKeys.h"

#include "base/LogRedaction.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "platform/Defaults.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>

#include <X11/keysym.h>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString remoteDesktopInterface = u"org.freedesktop.portal.RemoteDesktop"_s;
// Kept until the user revokes it, where the desktop can keep it.
constexpr uint persistUntilRevoked = 2;

void logProblem(const QString& message) {
    SupportDiagnostics::log(u"diagnostic"_s,
                            {{u"message"_s, redactForLog(u"remote desktop portal: "_s + message)}});
}

// A restore token as the portal gives it: a short text of printable ASCII, else nothing.
QString usableToken(const QVariant& value) {
    // Used both for a token just received and for one read back from the settings, so a stored
    // value that was altered is held to the same rules.
    const QVariant inner = Portal::unwrapped(value);
    if (inner.metaType() != QMetaType::fromType<QString>()) {
        return {};
    }
    const QString token = inner.toString();
    if (token.isEmpty() || token.size() > PortalRemoteDesktop::maxTokenLength) {
        return {};
    }
    for (const QChar c : token) {
        // The range runs from '!' to '~', so a space (0x20), a control character or anything
        // beyond ASCII rejects the whole token instead of being removed from it.
        if (c.unicode() < 0x21 || c.unicode() > 0x7e) {
            return {};
        }
    }
    return token;
}

// The modifiers a key is posted with, as the keysyms pressed around it. The command flag stands for Control
// on Linux, as KeyEvents says.
QList<quint32> modifierKeysyms(quint64 flags) {
    QList<quint32> keysyms;
    // One Control is added even when both flags are set. Command with shift, for example, gives
    // Control_L and then Shift_L, which is the order they are pressed in.
    if (flags & (KeyEvents::controlFlag | KeyEvents::commandFlag)) {
        keysyms.append(XK_Control_L);
    }
    if (flags & KeyEvents::shiftFlag) {
        keysyms.append(XK_Shift_L);
    }
    if (flags & KeyEvents::optionFlag) {
        keysyms.append(XK_Alt_L);
    }
    return keysyms;
}

} // namespace

PortalRemoteDesktop::PortalRemoteDesktop(const QString& busName, int responseTimeoutMs)
    : m_busName(busName)
    , m_request(new PortalRequest(busName, remoteDesktopInterface, responseTimeoutMs, this)) {}

// The request object is a child and is deleted only after this body, so closeSession() can still
// cancel it.
PortalRemoteDesktop::~PortalRemoteDesktop() {
    closeSession();
}

void PortalRemoteDesktop::start() {
    VELMORA_ASSERT_MAIN_THREAD();
    // A start while one is under way or done is ignored, and so is one after refused or
    // unavailable, since only onClosed() leads back to idle.
    if (m_state != State::idle) {
        return;
    }
    if (!Portal::bus(m_busName).isConnected()) {
        setState(State::unavailable);
        return;
    }
    setState(State::starting);
    readProperties();
}

void PortalRemoteDesktop::readProperties() {
    // GetAll brings the version and the device types in one reply, so the interface is asked just
    // once before a session is made.
    QDBusMessage call = QDBusMessage::createMethodCall(Portal::service, Portal::path,
                                                       u"org.freedesktop.DBus.Properties"_s, u"GetAll"_s);
    call << remoteDesktopInterface;
    auto* watcher = new QDBusPendingCallWatcher(
        Portal::bus(m_busName).asyncCall(call, PortalRequest::callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // This call does not go through m_request, so cancelling that would not stop its reply.
        // The state is checked here instead.
        if (m_state != State::starting) {
            return;
        }
        const QDBusMessage reply = w->reply();
        const std::optional<QVariantMap> properties =
            reply.type() == QDBusMessage::ReplyMessage && reply.signature() == u"a{sv}"_s
                ? Portal::variantMap(reply.arguments().value(0))
                : std::nullopt;
        // No portal, or one without the interface: nothing to send keys through.
        if (!properties) {
            setState(State::unavailable);
            return;
        }
        const std::optional<uint> types = Portal::unsignedValue(*properties, u"AvailableDeviceTypes"_s);
        const std::optional<uint> version = Portal::unsignedValue(*properties, u"version"_s);
        // The device types are a bit mask: 3 & 1 is 1 and goes on, while 2 & 1 is 0 and means that
        // no keyboard can be had. A property that is missing or not a uint counts the same.
        if (!types || !version || *version == 0 || !(*types & keyboardDevice)) {
            logProblem(u"no keyboard offered"_s);
            setState(State::unavailable);
            return;
        }
        m_version = *version;
        createSession();
    });
}

void PortalRemoteDesktop::createSession() {
    m_request->call(
        u"CreateSession"_s, {QVariantMap{{u"session_handle_token"_s, Portal::sessionToken()}}},
        [this](uint code, const QVariantMap& results) {
            const QString session = Portal::objectPathOf(results.value(u"session_handle"_s));
            if (code != 0 || session.isEmpty()) {
                refuse(code != 0 ? u"CreateSession declined (%1)"_s.arg(code)
                                 : u"CreateSession gave no usable session"_s);
                return;
            }
            // Stored before connecting, because the signal is matched on the session's own path
            // and onClosed() compares the message with m_session.
            m_session = session;
            Portal::bus(m_busName).connect(Portal::service, m_session, Portal::sessionInterface, u"Closed"_s,
                                           this, SLOT(onClosed(QDBusMessage)));
            selectDevices();
        },
        [this](const QString& problem) { refuse(problem); });
}

void PortalRemoteDesktop::selectDevices() {
    // keyboardDevice is a uint, so the option travels as the unsigned D-Bus type the portal
    // expects.
    QVariantMap options{{u"types"_s, keyboardDevice}};
    // Kept sessions came with the second version of the interface.
    if (m_version >= 2) {
        options.insert(u"persist_mode"_s, persistUntilRevoked);
        const std::optional<QString> stored = Defaults::standard().textValue(restoreTokenKey);
        // Without a usable token the option is left out and the request goes on, so the desktop
        // simply treats the session as a new one.
        const QString token = stored ? usableToken(*stored) : QString();
        if (!token.isEmpty()) {
            options.insert(u"restore_token"_s, token);
        }
    }
    m_request->call(
        u"SelectDevices"_s, {QVariant::fromValue(QDBusObjectPath(m_session)), options},
        [this](uint code, const QVariantMap&) {
            if (code != 0) {
                refuse(u"SelectDevices declined (%1)"_s.arg(code));
                return;
            }
            startSession();
        },
        [this](const QString& problem) { refuse(problem); });
}

void PortalRemoteDesktop::startSession() {
    m_request->call(
        u"Start"_s, {QVariant::fromValue(QDBusObjectPath(m_session)), QString(), QVariantMap()},
        [this](uint code, const QVariantMap& results) {
            // Done before the code is checked, so that a declined start also drops the stored
            // token: the empty map holds none and takeRestoreToken() then removes the setting.
            // With version 1 the setting is left alone.
            if (m_version >= 2) {
                takeRestoreToken(code == 0 ? results : QVariantMap());
            }
            if (code != 0) {
                refuse(code == 1 ? u"the user declined"_s : u"Start declined (%1)"_s.arg(code));
                return;
            }
            // A successful answer may still grant fewer devices than were asked for, so the
            // keyboard bit is checked again.
            const std::optional<uint> devices = Portal::unsignedValue(results, u"devices"_s);
            if (!devices || !(*devices & keyboardDevice)) {
                refuse(u"no keyboard granted"_s);
                return;
            }
            setState(State::started);
        },
        [this](const QString& problem) { refuse(problem); });
}

void PortalRemoteDesktop::takeRestoreToken(const QVariantMap& results) {
    // A token serves one session: the one given now replaces it, and without one none is left.
    const QString token = usableToken(results.value(u"restore_token"_s));
    if (token.isEmpty()) {
        Defaults::standard().remove(restoreTokenKey);
    } else {
        Defaults::standard().set(restoreTokenKey, token);
    }
}

// The one way out for a failed request. The session is closed before the state changes, so a slot
// on stateChanged() finds no half-open session.
void PortalRemoteDesktop::refuse(const QString& problem) {
    logProblem(problem);
    closeSession();
    setState(State::refused);
}

void PortalRemoteDesktop::closeSession() {
    // Cancelling first keeps a late answer from carrying on the chain for a session that is being
    // closed. When this is reached from an answer, the request is already finished and cancelling
    // it again changes nothing.
    m_request->cancel();
    m_heldWith.clear();
    if (m_session.isEmpty()) {
        return;
    }
    QDBusConnection bus = Portal::bus(m_busName);
    // The connection is tied to the session's path, so it has to be undone before m_session is
    // cleared below.
    bus.disconnect(Portal::service, m_session, Portal::sessionInterface, u"Closed"_s, this,
                   SLOT(onClosed(QDBusMessage)));
    if (bus.isConnected()) {
        bus.call(
            QDBusMessage::createMethodCall(Portal::service, m_session, Portal::sessionInterface, u"Close"_s),
            QDBus::NoBlock);
    }
    m_session.clear();
}

void PortalRemoteDesktop::onClosed(const QDBusMessage& message) {
    // Ignores a signal that was already queued for a session given up in the meantime.
    if (m_session.isEmpty() || message.path() != m_session) {
        return;
    }
    // The desktop ended the session (the user revoked it, or the portal restarted): the next use asks
    // again, with the token where one is kept.
    Portal::bus(m_busName).disconnect(Portal::service, m_session, Portal::sessionInterface, u"Closed"_s, this,
                                      SLOT(onClosed(QDBusMessage)));
    // No Close is sent here, unlike in closeSession(), as the session no longer exists on the
    // portal's side. The held keys are forgotten without releases for the same reason.
    m_session.clear();
    m_heldWith.clear();
    m_request->cancel();
    setState(State::idle);
}

// Sends a key together with its modifiers. For C with the command flag the press sends Control_L
// down and C down, and the release sends C up and Control_L up. A virtual key whose keysym is 0
// cannot be sent and gives false.
bool PortalRemoteDesktop::postKey(int virtualKey, bool down, quint64 flags) {
    VELMORA_ASSERT_MAIN_THREAD();
    const quint32 keysym = VirtualKeys::keysym(virtualKey);
    if (m_state != State::started || keysym == 0) {
        return false;
    }
    if (down) {
        // A modifier key is sent alone, since wrapping Shift in the shift flag would press it
        // twice.
        const QList<quint32> modifiers =
            VirtualKeys::isModifier(virtualKey) ? QList<quint32>() : modifierKeysyms(flags);
        for (const quint32 modifier : modifiers) {
            if (!sendKeysym(modifier, true)) {
                return false;
            }
        }
        // A second press of the same key keeps the modifiers of the first, which its release lets go.
        if (!m_heldWith.contains(virtualKey)) {
            m_heldWith.insert(virtualKey, modifiers);
        }
        return sendKeysym(keysym, true);
    }
    bool sent = sendKeysym(keysym, false);
    // The modifiers come from the press, not from `flags`, which may have changed since. A release
    // without a recorded press finds an empty list and lets go of the key alone.
    const QList<quint32> modifiers = m_heldWith.take(virtualKey);
    for (auto it = modifiers.crbegin(); it != modifiers.crend(); ++it) {
        // sendKeysym() stands on the left of && so that it runs even after an earlier failure; the
        // other way round, the remaining modifiers would stay pressed.
        sent = sendKeysym(*it, false) && sent;
    }
    return sent;
}

// True means only that the call was handed to a connected bus. An error from the portal comes
// later and is just logged, so postKey() cannot report it.
bool PortalRemoteDesktop::sendKeysym(quint32 keysym, bool down) {
    QDBusMessage call = QDBusMessage::createMethodCall(Portal::service, Portal::path, remoteDesktopInterface,
                                                       u"NotifyKeyboardKeysym"_s);
    // The explicit int and uint fix the D-Bus types of the keysym and of the key state, where 1 is
    // pressed and 0 released.
    call << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariantMap() << int(keysym)
         << uint(down ? 1 : 0);
    QDBusConnection bus = Portal::bus(m_busName);
    if (!bus.isConnected()) {
        return false;
    }
    // Calls from one connection arrive in the order they were sent, so the chord arrives as it was pressed.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, PortalRequest::callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (w->isError()) {
            logProblem(u"NotifyKeyboardKeysym failed: "_s + w->error().name());
        }
    });
    return true;
}

void PortalRemoteDesktop::setState(State state) {
    if (state == m_state) {
        return;
    }
    m_state = state;
    Q_EMIT stateChanged();
}

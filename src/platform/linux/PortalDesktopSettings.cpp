/*
 * Follows two desktop preferences, colour scheme and reduced motion, through the settings portal
 * on D-Bus. The constructor subscribes to changes and then requests both current values without
 * waiting. Replies and change signals meet in apply, which updates the stored value and emits
 * changed only when it differs.
 */
#include "platform/linux/PortalDesktopSettings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString portalService = u"org.freedesktop.portal.Desktop"_s;
const QString portalPath = u"/org/freedesktop/portal/desktop"_s;
const QString settingsInterface = u"org.freedesktop.portal.Settings"_s;
const QString appearanceNamespace = u"org.freedesktop.appearance"_s;
const QString colorSchemeKey = u"color-scheme"_s;
const QString interfaceNamespace = u"org.gnome.desktop.interface"_s;
const QString animationsKey = u"enable-animations"_s;
// An answer later than this is given up; nothing waits for it meanwhile.
constexpr int readTimeoutMs = 5000;

QDBusConnection busFor(const QString& name) {
    return name.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(name);
}

} // namespace

PortalDesktopSettings::PortalDesktopSettings(const QString& busName)
    : m_busName(busName) {
    QDBusConnection bus = busFor(m_busName);
    if (!bus.isConnected()) {
        return;
    }
    // Subscribing comes before reading, so a change made while the reads are under way is still
    // delivered.
    bus.connect(portalService, portalPath, settingsInterface, u"SettingChanged"_s, this,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
    read(appearanceNamespace, colorSchemeKey);
    read(interfaceNamespace, animationsKey);
}

// Peels one D-Bus variant per round: a bool inside two wrappers comes out after two. Anything
// still wrapped after four rounds is returned as it is, and the callers' type checks turn it down.
QVariant PortalDesktopSettings::unwrap(const QVariant& value) {
    QVariant inner = value;
    // A hostile or odd portal could nest without end; two levels are all a real one uses.
    for (int depth = 0; depth < 4 && inner.canConvert<QDBusVariant>() &&
                        inner.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth) {
        inner = qvariant_cast<QDBusVariant>(inner).variant();
    }
    return inner;
}

DesktopSettings::ColorScheme PortalDesktopSettings::schemeFromValue(const QVariant& value) {
    const QVariant inner = unwrap(value);
    bool ok = false;
    const uint scheme = inner.toUInt(&ok);
    // The text "1" would convert to the number 1 and pass as dark, so strings are refused by type.
    if (!ok || inner.metaType() == QMetaType::fromType<QString>()) {
        return ColorScheme::noPreference;
    }
    // 1 gives dark and 2 light; 0, 3 or any other number counts as no preference.
    switch (scheme) {
    case 1:
        return ColorScheme::dark;
    case 2:
        return ColorScheme::light;
    default:
        return ColorScheme::noPreference;
    }
}

void PortalDesktopSettings::read(const QString& nameSpace, const QString& key) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, u"Read"_s);
    call << nameSpace << key;
    auto* watcher = new QDBusPendingCallWatcher(busFor(m_busName).asyncCall(call, readTimeoutMs), this);
    // The namespace and key are copied into the handler because the reply carries only a value,
    // and both reads can be pending together.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, nameSpace, key](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusPendingReply<QDBusVariant> reply = *w;
                if (reply.isError()) {
                    return; // no portal, or it does not know the key: the default stands
                }
                // The argument is passed on still wrapped; apply's branches remove the layers.
                apply(nameSpace, key, reply.argumentAt(0));
            });
}

void PortalDesktopSettings::settingChanged(const QString& nameSpace, const QString& key,
                                           const QDBusVariant& value) {
    // One layer is already removed here, unlike in a read's reply. Unwrapping accepts either
    // depth, so both paths can share apply.
    apply(nameSpace, key, value.variant());
}

void PortalDesktopSettings::apply(const QString& nameSpace, const QString& key, const QVariant& value) {
    if (nameSpace == appearanceNamespace && key == colorSchemeKey) {
        const ColorScheme scheme = schemeFromValue(value);
        if (scheme != m_scheme) {
            // Stored before the signal, so a slot that reads the scheme back sees the new one.
            m_scheme = scheme;
            Q_EMIT changed();
        }
    } else if (nameSpace == interfaceNamespace && key == animationsKey) {
        const QVariant inner = unwrap(value);
        // A value that is not a bool leaves the previous setting in place, whereas an unusable
        // colour scheme falls back to no preference.
        if (inner.metaType() != QMetaType::fromType<bool>()) {
            return;
        }
        // The portal's key says whether animations are enabled and the member says the opposite:
        // false from the portal becomes true here.
        const bool reduce = !inner.toBool();
        if (reduce != m_reduceMotion) {
            m_reduceMotion = reduce;
            Q_EMIT changed();
        }
    }
}

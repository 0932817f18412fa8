#pragma once

#include "platform/DesktopSettings.h"

class QDBusVariant;

// The desktop's preferences through the xdg-desktop-portal Settings interface: "org.freedesktop.appearance"
// "color-scheme" (0 no preference, 1 dark, 2 light) and "org.gnome.desktop.interface" "enable-animations",
// each read once with an asynchronous call and then followed through the SettingChanged signal. Without a
// session bus or a portal the values stay at their defaults.
class PortalDesktopSettings : public DesktopSettings {
    Q_OBJECT

public:
    // `busName` names the session bus connection to use (the shared one when empty).
    explicit PortalDesktopSettings(const QString& busName = {});

    ColorScheme colorScheme() const override { return m_scheme; }
    bool reduceMotion() const override { return m_reduceMotion; }

    // The value of a portal setting as carried on the bus (the portal's Read nests it in a second variant).
    static QVariant unwrap(const QVariant& value);
    static ColorScheme schemeFromValue(const QVariant& value);

private Q_SLOTS:
    void settingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    void read(const QString& nameSpace, const QString& key);
    void apply(const QString& nameSpace, const QString& key, const QVariant& value);

    QString m_busName;
    ColorScheme m_scheme = ColorScheme::noPreference;
    bool m_reduceMotion = false;
};

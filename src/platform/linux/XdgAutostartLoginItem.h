#pragma once

#include "platform/LoginItem.h"

// The XDG autostart entry "velmora.desktop" in $XDG_CONFIG_HOME/autostart (default ~/.config/autostart),
// which desktop sessions start at login. It runs this executable.
class XdgAutostartLoginItem final : public LoginItem {
public:
    bool isEnabled() const override;
    std::optional<QString> setEnabled(bool enabled) override;

    static QString entryPath();
};

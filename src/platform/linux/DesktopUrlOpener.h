#pragma once

#include "platform/UrlOpener.h"

#include <QString>
#include <QStringList>
#include <vector>

// Web pages through QDesktopServices (xdg-open and the portal); settings pages through the settings program
// of the desktop that is installed (GNOME's, KDE's, Xfce's, ...), started detached.
class DesktopUrlOpener : public UrlOpener {
public:
    struct Command {
        QString program;
        QStringList arguments;
    };

    bool openURL(const QUrl& url) override;
    bool openPrivacySettings(PrivacyPane pane) override;

    // The commands that open the pane, most likely first; the first whose program is installed is run.
    static std::vector<Command> settingsCommands(PrivacyPane pane);
};

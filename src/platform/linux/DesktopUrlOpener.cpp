/*
 * Hands web addresses to the desktop's default handler, and opens a privacy settings page by
 * trying candidate programs in list order until one starts.
 */
#include "platform/linux/DesktopUrlOpener.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

using namespace Qt::Literals::StringLiterals;

bool DesktopUrlOpener::openURL(const QUrl& url) {
    // An invalid or empty address is refused here, so no handler is started for it.
    if (!url.isValid() || url.isEmpty()) {
        return false;
    }
    return QDesktopServices::openUrl(url);
}

std::vector<DesktopUrlOpener::Command> DesktopUrlOpener::settingsCommands(PrivacyPane pane) {
    switch (pane) {
    case PrivacyPane::microphone:
        return {
            {u"gnome-control-center"_s, {u"sound"_s}},
            {u"systemsettings"_s, {u"kcm_pulseaudio"_s}},
            {u"pavucontrol"_s, {u"--tab=4"_s}},
            {u"xfce4-settings-manager"_s, {}},
        };
    case PrivacyPane::accessibility:
        return {
            {u"gnome-control-center"_s, {u"universal-access"_s}},
            {u"systemsettings"_s, {u"kcm_access"_s}},
            {u"xfce4-accessibility-settings"_s, {}},
        };
    }
    // A pane without a case above gets no candidates, which makes openPrivacySettings return
    // false.
    return {};
}

bool DesktopUrlOpener::openPrivacySettings(PrivacyPane pane) {
    for (const Command& command : settingsCommands(pane)) {
        const QString path = QStandardPaths::findExecutable(command.program);
        // A program that is found but fails to start does not end the search. True means a process
        // was started, not that its page appeared.
        if (!path.isEmpty() && QProcess::startDetached(path, command.arguments)) {
            return true;
        }
    }
    return false;
}

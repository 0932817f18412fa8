#include "platform/DisplayServer.h"

#include "platform/linux/X11Display.h"

using namespace Qt::Literals::StringLiterals;

QString DisplayServer::platform() {
    const QString chosen = qEnvironmentVariable("QT_QPA_PLATFORM");
    return chosen.isEmpty() ? u"xcb"_s : chosen;
}

std::optional<QString> DisplayServer::openFailure() {
    if (!platform().startsWith(u"xcb"_s) || X11Display::canOpen()) {
        return std::nullopt;
    }
    const QString display = qEnvironmentVariable("DISPLAY");
    if (display.isEmpty()) {
        return u"velmora: no display could be opened: DISPLAY is not set (start Velmora in a desktop session)"_s;
    }
    return u"velmora: no display could be opened at \""_s + display + u"\""_s;
}

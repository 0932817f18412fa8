/*
 * Picks the toolkit platform from the environment, words the failure when X11 cannot be opened for
 * it, and later asks the running toolkit's xcb connection whether it has an error.
 */
#include "platform/DisplayServer.h"

#include "platform/linux/X11Display.h"

#include <xcb/xcb.h>

#include <QGuiApplication>

using namespace Qt::Literals::StringLiterals;

QString DisplayServer::platform() {
    const QString chosen = qEnvironmentVariable("QT_QPA_PLATFORM");
    return chosen.isEmpty() ? u"xcb"_s : chosen;
}

std::optional<QString> DisplayServer::openFailure() {
    // A prefix match, so a choice with options after the name, such as "xcb:name=value", is
    // checked too, while "offscreen" returns before X11 is tried.
    if (!platform().startsWith(u"xcb"_s) || X11Display::canOpen()) {
        return std::nullopt;
    }
    const QString display = qEnvironmentVariable("DISPLAY");
    if (display.isEmpty()) {
        return u"velmora: no display could be opened: DISPLAY is not set (start Velmora in a desktop session)"_s;
    }
    return u"velmora: no display could be opened at \""_s + display + u"\""_s;
}

bool DisplayServer::connectionLost() {
    if (!qGuiApp || QGuiApplication::platformName() != u"xcb"_s) {
        return false;
    }
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    return connection && xcb_connection_has_error(connection) != 0;
}

#include "platform/DesktopSettings.h"

#include "platform/linux/PortalDesktopSettings.h"

#include <atomic>

namespace {
std::atomic<DesktopSettings*> installed{nullptr};
}

DesktopSettings& DesktopSettings::current() {
    DesktopSettings* settings = installed.load(std::memory_order_acquire);
    if (settings) {
        return *settings;
    }
    // Made on first use and kept to the end: its D-Bus watchers must not outlive the application object.
    static auto* desktop = new PortalDesktopSettings;
    return *desktop;
}

void DesktopSettings::setCurrent(DesktopSettings* settings) {
    installed.store(settings, std::memory_order_release);
}

#include "platform/GlobalShortcuts.h"

#include "platform/linux/PortalGlobalShortcuts.h"

#include <atomic>

namespace {

std::atomic<GlobalShortcuts*> installed{nullptr};

} // namespace

GlobalShortcuts& GlobalShortcuts::current() {
    if (GlobalShortcuts* shortcuts = installed.load(std::memory_order_acquire)) {
        return *shortcuts;
    }
    // Made on first use and kept to the end: its D-Bus watchers must not outlive the application object.
    static auto* desktop = new PortalGlobalShortcuts;
    return *desktop;
}

void GlobalShortcuts::setCurrent(GlobalShortcuts* shortcuts) {
    installed.store(shortcuts, std::memory_order_release);
}

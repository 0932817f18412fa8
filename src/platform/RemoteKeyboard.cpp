#include "platform/RemoteKeyboard.h"

#include "platform/linux/PortalRemoteDesktop.h"

#include <atomic>

namespace {

std::atomic<RemoteKeyboard*> installed{nullptr};

} // namespace

RemoteKeyboard& RemoteKeyboard::current() {
    if (RemoteKeyboard* keyboard = installed.load(std::memory_order_acquire)) {
        return *keyboard;
    }
    // Made on first use and kept to the end: its D-Bus watchers must not outlive the application object.
    static auto* desktop = new PortalRemoteDesktop;
    return *desktop;
}

void RemoteKeyboard::setCurrent(RemoteKeyboard* keyboard) {
    installed.store(keyboard, std::memory_order_release);
}

/*
 * Answers with the installed permissions or else the Linux ones. Release and acquire let another
 * thread that sees the pointer see the finished object too.
 */
#include "platform/Permissions.h"

#include "platform/linux/LinuxPermissions.h"

#include <atomic>

namespace {
std::atomic<Permissions*> installed{nullptr};
}

Permissions& Permissions::current() {
    static LinuxPermissions system;
    Permissions* permissions = installed.load(std::memory_order_acquire);
    return permissions ? *permissions : system;
}

void Permissions::setCurrent(Permissions* permissions) {
    installed.store(permissions, std::memory_order_release);
}

/*
 * Hands out the installed Accessibility, or else a desktop one built on the first call to current;
 * an installed object stays owned by its caller.
 */
#include "platform/Accessibility.h"

#include "platform/linux/AtspiAccessibility.h"

#include <atomic>

namespace {
std::atomic<Accessibility*> installed{nullptr};
}

Accessibility& Accessibility::current() {
    static AtspiAccessibility desktop;
    Accessibility* accessibility = installed.load(std::memory_order_acquire);
    return accessibility ? *accessibility : desktop;
}

void Accessibility::setCurrent(Accessibility* accessibility) {
    installed.store(accessibility, std::memory_order_release);
}

/*
 * Routes callers to the installed opener if there is one, else to a desktop opener built once and
 * kept until exit.
 */
#include "platform/UrlOpener.h"

#include "platform/linux/DesktopUrlOpener.h"

#include <atomic>

namespace {
std::atomic<UrlOpener*> installed{nullptr};
}

UrlOpener& UrlOpener::current() {
    static DesktopUrlOpener desktop;
    UrlOpener* opener = installed.load(std::memory_order_acquire);
    return opener ? *opener : desktop;
}

void UrlOpener::setCurrent(UrlOpener* opener) {
    installed.store(opener, std::memory_order_release);
}

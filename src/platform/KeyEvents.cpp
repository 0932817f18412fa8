/*
 * Keeps one atomic pointer to a replacement KeyEvents, which it never deletes; while that is null,
 * current() gives a static X11KeyEvents.
 */
#include "platform/KeyEvents.h"

#include "platform/linux/X11KeyEvents.h"

#include <atomic>

namespace {
std::atomic<KeyEvents*> installed{nullptr};
}

KeyEvents& KeyEvents::current() {
    static X11KeyEvents system;
    KeyEvents* events = installed.load(std::memory_order_acquire);
    return events ? *events : system;
}

void KeyEvents::setCurrent(KeyEvents* events) {
    installed.store(events, std::memory_order_release);
}

#include "platform/Pasteboard.h"

#include "platform/linux/ClipboardPasteboard.h"

#include <atomic>

namespace {
std::atomic<Pasteboard*> installed{nullptr};
}

Pasteboard& Pasteboard::current() {
    static ClipboardPasteboard desktop;
    Pasteboard* pasteboard = installed.load(std::memory_order_acquire);
    return pasteboard ? *pasteboard : desktop;
}

void Pasteboard::setCurrent(Pasteboard* pasteboard) {
    installed.store(pasteboard, std::memory_order_release);
}

/*
 * Holds two independent slots, one for the clipboard and one for the primary selection; an empty
 * slot falls back to a desktop pasteboard made on first use. Installed pasteboards are not owned
 * here.
 */
#include "platform/Pasteboard.h"

#include "platform/linux/ClipboardPasteboard.h"

#include <atomic>

namespace {
std::atomic<Pasteboard*> installed{nullptr};
std::atomic<Pasteboard*> installedPrimary{nullptr};
} // namespace

Pasteboard& Pasteboard::current() {
    static ClipboardPasteboard desktop;
    Pasteboard* pasteboard = installed.load(std::memory_order_acquire);
    return pasteboard ? *pasteboard : desktop;
}

void Pasteboard::setCurrent(Pasteboard* pasteboard) {
    installed.store(pasteboard, std::memory_order_release);
}

Pasteboard& Pasteboard::primarySelection() {
    // Separate from the static in current(), so replacing one selection leaves the other alone.
    static ClipboardPasteboard desktop(ClipboardPasteboard::Selection::primary);
    Pasteboard* pasteboard = installedPrimary.load(std::memory_order_acquire);
    return pasteboard ? *pasteboard : desktop;
}

void Pasteboard::setPrimarySelection(Pasteboard* pasteboard) {
    installedPrimary.store(pasteboard, std::memory_order_release);
}

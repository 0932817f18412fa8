/*
 * Returns the workspace in use, the installed one or else the X11 one, which is constructed at the
 * first call to current().
 */
#include "platform/Workspace.h"

#include "platform/linux/X11Workspace.h"

#include <atomic>

namespace {
std::atomic<Workspace*> installed{nullptr};
}

Workspace& Workspace::current() {
    static X11Workspace desktop;
    Workspace* workspace = installed.load(std::memory_order_acquire);
    return workspace ? *workspace : desktop;
}

void Workspace::setCurrent(Workspace* workspace) {
    installed.store(workspace, std::memory_order_release);
}

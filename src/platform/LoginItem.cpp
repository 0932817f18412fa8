/*
 * Picks the login item callers get: the one last passed to setCurrent, which stays its caller's to
 * keep alive, else an XDG autostart one.
 */
#include "platform/LoginItem.h"

#include "platform/linux/XdgAutostartLoginItem.h"

#include <atomic>

namespace {
std::atomic<LoginItem*> installed{nullptr};
}

LoginItem& LoginItem::current() {
    static XdgAutostartLoginItem system;
    LoginItem* item = installed.load(std::memory_order_acquire);
    return item ? *item : system;
}

void LoginItem::setCurrent(LoginItem* item) {
    installed.store(item, std::memory_order_release);
}

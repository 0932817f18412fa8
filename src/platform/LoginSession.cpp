/*
 * Makes session watchers, from the factory in force or else from logind; a mutex lets setFactory
 * and open run on different threads.
 */
#include "platform/LoginSession.h"

#include "platform/linux/LogindSession.h"

#include <mutex>

namespace {
std::mutex factoryLock;
LoginSession::Factory installedFactory;
} // namespace

std::unique_ptr<LoginSession> LoginSession::open() {
    LoginSession::Factory factory;
    {
        std::lock_guard lock(factoryLock);
        factory = installedFactory;
    }
    // Called outside the lock, so a factory may itself call setFactory.
    if (factory) {
        return factory();
    }
    return std::make_unique<LogindSession>();
}

void LoginSession::setFactory(Factory factory) {
    std::lock_guard lock(factoryLock);
    installedFactory = std::move(factory);
}

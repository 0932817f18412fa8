#include "platform/Keychain.h"

#include "platform/linux/SecretServiceKeychain.h"

#include <atomic>

namespace {
std::atomic<Keychain*> installed{nullptr};
} // namespace

Keychain& Keychain::current() {
    static SecretServiceKeychain system;
    Keychain* k = installed.load(std::memory_order_acquire);
    return k ? *k : system;
}

void Keychain::setCurrent(Keychain* keychain) {
    installed.store(keychain, std::memory_order_release);
}

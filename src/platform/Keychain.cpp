#include "platform/Keychain.h"

#include <atomic>

// Until the Secret Service implementation lands, the system keychain is one that has no store: every read
// finds nothing and every write fails, which is the fail-closed behaviour callers must already handle.
namespace {
class NoKeychain final : public Keychain {
public:
    ReadResult read(const QString&, const QString&) override { return {Status::Unavailable, {}}; }
    Status update(const QString&, const QString&, const QByteArray&) override { return Status::Unavailable; }
    Status add(const QString&, const QString&, const QByteArray&, Accessibility) override {
        return Status::Unavailable;
    }
    Status remove(const QString&, const QString&) override { return Status::Unavailable; }
};

std::atomic<Keychain*> installed{nullptr};
} // namespace

Keychain& Keychain::current() {
    static NoKeychain system;
    Keychain* k = installed.load(std::memory_order_acquire);
    return k ? *k : system;
}

void Keychain::setCurrent(Keychain* keychain) {
    installed.store(keychain, std::memory_order_release);
}

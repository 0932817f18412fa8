#include "platform/Keychain.h"

#include "base/Text.h"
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

std::optional<QString> Keychain::readText(const QString& service, const QString& account) {
    const ReadResult result = read(service, account);
    if (result.status != Status::Success) {
        return std::nullopt;
    }
    return Text::decodeUtf8(result.data);
}

bool Keychain::writeTextVerified(const QString& service, const QString& account, const QString& text,
                                 Accessibility accessibility) {
    const QByteArray data = text.toUtf8();
    Status status = update(service, account, data);
    if (status == Status::NotFound) {
        status = add(service, account, data, accessibility);
    }
    return status == Status::Success && readText(service, account) == text;
}

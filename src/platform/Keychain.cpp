/*
 * Builds the text and create-if-missing operations on the virtual read, update and add of a
 * Keychain, and hands out the installed one or a static SecretServiceKeychain.
 */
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
    // A failed read back gives nullopt, which differs from every `text`, even an empty one, so it
    // counts as a failed write.
    return status == Status::Success && readText(service, account) == text;
}

Keychain::ReadResult Keychain::readOrAdd(const QString& service, const QString& account,
                                         const std::function<QByteArray()>& create,
                                         Accessibility accessibility) {
    const ReadResult stored = read(service, account);
    // Success and the failures leave here alike; past this point the item is known to be missing.
    if (stored.status != Status::NotFound) {
        return stored;
    }
    const QByteArray created = create();
    const Status added = add(service, account, created, accessibility);
    if (added == Status::Success) {
        return {Status::Success, created};
    }
    // Another writer came between the read and the add: `created` is dropped, and this second read
    // may itself fail, with its status passed on.
    if (added == Status::Duplicate) {
        return read(service, account);
    }
    return {added, {}};
}

#include "core/AuthKeychain.h"

#include "base/PersonalCryptoFailure.h"

namespace AuthKeychain {

Keychain::Query query(const QString& name) {
    return {service, name};
}

std::optional<QString> string(const QString& name) {
    const Keychain::Query item = query(name);
    return Keychain::current().readText(item.service, item.account);
}

void replace(const QString& name, const std::optional<QString>& text) {
    const Keychain::Query item = query(name);
    Keychain& keychain = Keychain::current();
    keychain.remove(item.service, item.account);
    if (text) {
        keychain.add(item.service, item.account, text->toUtf8(), Keychain::Accessibility::AfterFirstUnlock);
    }
}

void set(const QString& name, const QString& text) {
    const Keychain::Query item = query(name);
    if (!Keychain::current().writeTextVerified(item.service, item.account, text,
                                               Keychain::Accessibility::AfterFirstUnlock)) {
        throw PersonalCrypto::Failure::storage(
            QStringLiteral("auth keychain write failed or did not read back"));
    }
}

} // namespace AuthKeychain

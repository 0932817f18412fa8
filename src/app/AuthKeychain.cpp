/*
 * Stores named texts as UTF-8 keychain items under one shared service, the name serving as the
 * account; reads yield an optional, while only the checked write throws.
 */
#include "app/AuthKeychain.h"

#include "base/Text.h"
#include "personal/PersonalCrypto.h"

namespace AuthKeychain {

Keychain::Query query(const QString& name) {
    return {service, name};
}

std::optional<QString> string(const QString& name) {
    const Keychain::Query item = query(name);
    const Keychain::ReadResult result = Keychain::current().read(item.service, item.account);
    if (result.status != Keychain::Status::Success) {
        // A missing item and a failed read look the same to the caller.
        return std::nullopt;
    }
    return Text::decodeUtf8(result.data);
}

void replace(const QString& name, const std::optional<QString>& text) {
    const Keychain::Query item = query(name);
    Keychain& keychain = Keychain::current();
    // Removing first means the add meets no old item; without a text, the removal is all that
    // happens.
    keychain.remove(item.service, item.account);
    if (text) {
        keychain.add(item.service, item.account, text->toUtf8(), Keychain::Accessibility::AfterFirstUnlock);
    }
}

void set(const QString& name, const QString& text) {
    const Keychain::Query item = query(name);
    const QByteArray data = text.toUtf8();
    Keychain& keychain = Keychain::current();
    Keychain::Status status = keychain.update(item.service, item.account, data);
    // Only a missing item leads to an add; any other failed update goes straight to the throw.
    if (status == Keychain::Status::NotFound) {
        status = keychain.add(item.service, item.account, data, Keychain::Accessibility::AfterFirstUnlock);
    }
    if (status != Keychain::Status::Success) {
        throw PersonalCrypto::Failure::storage(QStringLiteral("auth keychain write failed"));
    }
    // A failed read gives none, which never equals the text, so it throws too.
    if (string(name) != text) {
        throw PersonalCrypto::Failure::storage(QStringLiteral("auth keychain value did not read back"));
    }
}

} // namespace AuthKeychain

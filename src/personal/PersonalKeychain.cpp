#include "personal/PersonalKeychain.h"

#include "personal/PersonalCrypto.h"
#include "personal/PersonalFiles.h"
#include "platform/Keychain.h"

namespace PersonalKeychain {

std::optional<QString> string(const QString& name) {
    const auto result = Keychain::current().read(service, name);
    if (result.status != Keychain::Status::Success) {
        return std::nullopt;
    }
    return PersonalFiles::strictUtf8(result.data);
}

void set(const QString& name, const std::optional<QString>& text) {
    Keychain& keychain = Keychain::current();
    if (!text) {
        keychain.remove(service, name);
        return;
    }
    const QByteArray data = text->toUtf8();
    auto status = keychain.update(service, name, data);
    if (status == Keychain::Status::NotFound) {
        status = keychain.add(service, name, data, Keychain::Accessibility::AfterFirstUnlockThisDeviceOnly);
    }
    if (status != Keychain::Status::Success) {
        throw PersonalCrypto::Failure::storage(QStringLiteral("keychain write refused"));
    }
    if (string(name) != text) {
        throw PersonalCrypto::Failure::storage(QStringLiteral("keychain write did not stick"));
    }
}

} // namespace PersonalKeychain

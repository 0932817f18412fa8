#include "personal/PersonalKeychain.h"

#include "base/Text.h"
#include "personal/PersonalCrypto.h"
#include "platform/Keychain.h"

namespace PersonalKeychain {

std::optional<QString> string(const QString& name) {
    return Keychain::current().readText(service, name);
}

std::optional<QString> secret(const QString& name) {
    const Keychain::ReadResult read = Keychain::current().read(service, name);
    switch (read.status) {
    case Keychain::Status::Success:
        return Text::decodeUtf8(read.data);
    case Keychain::Status::NotFound:
        return std::nullopt;
    default:
        throw PersonalCrypto::Failure::storage(QStringLiteral("the keychain cannot be read"));
    }
}

void set(const QString& name, const std::optional<QString>& text) {
    Keychain& keychain = Keychain::current();
    if (!text) {
        keychain.remove(service, name);
        return;
    }
    if (!keychain.writeTextVerified(service, name, *text,
                                    Keychain::Accessibility::AfterFirstUnlockThisDeviceOnly)) {
        throw PersonalCrypto::Failure::storage(QStringLiteral("keychain write failed or did not read back"));
    }
}

} // namespace PersonalKeychain

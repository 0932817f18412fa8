#include "personal/PersonalKeychain.h"

#include "personal/PersonalCrypto.h"
#include "platform/Keychain.h"

namespace PersonalKeychain {

std::optional<QString> string(const QString& name) {
    return Keychain::current().readText(service, name);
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

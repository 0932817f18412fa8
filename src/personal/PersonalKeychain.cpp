#include "personal/PersonalKeychain.h"

#include "personal/PersonalCrypto.h"
#include "platform/Keychain.h"

#include <QStringDecoder>

namespace PersonalKeychain {

std::optional<QString> string(const QString& name) {
    const auto result = Keychain::current().read(service, name);
    if (result.status != Keychain::Status::Success) {
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(result.data);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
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

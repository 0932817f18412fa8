/*
 * Reads and writes the text items of one keychain service, with three ways of reading that differ
 * in how they treat failure: string turns it into absence, lookup reports it as a state and secret
 * throws. Writing goes through set, which verifies the stored text or removes the item.
 * isCachedItem decides by service and name alone, without reading the keychain.
 */
#include "personal/PersonalKeychain.h"

#include "base/Text.h"
#include "personal/PersonalCrypto.h"
#include "platform/Keychain.h"

#include <QStringList>

#include <algorithm>

namespace PersonalKeychain {

std::optional<QString> string(const QString& name) {
    return Keychain::current().readText(service, name);
}

Lookup lookup(const QString& name) {
    const Keychain::ReadResult result = Keychain::current().read(service, name);
    if (result.status == Keychain::Status::NotFound) {
        return {Lookup::State::Missing, {}};
    }
    if (result.status == Keychain::Status::Success) {
        if (const auto text = Text::decodeUtf8(result.data)) {
            return {Lookup::State::Found, *text};
        }
    }
    // A failed read and bytes that do not decode both end here, with the default state,
    // Unavailable.
    return {};
}

bool isCachedItem(const QString& itemService, const QString& name) {
    if (itemService != service) {
        return false;
    }
    static const QStringList exact{
        QStringLiteral("active-owner"),           QStringLiteral("device-id"),
        QStringLiteral("personal-binding-token"), QStringLiteral("typing-claim-request"),
        QStringLiteral("cloud-legacy-owner"),     QStringLiteral("personal-sync-session"),
        QStringLiteral("personal-sync-revoked")};
    // The dot is part of each prefix: "sync.a" matches "sync.", but "sync-epoch.a" does not and
    // needs its own entry.
    static const QStringList prefixes{QStringLiteral("archive."),    QStringLiteral("sync."),
                                      QStringLiteral("sync-epoch."), QStringLiteral("server-enabled."),
                                      QStringLiteral("cloud-sync."), QStringLiteral("history-sync.")};
    return exact.contains(name) || std::any_of(prefixes.begin(), prefixes.end(), [&](const QString& prefix) {
               return name.startsWith(prefix);
           });
}

std::optional<QString> secret(const QString& name) {
    const Keychain::ReadResult read = Keychain::current().read(service, name);
    switch (read.status) {
    case Keychain::Status::Success:
        return Text::decodeUtf8(read.data);
    case Keychain::Status::NotFound:
        return std::nullopt;
    // Only NotFound may become none; any other status throws, including one added to the
    // enumeration later.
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

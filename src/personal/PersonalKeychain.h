#pragma once

#include <QString>
#include <optional>

// Generic-password items of the service "app.velmora.personalization", named by their account attribute and
// holding UTF-8 text. New items are readable after first unlock, on this device only.
namespace PersonalKeychain {

inline const QString service = QStringLiteral("app.velmora.personalization");

// Never reports an error: a failing or locked keychain, a missing item and data that is not UTF-8 all read as
// absent.
std::optional<QString> string(const QString& name);

// The item's text for the secrets that fail closed (the sync key, the sync session, the binding items): none
// only when the keychain answers for certain that the item is missing; a locked, absent or failing keychain
// throws PersonalCrypto::Failure::storage, so no caller takes "unreadable" for "missing" and creates anew.
// Bytes that are not UTF-8 read as none.
std::optional<QString> secret(const QString& name);

// Writes and reads the value back; any failure, including a value that reads back differently, throws
// PersonalCrypto::Failure::storage. No text deletes the item and reports nothing.
void set(const QString& name, const std::optional<QString>& text);

} // namespace PersonalKeychain

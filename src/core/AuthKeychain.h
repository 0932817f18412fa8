#pragma once

#include "platform/Keychain.h"

#include <QString>
#include <optional>

// Small secret texts of the signed-in user ("session", "speech_access", "history-key.<owner hash>"), kept as
// generic-password items of the service "app.velmora.auth", one item per name. No state of its own; callable
// from any thread.
namespace AuthKeychain {

inline const QString service = QStringLiteral("app.velmora.auth");

// The item of that name in the auth service.
Keychain::Query query(const QString& name);

// The item's text; none when it is missing, the keychain fails or is unavailable, or the value is not UTF-8.
std::optional<QString> string(const QString& name);

// Deletes the item, then adds the text when one is given (readable after first unlock). Not atomic: a reader
// in between sees no item. Reports nothing.
void replace(const QString& name, const std::optional<QString>& text);

// Updates the item in place (keeping its attributes) or adds it, then reads it back. Throws
// PersonalCrypto::Failure (storage) when the write fails or the text read back differs.
void set(const QString& name, const QString& text);

} // namespace AuthKeychain

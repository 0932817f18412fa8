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

// An item read where "missing" and "cannot tell" must differ: secrets and flags fail closed, so a locked or
// failing keychain is Unavailable, never Missing. Data that is not UTF-8 reads as Unavailable too.
struct Lookup {
    enum class State { Found, Missing, Unavailable };
    State state = State::Unavailable;
    QString text; // when Found

    bool found() const { return state == State::Found; }
    bool missing() const { return state == State::Missing; }
    bool unavailable() const { return state == State::Unavailable; }
    // The text when found, else none (missing or unavailable alike).
    std::optional<QString> value() const { return found() ? std::optional(text) : std::nullopt; }
};
Lookup lookup(const QString& name);

// The items read so often (every capture, every 30 s check) that the application keeps their values in
// memory (platform/CachedKeychain): the active owner, the device id, the binding items, the sync session and
// its revocation, the per-owner sync flags and keys, and the owners' archive keys that seal every personal
// file. This process is their only writer.
bool isCachedItem(const QString& service, const QString& name);

// The item's text for the secrets that fail closed (the sync key, the sync session, the binding items): none
// only when the keychain answers for certain that the item is missing; a locked, absent or failing keychain
// throws PersonalCrypto::Failure::storage, so no caller takes "unreadable" for "missing" and creates anew.
// Bytes that are not UTF-8 read as none.
std::optional<QString> secret(const QString& name);

// Writes and reads the value back; any failure, including a value that reads back differently, throws
// PersonalCrypto::Failure::storage. No text deletes the item and reports nothing.
void set(const QString& name, const std::optional<QString>& text);

} // namespace PersonalKeychain

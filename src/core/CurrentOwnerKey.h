#pragma once

#include <QString>
#include <optional>

// The owner of per-user data at this moment: the signed-in user's e-mail, trimmed and lower-cased, when a
// session token exists, else "local". Reads the keychain and the defaults on every call; never cached, so
// callers can compare it again after each asynchronous step. Stores name folders by its SHA-256 hex.
QString currentOwnerKey();

// The owner as currentOwnerKey gives it, or none when the keychain cannot answer for the session (locked,
// refused, no Secret Service): "local" then would not mean signed out, and no account changed.
std::optional<QString> knownOwnerKey();

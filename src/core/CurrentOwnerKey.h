#pragma once

#include <QString>

// The owner of per-user data at this moment: the signed-in user's e-mail, trimmed and lower-cased, when a
// session token exists, else "local". Reads the keychain and the defaults on every call; never cached, so
// callers can compare it again after each asynchronous step. Stores name folders by its SHA-256 hex.
QString currentOwnerKey();

#pragma once

#include "platform/Keychain.h"

#include <QString>
#include <optional>

// Small secret texts of the signed-in user ("session", "speech_access", "history-key.<owner hash>"), kept as
// generic-password items of the service "app.velmora.auth", one item per name. Callable from any thread.
//
// The application keeps the "session" item in memory (keepSessionInMemory): it is read once, off the main
// thread, and kept current by replace and set, the only writers of the session, so that reading the session
// or the owner never waits on the Secret Service (a locked keyring may hold a call for as long as its prompt
// is up). Command-line tools and other processes read the keychain on every call.
namespace AuthKeychain {

inline const QString service = QStringLiteral("app.velmora.auth");

// The item of that name in the auth service.
Keychain::Query query(const QString& name);

// The item's text; none when it is missing, the keychain fails or is unavailable, or the value is not UTF-8.
// With the session in memory, "session" is answered from memory; on the main thread it never waits on the
// keychain: until the first read has answered, the session reads as none (and as unavailable).
std::optional<QString> string(const QString& name);

// Deletes the item, then adds the text when one is given (readable after first unlock). Not atomic: a reader
// in between sees no item. Reports nothing.
void replace(const QString& name, const std::optional<QString>& text);

// Updates the item in place (keeping its attributes) or adds it, then reads it back. Throws
// PersonalCrypto::Failure (storage) when the write fails or the text read back differs.
void set(const QString& name, const QString& text);

// ---- the session in memory

// From now on, in this process, "session" is answered from memory. Called once, on the main thread, before
// anything reads the session; the keychain in effect is read by loadSession.
void keepSessionInMemory();

// Reads the session into memory, on the calling thread, which must not be the main one: first without a
// prompt, so the main thread has its answer within a few D-Bus round trips; when the keyring is locked, it
// then asks once to unlock it, and a session found that way is announced as a sign-in is ("Velmora.
// sessionChanged" and the account notifications, on the main thread).
void loadSession();

// The user acted where the keychain is needed (signing in, opening the window with the history): after a
// refused unlock prompt the keychain may ask once more, and a session that could not be read is read again
// off the main thread, announced as loadSession does when it is found.
void askAgain();

// The session could not be read (the keyring did not answer in time, was locked, or its unlock was
// refused): reads it again off the main thread, announced as loadSession does when it is found. It asks to
// unlock only where loadSession would: never again after a refusal, until the user acts. Nothing while such a
// read runs, or when the session is known or still being read. Any thread.
void readAgainIfUnavailable();

// Whether "session" is answered from memory in this process.
bool sessionInMemory();

// Whether the session is not known because the keychain has not answered yet or could not answer (still
// starting, not answering, locked, the unlock refused, no Secret Service): "none" then does not mean signed
// out, and nothing may be stored or opened as if it did. Only with the session in memory.
bool sessionUnavailable();

} // namespace AuthKeychain

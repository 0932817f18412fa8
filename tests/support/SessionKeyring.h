#pragma once

#include <QString>

// Writes the session item into the keychain in effect, off the main thread, and tries again until a write
// reads back: a test keyring that many desktops, tests and killed children share on a loaded machine may keep
// a call longer than the keychain waits for it, or not read a write back at once. A hang guard of a minute;
// then it throws, naming the wait that ran out and the last failure.
void writeSessionUntilItReadsBack(const QString& token);

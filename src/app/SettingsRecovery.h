#pragma once

#include <QString>

// A damaged settings file is set aside and the run starts from defaults. The keyring and the account's data
// still tell who is signed in: this puts that back before anything reads it, and the launch says once that
// the settings were reset. Main thread.
namespace SettingsRecovery {

// What a rebuild put back.
struct Rebuilt {
    bool email = false;
    bool personalAccount = false;
    bool onboarding = false;
};

// True when this run's settings (either suite) started from their defaults because their file was damaged.
bool settingsWereReset();

// When the standard settings were reset and the keyring holds a session: the signed-in e-mail from the
// account's history on this computer (the one whose personal data is active, else the one written last),
// the personal account the session is bound to on this device, and onboarding finished once the account is
// known. Keys that hold a value are left alone; nothing is guessed when the session cannot be read.
Rebuilt rebuildSignedInAccount();

// "Settings could not be read and were reset to their defaults." in the interface language.
QString resetMessage();

} // namespace SettingsRecovery

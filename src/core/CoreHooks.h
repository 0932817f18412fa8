#pragma once

// The extension points of core, and who fills each in the product. Later layers are told of changes of the
// settings through AppState's signals; these are the places where core calls into them.
//
// - AppState::afterSignOutReset() (HookList): after a sign-out from the account page reset the settings.
//   app/AppWiring: closes the main window and shows onboarding at its sign-in step.
// - AppState::backendSignOut (function): the backend's sign-out, which core cannot call itself.
//   app/AppWiring: Backend::signOut.
// - SoftwareUpdater::present (function): shows the answer of an update check. app/AppWiring: a message box.
#include "core/AppState.h"
#include "core/SoftwareUpdater.h"

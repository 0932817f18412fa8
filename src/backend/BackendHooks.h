#pragma once

#include "base/HookList.h"

class QJsonObject;

// What later subsystems register to hear of the backend session and to add to its requests. The composition
// root registers them at start-up; without registrations the backend works alone.
namespace BackendHooks {

// The session token is about to be replaced or removed: drop caches bound to the old session (recognizer
// access, loaded contextual corrections). Runs on the caller's thread, under Backend::authLock.
HookList<>& sessionChanging();

// Recognizer access must be prepared afresh (sign-in, sign-out, account switch, deletion). Any thread.
HookList<>& speechAccessReset();

// The session, e-mail or personal account id changed: the account's personal data follows. Main thread.
HookList<>& accountChanged();

// Adds fields to the body of every clean-up and translation request (consent, the learned domain profile).
HookList<QJsonObject&>& requestBody();

} // namespace BackendHooks

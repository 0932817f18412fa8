#pragma once

#include "base/HookList.h"

class QJsonObject;

// The extension points of backend: what later subsystems register to hear of the backend session and to add
// to its requests. app/AppWiring registers them at start-up; without registrations the backend works alone.
//
// The account flows also call the services of backend/AccountServices.h, each set once in the product:
// - prepareSpeechAccess: app/AppWiring, speech's SpeechAccess::prepareSpeechAccess.
// - startHistorySync: app/AppWiring, HistoryStore::startSync.
// - ensureDictionaryStore: app/AppWiring, learning's DictionaryStore.
// - verifyBinding: app/AppWiring, sync's AccountPersonalization::verifyBinding.
namespace BackendHooks {

// The session token is about to be replaced or removed: drop caches bound to the old session (recognizer
// access, loaded contextual corrections). Runs on the caller's thread, under Backend::authLock.
// app/AppWiring: learning's ContextualCorrectionStore and speech's SpeechAccessPreparation.
HookList<>& sessionChanging();

// Recognizer access must be prepared afresh (sign-in, sign-out, account switch, deletion). Any thread.
// app/AppWiring: speech's SpeechAccessPreparation.
HookList<>& speechAccessReset();

// The session, e-mail or personal account id changed: the account's personal data follows. Main thread.
// app/AppWiring: sync's AccountPersonalization.
HookList<>& accountChanged();

// The backend refused the stored session (a 401 for it, or a revoked binding) and the device signed out: the
// windows take the user back to sign-in and say why. Main thread.
// app/AppWiring: the main window closes and onboarding opens at its sign-in step with the reason.
HookList<>& sessionRefused();

// Adds fields to the body of every clean-up and translation request: diagnostics' transcript-sharing
// consent and learning's domain profile (app/AppWiring).
HookList<QJsonObject&>& requestBody();

} // namespace BackendHooks

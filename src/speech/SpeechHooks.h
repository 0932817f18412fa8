#pragma once

// The extension points of speech, and who fills each in the product. The words sent to the recognizer as
// "terms" come from learning's DictionaryStore by a plain call (learning lies below speech).
//
// - SpeechAccess::relayPreconnect() (HookList): a warm-up found a voice relay.
//   app/AppWiring: RelayPreconnect opens a socket to it for the next round.
// - SonioxSession::setLanguageHints: the recognition language of the settings.
//   app/AppWiring: AppState::languageHints, again on every change.
// - RecognitionDiagnostics::setSharedCipherFactory (function): seals the recognition journal.
//   app/AppWiring: history's local cipher (history lies above speech).
#include "speech/RecognitionDiagnostics.h"
#include "speech/SonioxSession.h"
#include "speech/SpeechAccess.h"

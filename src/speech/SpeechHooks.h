#pragma once

// The extension points of speech, and who fills each in the product.
//
// - SpeechAccess::relayPreconnect() (HookList): a warm-up found a voice relay.
//   app/AppWiring: RelayPreconnect opens a socket to it for the next round.
// - SonioxSession::setSpeechContextTerms (function): the words sent to the recognizer as "terms".
//   app/AppWiring: learning's DictionaryStore::speechContextTerms. Learning lies below speech, so this may
//   become a plain call.
// - SonioxSession::setLanguageHints: the recognition language of the settings.
//   app/AppWiring: AppState::languageHints, again on every change.
// - RecognitionDiagnostics::setSharedCipherFactory (function): seals the recognition journal.
//   app/AppWiring: history's local cipher (history lies above speech).
#include "speech/RecognitionDiagnostics.h"
#include "speech/SonioxSession.h"
#include "speech/SpeechAccess.h"

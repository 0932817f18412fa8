#pragma once

// The extension points of history, and who fills each in the product. Deleted entries reload learning's
// corrections by a plain call (learning lies below history).
//
// - HistoryRetry::contextTerms() (HookList): the words sent to the recognizer on a retry.
//   app/AppWiring: learning's DictionaryStore::retryContextTerms. Learning lies below history, so this may
//   become a plain call.
// - HistoryRetry::attemptReported() (HookList): each retry attempt, for observability ("speech_retry").
//   Nothing yet: diagnostics registers once its observability service exists.
// - HistoryRetry::setRecognizerFactory (function): the recognition session a retry streams through.
//   app/AppWiring: SonioxRetryRecognizer.
#include "history/HistoryRetry.h"

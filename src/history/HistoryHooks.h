#pragma once

// The extension points of history, and who fills each in the product. Deleted entries reload learning's
// corrections, and a retry reads the words it sends to the recognizer from learning's DictionaryStore, by
// plain calls (learning lies below history).
//
// - HistoryRetry::attemptReported() (HookList): each retry attempt, for observability ("speech_retry").
//   app/RoundWiring (createObservability): records it in the observability log on the main thread.
// - HistoryRetry::setRecognizerFactory (function): the recognition session a retry streams through.
//   app/AppWiring: SonioxRetryRecognizer.
#include "history/HistoryRetry.h"

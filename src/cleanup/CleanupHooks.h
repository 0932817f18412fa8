#pragma once

#include "base/HookList.h"

#include <QStringList>

// The extension points of clean-up: what later subsystems register so clean-up can read them without knowing
// them. app/AppWiring registers them at start-up; without registrations clean-up works with none.
namespace CleanupHooks {

// Appends the user's own dictionary words (not the learned ones), in the dictionary's order, at most 100.
// app/AppWiring: learning's DictionaryStore::manualTerms. Learning lies below clean-up, so this may become a
// plain call.
// Called on the thread that builds a clean-up request or style context.
HookList<QStringList&>& manualTerms();

// The words the registered hooks give, in order, at most the first 100.
QStringList currentManualTerms();

} // namespace CleanupHooks

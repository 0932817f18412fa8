#pragma once

// The extension points of desktop, and who registers with each in the product.
//
// - ShortcutMonitor::otherInput (HookList): any other key or button while a chord is held.
//   round/RoundInputWatch: Esc dismisses the result capsule, other input ends a hold; ends with the round.
// - EditWatcher::userEdited (HookList): the delivered text and what the user made of it.
//   app/AppWiring: makes sure learning's shared style learner exists (no component feeds it edits).
#include "desktop/EditWatcher.h"
#include "desktop/ShortcutMonitor.h"

#pragma once

// The extension points of learning, and who fills each in the product.
//
// - DictionaryStore::setReadyForChanges (function): whether personal data can take changes now.
//   app/AppWiring: sync's AccountPersonalization::isReadyForChanges.
// - DictionaryStore::setChangeRecorder (function): records an edit of the list as personal operations.
//   app/AppWiring: sync's AccountPersonalization::recordDictionaryChange. Unset (tests): edits are taken
//   without a record.
// - DictionaryStore::setWordBatchRecorder (function): records a multi-line addition and lets the projection
//   bring the words. app/AppWiring: sync's AccountPersonalization::recordWordBatch. Unset (tests): the store
//   adds the lines itself.
// - DomainProfileStore::setTermsSource (function): the words a profile push sends; the dictionary's own
//   unless a test sets another.
#include "learning/DictionaryStore.h"
#include "learning/DomainProfileStore.h"

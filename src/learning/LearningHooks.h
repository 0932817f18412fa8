#pragma once

// The extension points of learning, and who fills each in the product.
//
// - DictionaryStore::setReadyForChanges (function): whether personal data can take changes now.
//   app/AppWiring: sync's AccountPersonalization::isReadyForChanges.
// - DomainProfileStore::setTermsSource (function): the words a profile push sends; the dictionary's own
//   unless a test sets another.
#include "learning/DictionaryStore.h"
#include "learning/DomainProfileStore.h"

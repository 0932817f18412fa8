#pragma once

#include <QStringList>

// The user's own words in the shared dictionary (DictionaryStore::shared()), for one test: written as the
// local owner's cached view in the current temporary home and shown by the store, which recognition, clean-up
// and history retries read their terms from. The store is made here on first use (on the main thread, as in
// the product); the words are gone again when this ends.
class DictionaryWords {
public:
    explicit DictionaryWords(const QStringList& words);
    ~DictionaryWords();
    DictionaryWords(const DictionaryWords&) = delete;
    DictionaryWords& operator=(const DictionaryWords&) = delete;

    // Shows these words instead, in this order.
    void set(const QStringList& words);
};

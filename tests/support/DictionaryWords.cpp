/*
 * Loads a test's words into the shared store through its file: set() writes the encoded list first
 * and then switches the owner, so that the store picks up the new words.
 */
#include "support/DictionaryWords.h"

#include "base/AtomicFile.h"
#include "learning/DictionaryStore.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>
#include <gtest/gtest.h>

DictionaryWords::DictionaryWords(const QStringList& words) {
    set(words);
}

DictionaryWords::~DictionaryWords() {
    DictionaryStore::shared().beginLoading(); // leaves no words to the next test
}

void DictionaryWords::set(const QStringList& words) {
    if (words.isEmpty()) {
        DictionaryStore::shared().beginLoading();
        return;
    }
    QList<DictionaryStore::Word> list;
    for (const QString& text : words) {
        list.append({QUuid::createUuid(), text, false, double(list.size() + 1)});
    }
    const QString owner = QStringLiteral("local");
    QDir().mkpath(QFileInfo(DictionaryStore::viewFile(owner)).absolutePath());
    // A failed assertion only leaves set(), so the constructor and the calling test go on.
    ASSERT_TRUE(AtomicFile::write(DictionaryStore::viewFile(owner), DictionaryStore::encodeWords(list)));
    DictionaryStore::shared().switchOwner(owner);
    ASSERT_EQ(DictionaryStore::shared().words(), list);
}

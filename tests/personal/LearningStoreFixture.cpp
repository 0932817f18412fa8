/*
 * Gives each test a learning store of its own and forwards path and file work to the storage code
 * and the shared source file helpers. The current index and the injected process kind outlive a
 * fixture, so they are reset around each test.
 */
#include "LearningStoreFixture.h"
#include "PersonalTestSupport.h"

#include "personal/PersonalDiskLearningIndex.h"
#include "personal/PersonalStorage.h"
#include "support/PersonalSourceFiles.h"

// The members are built before this body runs, so the temporary home is in place when an index
// left by earlier code is dropped.
LearningStoreFixture::LearningStoreFixture() {
    PersonalDiskLearningIndex::discardCurrent();
}

// This body runs before the members are destroyed, so the index goes while home, keychain and
// clock still exist. Clearing the process kind undoes runAsExtension().
LearningStoreFixture::~LearningStoreFixture() {
    PersonalStorage::injectProcessKind(std::nullopt);
    PersonalDiskLearningIndex::discardCurrent();
}

QString LearningStoreFixture::folder(const QString& who) const {
    return PersonalStorage::folder(who);
}

QString LearningStoreFixture::inboxFolder(const QString& who) const {
    return PersonalSourceFiles::inboxFolder(who);
}

QString LearningStoreFixture::projectionPath(const QString& who) const {
    return PersonalSourceFiles::projectionPath(who);
}

void LearningStoreFixture::writeInboxFile(const PersonalLocalOperation& operation, const QString& who) const {
    PersonalSourceFiles::writeInboxFile(operation, who);
}

void LearningStoreFixture::writeInboxFiles(int count, const QString& who) const {
    PersonalSourceFiles::writeInboxFiles(count, who);
}

void LearningStoreFixture::writeProjection(const QList<PersonalLearningRow>& rows, const QString& who) const {
    PersonalSourceFiles::writeProjection(rows, who);
}

void LearningStoreFixture::runAsExtension() {
    PersonalStorage::injectProcessKind(PersonalStorage::ProcessKind::AppExtension);
}

// The row holds only the entity derived from key and category, not the key itself.
PersonalLearningRow LearningStoreFixture::row(const QString& key, const PersonalValues& fields,
                                              PersonalCategory category, qint64 generation, bool deleted,
                                              const QMap<QString, qint64>& components) {
    PersonalLearningRow row;
    row.category = category;
    row.entity = entity(key, category);
    row.generation = generation;
    row.deleted = deleted;
    row.fields = fields;
    row.components = components;
    return row;
}

QString LearningStoreFixture::entity(const QString& key, PersonalCategory category) {
    return PersonalStorage::entityID(category, key);
}

// Duplicates are kept.
QStringList LearningStoreFixture::entities(const QList<PersonalLearningRow>& rows) {
    QStringList list;
    for (const PersonalLearningRow& row : rows) {
        list.append(row.entity);
    }
    return list;
}

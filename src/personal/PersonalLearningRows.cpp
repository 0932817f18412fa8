/*
 * Reads an owner's learning rows under the lock that fits the process, and holds the rules for
 * putting one operation on top of a row. The read entry picks between the disk index and the
 * keyboard merge. The helpers after it change the given row in place and take no lock themselves.
 */
#include "personal/PersonalStorage.h"

#include "personal/PersonalDiskLearningIndex.h"
#include "personal/PersonalKeyboardLearning.h"
#include "personal/PersonalModel.h"

#include <limits>

namespace PersonalStorage {

QList<PersonalLearningRow> learningRows(const std::optional<QString>& owner,
                                        const QList<PersonalCategory>& categories, bool includeDeleted) {
    const QString resolved = owner.value_or(activeOwner());
    if (isHostApp()) {
        // The index is opened and read to its end inside the lock, so the returned list no longer
        // depends on it.
        return withLearningLock(resolved,
                                [&] { return readIndexRows(resolved, categories, includeDeleted); });
    }
    return PersonalKeyboardLearning::withJournalLock(
        resolved, [&] { return PersonalKeyboardLearning::merge(resolved, categories, includeDeleted); });
}

QList<PersonalLearningRow> readIndexRows(const QString& owner, const QList<PersonalCategory>& categories,
                                         bool includeDeleted) {
    const auto index = PersonalDiskLearningIndex::open(owner);
    QList<PersonalLearningRow> rows;
    index->rows(categories, includeDeleted, [&](const PersonalLearningRow& row) { rows.append(row); });
    return rows;
}

PersonalLearningRow rowFor(const PersonalLocalOperation& operation) {
    PersonalLearningRow row;
    row.category = operation.category;
    row.entity = operation.entity;
    row.generation = operation.generation;
    return row;
}

void writeFields(PersonalLearningRow& row, const PersonalLocalOperation& operation) {
    // Row fields that the operation does not name keep their values.
    for (auto field = operation.fields.cbegin(); field != operation.fields.cend(); ++field) {
        if (field.key() != PersonalFieldNames::counterDeviceId) {
            row.fields.insert(field.key(), field.value());
        }
    }
}

void raiseCounter(PersonalLearningRow& row, const PersonalLocalOperation& operation) {
    // A missing "count" looks up as the empty text, so it ends here just like a count of another
    // kind.
    const auto count = operation.fields.value(PersonalFieldNames::count).numberValue();
    if (!count) {
        return;
    }
    const auto named = operation.fields.constFind(PersonalFieldNames::counterDeviceId);
    const QString device =
        (named != operation.fields.cend() ? named->stringValue() : std::nullopt).value_or(operation.deviceId);
    // Keeping the maximum makes a repeated or late operation harmless: with 7 stored, a count of 5
    // leaves 7 and a count of 9 gives 9.
    row.components.insert(device, std::max(row.components.value(device, 0), *count));
}

qint64 addToCounter(qint64 counter, qint64 increment) {
    qint64 sum = 0;
    // A sum can only overflow when both numbers have the same sign, so the increment's sign tells
    // which end was passed.
    if (__builtin_add_overflow(counter, increment, &sum)) {
        return increment > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    }
    return sum;
}

} // namespace PersonalStorage

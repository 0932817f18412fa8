/*
 * Derives the lists, sets, stamp and counts of a projection from one sync state, reading nothing
 * but that argument and leaving it unchanged. The build copies the records, filters out the
 * deleted ones and sorts what remains; the word and expression lists are then picked from that
 * sorted list and so inherit its order. Deleted records feed the stamp and the blocked texts,
 * while settings and conflicts are taken from the full, unsorted copy.
 */
#include "sync/AccountProjection.h"

#include "base/Text.h"
#include "personal/PersonalSyncState.h"

#include <QStringList>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace {

std::optional<QString> stringField(const PersonalRecord& record, const QString& name) {
    const auto field = record.fields.constFind(name);
    return field == record.fields.constEnd() ? std::nullopt : field->value.stringValue();
}

bool isOneOf(PersonalCategory category, std::initializer_list<PersonalCategory> categories) {
    return std::find(categories.begin(), categories.end(), category) != categories.end();
}

} // namespace

void sortInRecordOrder(QList<PersonalRecord>& records) {
    if (records.size() < 2) {
        return;
    }
    // Each key is normalised once; the comparisons then work on its scalar values.
    std::vector<std::u32string> keys;
    // Scalar values order differently from QString's UTF-16 units: U+1F600 starts with the
    // surrogate D83D and would sort before U+FF01, but as a scalar it sorts after it.
    keys.reserve(size_t(records.size()));
    for (const PersonalRecord& record : records) {
        const QString key = PersonalCategories::rawValue(record.category) + u'|' + record.entity;
        const QList<uint> scalars = Text::nfc(key).toUcs4();
        keys.emplace_back(scalars.begin(), scalars.end());
    }
    // Positions are sorted instead of records, so keys and records stay aligned by index until the
    // order is final. With keys c, a, b the order becomes 1, 2, 0.
    std::vector<qsizetype> order(size_t(records.size()));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](qsizetype a, qsizetype b) { return keys[size_t(a)] < keys[size_t(b)]; });
    QList<PersonalRecord> sorted;
    sorted.reserve(records.size());
    for (const qsizetype index : order) {
        // Each index occurs once in the order, so no record is read again after it was moved from.
        sorted.append(std::move(records[index]));
    }
    records = std::move(sorted);
}

AccountProjection AccountProjection::build(const PersonalSyncState& state) {
    AccountProjection projection;
    projection.all.reserve(state.records.size());
    for (const PersonalRecord& record : state.records) {
        projection.all.append(record);
    }
    for (const PersonalRecord& record : projection.all) {
        if (!record.deleted) {
            projection.live.append(record);
        }
    }
    sortInRecordOrder(projection.live);

    QStringList stamps;
    for (const PersonalRecord& record : projection.all) {
        if (!record.deleted) {
            continue;
        }
        using C = PersonalCategory;
        if (isOneOf(record.category, {C::Words, C::Corrections, C::LearningHistory})) {
            stamps.append(PersonalCategories::rawValue(record.category) + u'|' + record.entity + u':' +
                          QString::number(record.generation));
        }
        // The text field counts only when "right" is absent or not a string; a record with both
        // blocks "right" alone.
        if (isOneOf(record.category, {C::Words, C::Corrections})) {
            if (const auto right = stringField(record, QStringLiteral("right"))) {
                projection.blocked.insert(*right);
            } else if (const auto text = stringField(record, QStringLiteral("text"))) {
                projection.blocked.insert(*text);
            }
        }
    }
    // Sorting makes the stamp depend on which deletions exist, not on the order the records came
    // in.
    std::sort(stamps.begin(), stamps.end(), Text::scalarLess);
    projection.deletionStamp = stamps.join(u'|');

    for (const PersonalRecord& record : projection.live) {
        if (record.category == PersonalCategory::Words &&
            stringField(record, QStringLiteral("type")) == QStringLiteral("word")) {
            projection.words.append(record);
            const auto automatic = record.fields.constFind(QStringLiteral("auto"));
            // A missing or non-boolean "auto" counts as added by the user, so the text is
            // protected.
            const bool isAuto =
                automatic != record.fields.constEnd() && automatic->value.boolValue() == std::optional(true);
            if (!isAuto) {
                if (const auto text = stringField(record, QStringLiteral("text"))) {
                    projection.protectedTexts.insert(*text);
                }
            }
        } else if (record.category == PersonalCategory::Expression) {
            projection.expressions.append(record);
        }
    }
    for (const PersonalRecord& record : projection.all) {
        if (record.category == PersonalCategory::Settings) {
            projection.settings.append(record);
        }
        // Counts fields, not records: a record with conflict lists of 2 and 3 fields adds 5.
        for (const QList<PersonalField>& values : record.conflicts) {
            projection.conflicts += int(values.size());
        }
    }
    projection.policy = state.policy;
    return projection;
}

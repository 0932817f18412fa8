/*
 * Folds operations into per-entity records and flattens the records into learning rows. An
 * operation first passes the applied-id check, then a generation check that may start the record
 * afresh or ignore the operation, and only then changes fields, the counter or the deleted flag.
 * Plain fields go to the latest writer by clock and id, with losing values kept as conflicts,
 * while the counter merges by maximum per device. Everything happens in place on the caller's
 * state.
 */
#include "personal/PersonalProjection.h"

#include "personal/PersonalOrder.h"

#include <algorithm>

namespace PersonalProjection {

namespace {
// Bounds the conflict list of one field; the lowest clocks are dropped first.
constexpr qsizetype conflictLimit = 20;

// Orders by clock and breaks ties by operation id, so two writes with the same clock still have
// one winner whichever is folded first.
bool fieldPrecedes(const PersonalField& a, const PersonalField& b) {
    if (a.clock != b.clock) {
        return a.clock < b.clock;
    }
    return PersonalOrder::textLess(a.id, b.id);
}

// Adds both sides of a disagreement to the field's list. The value in place has often been
// recorded by an earlier conflict, so entries are reduced to one per operation id before sorting.
void recordConflict(QList<PersonalField>& list, const PersonalField& existing,
                    const PersonalField& incoming) {
    list.append(existing);
    list.append(incoming);
    // One entry per operation id, the earliest in the list.
    QList<PersonalField> unique;
    unique.reserve(list.size());
    for (const PersonalField& entry : std::as_const(list)) {
        const bool seen = std::any_of(unique.cbegin(), unique.cend(), [&](const PersonalField& kept) {
            return PersonalOrder::textEqual(kept.id, entry.id);
        });
        if (!seen) {
            unique.append(entry);
        }
    }
    std::sort(unique.begin(), unique.end(), fieldPrecedes);
    // Ascending order puts the oldest entries in front: 20 kept entries plus 2 new ones make 22,
    // so the first 2 go.
    if (unique.size() > conflictLimit) {
        unique.remove(0, unique.size() - conflictLimit);
    }
    list = std::move(unique);
}

void applyFields(const PersonalLocalOperation& op, PersonalRecord& record) {
    for (auto it = op.fields.cbegin(); it != op.fields.cend(); ++it) {
        const QString& name = it.key();
        // These two belong to applyCounter; as plain fields the latest writer would replace the
        // count instead of merging it.
        if (name == PersonalFieldNames::count || name == PersonalFieldNames::counterDeviceId) {
            continue;
        }
        const PersonalField incoming{it.value(), op.clock, op.id};
        auto existing = record.fields.find(name);
        if (existing == record.fields.end()) {
            record.fields.insert(name, incoming);
            continue;
        }
        // Recorded before the winner is chosen, because the assignment below overwrites the
        // existing value. An incoming value that loses is recorded too.
        if (!(existing->value == incoming.value)) {
            recordConflict(record.conflicts[name], *existing, incoming);
        }
        if (fieldPrecedes(*existing, incoming)) {
            *existing = incoming;
        }
    }
}

// Keeps the highest count seen per device, so late or repeated counts do no harm: 5, then 3, then
// 7 leaves 7. A negative count leaves a new component at 0.
void applyCounter(const PersonalLocalOperation& op, PersonalRecord& record) {
    const auto count = op.fields.value(PersonalFieldNames::count).numberValue();
    if (!op.fields.contains(PersonalFieldNames::count) || !count) {
        return;
    }
    const auto named = op.fields.contains(PersonalFieldNames::counterDeviceId)
                           ? op.fields.value(PersonalFieldNames::counterDeviceId).stringValue()
                           : std::nullopt;
    // Without a textual device name in the fields, the count belongs to the device that made the
    // operation.
    const QString device = named.value_or(op.deviceId);
    qint64& component = record.components[device]; // starts at 0
    component = std::max(component, *count);
}
} // namespace

void fold(const PersonalLocalOperation& op, PersonalSyncState& state) {
    if (state.hasApplied(op.id)) {
        return;
    }
    const QString key = PersonalRecord::key(op.category, op.entity);
    // Work on the stored record in place; a fresh one is stored only once an operation applies to it. An
    // entity is found by canonical equivalence, like operation ids, and keeps the bytes it was stored with.
    PersonalRecord fresh;
    PersonalRecord* const found = state.findRecord(key);
    PersonalRecord& record = found ? *found : fresh;
    if (!found) {
        fresh.category = op.category;
        fresh.entity = op.entity;
    }

    const bool isReset = op.kind == PersonalKinds::reset;
    const bool isDelete = op.kind == PersonalKinds::remove;
    // With the record at generation 2, an operation of generation 1 is ignored, a reset of
    // generation 3 starts an empty record, and any other operation of generation 3 is ignored.
    // Within generation 2, a deleted record accepts only further deletes.
    bool ignored = op.generation < record.generation;
    if (!ignored && isReset && op.generation > record.generation) {
        record = PersonalRecord{};
        record.category = op.category;
        record.entity = op.entity;
        record.generation = op.generation;
        record.resetClock = op.clock;
    } else if (!ignored) {
        ignored = op.generation != record.generation || (record.deleted && !isDelete);
    }

    if (!ignored) {
        if (isDelete) {
            record.deleted = true;
        } else {
            applyFields(op, record);
            applyCounter(op, record);
        }
        if (!found) {
            state.insertRecord(key, std::move(fresh));
        }
    }
    // Reached for ignored operations as well, so a later fold of the same id returns at the top.
    state.markApplied(op.id);
}

QList<PersonalLearningRow> rows(const QHash<QString, PersonalRecord>& records) {
    QList<PersonalLearningRow> out;
    out.reserve(records.size());
    for (const PersonalRecord& record : records) {
        out.append(PersonalLearningRow{record.category, record.entity, record.generation, record.deleted,
                                       record.values(), record.components});
    }
    return out;
}

} // namespace PersonalProjection

#pragma once

#include "personal/PersonalSyncState.h"

// Turns operations into records and records into learning rows.
namespace PersonalProjection {

// Folds one operation into the state in place; changes only state.records and state.applied. An operation
// already applied changes nothing; an operation that does not fit the record's generation is ignored but
// still marked applied.
void fold(const PersonalLocalOperation& operation, PersonalSyncState& state);

// One row per record, deleted ones included, in the map's (undefined) order.
QList<PersonalLearningRow> rows(const QHash<QString, PersonalRecord>& records);

} // namespace PersonalProjection

// The history's day statistics as personal records of category learningHistory, one per component, day and
// metric, so that the user's other devices show this device's days.
#include "sync/AccountPersonalization.h"

#include "base/SerialQueue.h"
#include "base/ThreadCheck.h"
#include "history/HistoryEntry.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalModel.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalSync.h"

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Pairs the name used in the records with the HistoryDay member it stands for, so that one loop
// serves all metrics.
struct Metric {
    QString name;
    qint64 HistoryDay::*member;
};

// The names become part of each record's entity. Renaming one would address different records and
// leave the existing ones without updates.
const Metric metrics[] = {
    {u"words"_s, &HistoryDay::words}, {u"audioMs"_s, &HistoryDay::audioMs}, {u"count"_s, &HistoryDay::count}};

} // namespace

// Compares each total with its record and queues an operation only where they differ, so two days
// give at most six operations. Returns whether there was at least one, which tells the caller if a
// reload is worthwhile.
bool AccountPersonalization::recordHistoryStatistics(PersonalSyncState& state, const QString& component,
                                                     const QMap<QString, HistoryDay>& days,
                                                     const QString& owner) {
    bool changed = false;
    for (auto day = days.cbegin(); day != days.cend(); ++day) {
        for (const Metric& metric : metrics) {
            // The value is not part of the key. For component c and day d the word total is always
            // "historyStats", c, d and "words" joined by tabs, so a new total updates the same
            // record instead of adding another.
            const QString key = u"historyStats\t"_s + component + u'\t' + day.key() + u'\t' + metric.name;
            const QString entity = PersonalStorage::entityID(PersonalCategory::LearningHistory, key);
            const PersonalValues fields{{u"type"_s, PersonalValue::string(u"historyStats"_s)},
                                        {u"component"_s, PersonalValue::string(component)},
                                        {u"date"_s, PersonalValue::string(day.key())},
                                        {u"metric"_s, PersonalValue::string(metric.name)},
                                        {u"value"_s, PersonalValue::number(day.value().*metric.member)}};
            const PersonalRecord* record =
                state.findRecord(PersonalRecord::key(PersonalCategory::LearningHistory, entity));
            // Equal values are not enough if the record is deleted: it must then be written again
            // to come back.
            if (record && !record->deleted && record->values() == fields) {
                continue; // unchanged totals cost no operation, clock tick or sync
            }
            changed = true;
            PersonalLocalOperation operation;
            operation.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
            operation.category = PersonalCategory::LearningHistory;
            operation.entity = entity;
            // At the record's generation, as every other writer of records: a set at 0 would be lost on a
            // record that was deleted once.
            operation.kind = record && record->deleted ? u"reset"_s : u"set"_s;
            // For example, a live record at generation 4 is set at 4, a deleted one at 4 is reset
            // at 5, and a first total starts at 0.
            operation.generation = !record           ? 0
                                   : record->deleted ? record->generation + 1
                                                     : record->generation;
            operation.clock = PersonalStorage::nextClock(0, owner);
            operation.deviceId = PersonalStorage::deviceID();
            operation.fields = fields;
            // Has to be asked before the fold, which works on the same state.
            const bool applied = state.hasApplied(operation.id);
            PersonalProjection::fold(operation, state);
            if (!applied) {
                state.dirty.append(std::move(operation));
            }
        }
    }
    return changed;
}

// Does nothing unless the owner's data is open and the policy allows learning history; a policy
// without that entry counts as off. The days are copied into the job, so the caller may go on
// changing its map.
void AccountPersonalization::recordLearningHistory(const QString& component,
                                                   const QMap<QString, HistoryDay>& days,
                                                   const QString& owner) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_loaded || m_owner != owner || !m_policy.value(u"learningHistory"_s, false)) {
        return;
    }
    const QUuid generation = m_generation;
    m_io->async([this, component, days, owner, generation] {
        // Shared between the job that sets it and the main-thread step that reads it afterwards.
        // The failure flag can be copied instead, because it is final by the time that step is
        // created.
        auto changed = std::make_shared<bool>(false);
        bool failed = false;
        try {
            if (!PersonalStorage::isHostApp()) {
                throw PersonalCrypto::Failure::storage(u"statistics are recorded by the application"_s);
            }
            PersonalSync::withRepository(owner, [&] {
                return PersonalSync::mutateRepository(owner, [&](PersonalSyncState& state) {
                    *changed = recordHistoryStatistics(state, component, days, owner);
                });
            });
        } catch (const std::exception&) {
            failed = true; // dropped: the next publication tries again with its totals
        }
        runOn(this, [this, generation, owner, changed, failed] {
            if (m_generation != generation || m_owner != owner || failed || !*changed) {
                return;
            }
            // The job dropped the state it wrote, so m_saved doesn't have the new records yet. The
            // reload fetches them, and the binding check may then start a sync.
            reloadFromStorage();
            verifyBinding();
        });
    });
}

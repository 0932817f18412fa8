// The style learner's learning history: the one-time migration of the local edits and counters into
// learning-history operations, and the history load that reads them back.
#include "learning/StyleLearner.h"

#include "base/Json.h"
#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalSync.h"
#include "personal/PersonalSyncState.h"

#include <QSet>
#include <algorithm>

using namespace Qt::Literals::StringLiterals;

// Carries one load's outcome from the queue to the main thread. The pending count covers every
// synchronised edit without a consumption mark, while the kept list is cut to maxEdits, so pending
// can be larger than the kept list.
struct StyleLearner::HistoryResult {
    QList<Edit> kept;
    qint64 pending = 0;
    qint64 observed = 0;
    qint64 edited = 0;
    bool localRemainder = false;
};

namespace {

const QString observedName = u"observed"_s;
const QString editedName = u"edited"_s;

std::optional<QString> stringField(const PersonalValues& values, const QString& name) {
    return values.contains(name) ? values.value(name).stringValue() : std::nullopt;
}

// Adds one learning-history operation unless its entity exists already, from whatever device: an edit, a
// consumption mark or a counter is never written twice.
void addOperation(PersonalSyncState& state, const QString& owner, const QString& entityKey,
                  const QString& kind, PersonalValues fields) {
    // The entity comes from the category and the key alone, so the same edit id or counter name
    // gives the same entity on every run. This lookup is what makes a repeated migration harmless.
    const QString entity = PersonalStorage::entityID(PersonalCategory::LearningHistory, entityKey);
    if (state.findRecord(PersonalRecord::key(PersonalCategory::LearningHistory, entity))) {
        return;
    }
    PersonalLocalOperation operation;
    operation.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    operation.category = PersonalCategory::LearningHistory;
    operation.entity = entity;
    operation.kind = kind;
    operation.generation = 0;
    operation.clock = PersonalStorage::nextClock(0, owner);
    operation.deviceId = PersonalStorage::deviceID();
    operation.fields = std::move(fields);
    // Asked before the fold, because the fold works on the same state and the answer must describe
    // it as it was.
    const bool applied = state.hasApplied(operation.id);
    PersonalProjection::fold(operation, state);
    if (!applied) {
        // Moved only after the fold has used the operation. The growth of this list is also what
        // loadFromStore counts to decide whether to announce a change.
        state.dirty.append(std::move(operation));
    }
}

// An edit record read back, or none when a member is missing or of another type.
std::optional<StyleLearner::Edit> editFromValues(const PersonalValues& values) {
    const std::optional<QString> id = stringField(values, u"id"_s);
    const std::optional<QString> from = stringField(values, u"from"_s);
    const std::optional<QString> to = stringField(values, u"to"_s);
    const std::optional<qint64> ms =
        values.contains(u"date"_s) ? values.value(u"date"_s).numberValue() : std::nullopt;
    if (!id || !from || !to || !ms) {
        return std::nullopt;
    }
    // The stored id goes into the uuid member, so editID returns it as it is instead of hashing
    // the converted date again. That keeps the edit matched to its consumption mark, which was
    // written under the same id.
    return StyleLearner::Edit{*from, *to, Json::referenceSecondsFromMs(*ms), id};
}

// Every device's share of a counter within range, added up and held at the limit.
qint64 counterTotal(const QList<const PersonalRecord*>& records, const QString& name) {
    qint64 total = 0;
    for (const PersonalRecord* record : records) {
        if (stringField(record->values(), u"type"_s) != name) {
            continue;
        }
        for (const qint64 component : record->components) {
            // A share outside 0 to counterLimit is skipped, not clamped. Both terms of the sum are
            // therefore at most 1,000,000,000,000, so it cannot overflow before the minimum is
            // taken: 999,999,999,999 plus 5 gives the limit.
            if (component >= 0 && component <= StyleLearner::counterLimit) {
                total = std::min(total + component, StyleLearner::counterLimit);
            }
        }
    }
    return total;
}

} // namespace

void StyleLearner::migrate(const Saved& base, const QString& owner, PersonalSyncState& state) {
    const qsizetype count = base.edits.size();
    // The last sinceLearn edits stay pending; more than there are edits leaves every one pending.
    const qint64 consumedLimit = base.sinceLearn > 0 ? qint64(count) - base.sinceLearn : qint64(count);
    for (qsizetype i = 0; i < count; ++i) {
        const Edit& edit = base.edits.at(i);
        const std::optional<qint64> ms = editMs(edit);
        if (!ms) {
            continue; // cannot be written; read edits never get here
        }
        const QString id = editID(edit);
        addOperation(state, owner, u"edit\t"_s + id, PersonalKinds::set,
                     {{u"type"_s, PersonalValue::string(u"edit"_s)},
                      {u"id"_s, PersonalValue::string(id)},
                      {u"from"_s, PersonalValue::string(edit.from)},
                      {u"to"_s, PersonalValue::string(edit.to)},
                      {u"date"_s, PersonalValue::number(*ms)}});
        // With 5 edits and sinceLearn 2 the limit is 3, so indexes 0 to 2 get a mark and the last
        // two stay pending. With sinceLearn 7 the limit is -2 and none is marked; with 0 all five
        // are. This relies on the base's edits being ordered oldest first.
        if (i < consumedLimit) {
            addOperation(state, owner, u"consumed\t"_s + id, PersonalKinds::set,
                         {{u"type"_s, PersonalValue::string(u"consumed"_s)},
                          {u"id"_s, PersonalValue::string(id)},
                          {u"done"_s, PersonalValue::boolean(true)}});
        }
    }
    for (const auto& [name, value] :
         {std::pair{observedName, base.observed}, std::pair{editedName, base.edited}}) {
        // A counter at zero or below leaves no record, and counterTotal then reads it back as 0.
        if (value > 0) {
            addOperation(
                state, owner, name, u"counter"_s,
                {{u"type"_s, PersonalValue::string(name)}, {u"count"_s, PersonalValue::number(value)}});
        }
    }
}

void StyleLearner::reloadLearningHistory() {
    VELMORA_ASSERT_MAIN_THREAD();
    const QString owner = PersonalStorage::activeOwner();
    const QUuid ticket = QUuid::createUuid();
    // Replacing the ticket makes any earlier load still on the queue stale: its result is dropped
    // when it reaches publishHistory.
    m_historyTicket = ticket;
    Saved snapshot;
    // The members belong to the owner that applySynced last set. If another owner is active by now
    // the snapshot stays empty, so one owner's edits are never migrated into another's history.
    if (m_personalOwner == owner) {
        snapshot = Saved{m_edits, m_rules, m_sinceLearn, m_observedCount, m_editedCount};
    }
    m_io->async([this, owner, snapshot, revision = m_revision, ticket] {
        loadFromStore(owner, snapshot, revision, ticket);
    });
}

void StyleLearner::loadFromStore(const QString& owner, const Saved& snapshot, const QUuid& revision,
                                 const QUuid& ticket) {
    VELMORA_ASSERT_ON_QUEUE(*m_io);
    // The sealed copy wins over the snapshot, which serves only when that copy is absent or cannot
    // be read.
    Saved base = snapshot;
    try {
        if (std::optional<Saved> local = PersonalSealedFile::load<Saved>(localFileName, owner)) {
            base = std::move(*local);
        }
    } catch (const std::exception&) {
        // the snapshot stands in
    }

    bool migrated = false;
    try {
        migrated = PersonalSealedFile::load<bool>(migratedFileName, owner).value_or(false);
    } catch (const std::exception&) {
        // unreadable counts as not migrated: the migration only adds what is missing
    }
    if (!migrated) {
        try {
            // Outside the host application an unfinished migration ends the load: the throw lands
            // in the catch below, which reports the failure and returns before any history is
            // read.
            if (!PersonalStorage::isHostApp()) {
                throw PersonalCrypto::Failure::storage(
                    u"the learning history is migrated by the application"_s);
            }
            qsizetype added = 0;
            PersonalStorage::withLearningLock(owner, [&] {
                PersonalSync::mutateRepository(owner, [&](PersonalSyncState& state) {
                    const qsizetype before = state.dirty.size();
                    migrate(base, owner, state);
                    added = state.dirty.size() - before;
                });
            });
            // Written only after the repository change has returned. If the process stops in
            // between, the next load migrates again and addOperation skips what is already there.
            PersonalSealedFile::save(true, migratedFileName, owner);
            if (added > 0) {
                runOn(this, [] { NotificationCenter::instance().post(Notifications::personalSyncChanged); });
            }
        } catch (const std::exception& error) {
            SupportDiagnostics::log(u"style_history_migration_failed"_s,
                                    SupportDiagnostics::errorFields(error));
            runOn(this, [this, ticket] {
                // A failure is shown only for the newest load. The flag then stays set until a
                // later load gets through publishHistory.
                if (m_historyTicket == ticket) {
                    setStorageFailed(true);
                }
            });
            return;
        }
    }

    PersonalSyncState state;
    try {
        state = PersonalSync::withRepository(owner, [&] { return PersonalSync::mutateRepository(owner); });
    } catch (const std::exception&) {
        return; // nothing written, nothing shown; storageFailed keeps its value
    }

    // These pointers refer into the local state, which must not be changed or moved until the last
    // use of the list in counterTotal.
    QList<const PersonalRecord*> records;
    for (const PersonalRecord& record : std::as_const(state.records)) {
        if (record.category == PersonalCategory::LearningHistory && !record.deleted) {
            records.append(&record);
        }
    }
    QList<Edit> synced;
    QSet<QString> consumed;
    for (const PersonalRecord* record : std::as_const(records)) {
        const PersonalValues values = record->values();
        const std::optional<QString> type = stringField(values, u"type"_s);
        if (type == u"edit"_s) {
            if (std::optional<Edit> edit = editFromValues(values)) {
                synced.append(std::move(*edit));
            }
        } else if (type == u"consumed"_s) {
            const std::optional<bool> done =
                values.contains(u"done"_s) ? values.value(u"done"_s).boolValue() : std::nullopt;
            if (const std::optional<QString> id = stringField(values, u"id"_s); id && done == true) {
                consumed.insert(*id);
            }
        }
    }
    // The cut below keeps the end of the list, so the newest edits must come last.
    std::sort(synced.begin(), synced.end(), editPrecedes);

    HistoryResult result;
    QSet<QString> syncedIDs;
    for (const Edit& edit : std::as_const(synced)) {
        const QString id = editID(edit);
        syncedIDs.insert(id);
        // Counted before the cut: of 70 synchronised edits with 65 unconsumed, 60 are kept and
        // pending is 65.
        if (!consumed.contains(id)) {
            ++result.pending;
        }
    }
    result.localRemainder = std::any_of(base.edits.cbegin(), base.edits.cend(),
                                        [&](const Edit& edit) { return !syncedIDs.contains(editID(edit)); });
    result.kept = synced.size() > maxEdits ? synced.mid(synced.size() - maxEdits) : synced;
    result.observed = counterTotal(records, observedName);
    result.edited = counterTotal(records, editedName);

    try {
        // The rules are passed through from the base because this load does not compute them, and
        // projectRules reads local rules from this same file. The write happens even if the result
        // is later dropped as stale; that is sound because the file belongs to the owner the load
        // was started for.
        PersonalSealedFile::save(
            Saved{result.kept, base.rules, result.pending, result.observed, result.edited}, localFileName,
            owner);
    } catch (const std::exception&) {
        // the next load writes it again; the result is shown all the same
    }
    runOn(this, [this, owner, revision, ticket, result] { publishHistory(owner, revision, ticket, result); });
}

void StyleLearner::publishHistory(const QString& owner, const QUuid& revision, const QUuid& ticket,
                                  const HistoryResult& result) {
    VELMORA_ASSERT_MAIN_THREAD();
    // The active owner is asked again because it can change while the load is queued, before
    // applySynced or reloadLearningHistory has replaced the revision or ticket.
    if (m_historyTicket != ticket || m_revision != revision || PersonalStorage::activeOwner() != owner) {
        return;
    }
    // The new revision also drops a rules projection still in flight, since projectRules compares
    // the revision it was started with.
    if (result.localRemainder) {
        // Local edits the history lacks: whatever was learning from them is stale.
        m_revision = QUuid::createUuid();
        setLearning(false);
    }
    m_edits = result.kept;
    m_sinceLearn = result.pending;
    setCounts(result.observed, result.edited);
    setStorageFailed(false);
}

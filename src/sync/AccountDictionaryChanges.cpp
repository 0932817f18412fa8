// The dictionary's edits as personal operations of category words: one record per word text.
#include "sync/AccountPersonalization.h"

#include "base/Json.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/Text.h"
#include "base/ThreadCheck.h"
#include "core/InterfaceLanguage.h"
#include "learning/ContextualCorrectionStore.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalModel.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalSync.h"
#include "sync/AccountPersonalizationSteps.h"

#include <QDateTime>
#include <QMultiHash>
#include <QSet>
#include <algorithm>
#include <limits>

using namespace Qt::StringLiterals;
using namespace AccountSteps;

namespace {

QString notSavedMessage() {
    return InterfaceLanguage::localized(u"Changes could not be saved. Try again."_s,
                                        u"修改未能保存，请重试。"_s);
}

// The entity is built from the text exactly as passed in, with no trimming or folding here. A
// delete and a later set meet in one record only when both are given identical text, whereas
// duplicates among typed words are judged by DictionaryStore::wordKey.
QString wordEntity(const QString& text) {
    return PersonalStorage::entityID(PersonalCategory::Words, u"word\t"_s + text);
}

// Folds a local operation and queues it for sending unless this state applied its id already.
void foldLocal(PersonalSyncState& state, PersonalLocalOperation operation) {
    // Asked before the fold, so the answer describes the state as the operation found it, whatever
    // the fold adds.
    const bool applied = state.hasApplied(operation.id);
    PersonalProjection::fold(operation, state);
    if (!applied) {
        // The operation is moved only here, because the fold above still has to read it.
        state.dirty.append(std::move(operation));
    }
}

// Fills in what word deletes and word writes have in common. The caller must still set kind and
// generation, and the fields where the kind has them, before handing the operation to foldLocal.
PersonalLocalOperation newOperation(const QString& entity, qint64 clock) {
    PersonalLocalOperation operation;
    operation.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    operation.category = PersonalCategory::Words;
    operation.entity = entity;
    operation.clock = clock;
    operation.deviceId = PersonalStorage::deviceID();
    return operation;
}

// A delete carries no fields, only the entity and the generation of the record it ends. If the
// state holds no such record, the generation is 0 and the operation is still folded like the
// others.
void recordDelete(PersonalSyncState& state, const QString& text, qint64 clock) {
    PersonalLocalOperation operation = newOperation(wordEntity(text), clock);
    operation.kind = u"delete"_s;
    // The record is looked up and read before foldLocal, which changes the state that the pointer
    // leads into. Nothing may use it after that call.
    const PersonalRecord* record =
        state.findRecord(PersonalRecord::key(PersonalCategory::Words, operation.entity));
    operation.generation = record ? record->generation : 0;
    foldLocal(state, std::move(operation));
}

// The texts of the live word records, folded as the store compares words.
QSet<QString> liveWordKeys(const PersonalSyncState& state) {
    QSet<QString> keys;
    for (const PersonalRecord& record : std::as_const(state.records)) {
        if (record.category != PersonalCategory::Words || record.deleted) {
            continue;
        }
        const PersonalValues values = record.values();
        const std::optional<QString> type = values.value(u"type"_s).stringValue();
        const std::optional<QString> text = values.value(u"text"_s).stringValue();
        // An empty optional never equals a value, so a record whose type is missing or is no
        // string is passed over instead of counting as a word. The text must be there too, or the
        // dereference below would have nothing to read.
        if (values.contains(u"type"_s) && values.contains(u"text"_s) && type == u"word"_s && text) {
            keys.insert(DictionaryStore::wordKey(*text));
        }
    }
    return keys;
}

} // namespace

// All five fields are written each time, so an operation describes the whole word and not just the
// part that changed. The id takes the same form as operation ids, lower case without braces.
PersonalValues AccountPersonalization::wordFields(const DictionaryStore::Word& word) {
    qint64 added = 0;
    try {
        added = Json::msFromReferenceSeconds(word.added); // nearest millisecond, halves away from zero
    } catch (const Json::DecodeError&) {
        // a date that is no date: the reader then takes the field's clock
    }
    return {{u"type"_s, PersonalValue::string(u"word"_s)},
            {u"text"_s, PersonalValue::string(word.text)},
            {u"id"_s, PersonalValue::string(word.id.toString(QUuid::WithoutBraces).toLower())},
            {u"auto"_s, PersonalValue::boolean(word.automatic)},
            {u"added"_s, PersonalValue::number(added)}};
}

// Writes one word as it should now stand. An edit of several words passes in a clock from a run
// reserved beforehand; without one, the function draws a single clock for the owner itself. The
// record's present state decides between set and reset.
void AccountPersonalization::recordWordOperation(const DictionaryStore::Word& word, const QString& owner,
                                                 PersonalSyncState& state, std::optional<qint64> clock) {
    PersonalLocalOperation operation =
        newOperation(wordEntity(word.text), clock ? *clock : PersonalStorage::nextClock(0, owner));
    operation.fields = wordFields(word);
    const PersonalRecord* record =
        state.findRecord(PersonalRecord::key(PersonalCategory::Words, operation.entity));
    if (!record) {
        operation.kind = u"set"_s;
        operation.generation = 0;
    } else if (!record->deleted) {
        operation.kind = u"set"_s;
        operation.generation = record->generation;
    } else {
        // A deleted record is brought back one generation higher. For example, a word deleted at
        // generation 3 returns as a reset at 4, while a live one at 3 is simply set at 3 and an
        // unknown one at 0.
        operation.kind = u"reset"_s;
        operation.generation = record->generation + 1;
    }
    foldLocal(state, std::move(operation));
}

// Turns an edit into operations, deletes first and then the new or altered words. Records are
// addressed by text, so renaming "alpha" to "beta" under the same id gives two operations: "alpha"
// arrives in removed, and the word now reading "beta" equals nothing in current. Merely reordering
// the list gives none.
void AccountPersonalization::diffDictionaryWords(PersonalSyncState& state, const QStringList& removed,
                                                 const QString& owner,
                                                 const QList<DictionaryStore::Word>& next,
                                                 const QList<DictionaryStore::Word>& current) {
    // The hash holds pointers into current, which must stay unmodified until the loop below is
    // done. A multi hash keeps all words that share an id, so a repeated id doesn't hide one of
    // them from the comparison.
    QMultiHash<QUuid, const DictionaryStore::Word*> unchanged; // by id: the lists run to 10,000 words
    for (const DictionaryStore::Word& word : current) {
        unchanged.insert(word.id, &word);
    }
    QList<const DictionaryStore::Word*> changed;
    for (const DictionaryStore::Word& word : next) {
        const auto [first, last] = unchanged.equal_range(word.id);
        // For an id that current lacks, the range is empty and none_of is true, so a new word
        // counts as changed without a case of its own.
        if (std::none_of(first, last, [&](const DictionaryStore::Word* old) { return *old == word; })) {
            changed.append(&word);
        }
    }
    // Leaving here means an edit without any difference reserves no clocks and queues nothing.
    if (removed.isEmpty() && changed.isEmpty()) {
        return;
    }
    // The edit's clocks in one write of the clock file, in the order of its operations.
    qint64 clock = PersonalStorage::reserveClocks(0, removed.size() + changed.size(), owner);
    // Hands out the reserved clocks one by one. With two removals and three changed words starting
    // at 40, the deletes get 40 and 41 and the words 42 to 44. At the largest qint64 the value is
    // repeated, since incrementing it would be signed overflow.
    const auto nextClock = [&] {
        return clock == std::numeric_limits<qint64>::max() ? clock : clock++;
    };
    for (const QString& text : removed) {
        recordDelete(state, text, nextClock());
    }
    for (const DictionaryStore::Word* word : std::as_const(changed)) {
        recordWordOperation(*word, owner, state, nextClock());
    }
}

// Works out which texts have vanished and records the whole edit under the learning lock.
// Failures, a lock not obtained in time among them, leave as exceptions for recordDictionaryChange
// to turn into a message.
PersonalSyncState AccountPersonalization::commitDictionaryChange(const QList<DictionaryStore::Word>& next,
                                                                 const QList<DictionaryStore::Word>& current,
                                                                 const QString& owner) {
    QSet<QString> nextTexts;
    for (const DictionaryStore::Word& word : next) {
        nextTexts.insert(word.text);
    }
    // Texts are compared, not ids: a text that two words shared is removed only when no word in
    // next has it any more. The set also sees to it that such a text is deleted just once.
    QSet<QString> removedSet;
    for (const DictionaryStore::Word& word : current) {
        if (!nextTexts.contains(word.text)) {
            removedSet.insert(word.text);
        }
    }
    QStringList removed(removedSet.cbegin(), removedSet.cend());
    // A QSet has no dependable iteration order. Sorting settles which delete gets which clock.
    std::sort(removed.begin(), removed.end());
    if (!PersonalStorage::isHostApp()) {
        throw PersonalCrypto::Failure::storage(u"dictionary changes are recorded by the application"_s);
    }
    // The main thread waits for the lock only so long: another process (a sync of the command-line tools)
    // may hold it for as long as its network round takes. The operations go to the inbox, a small file
    // each, rather than into the repository, whose rewrite takes a large account far longer than a click
    // may (foldRecordedOperations brings them in on the queue).
    return PersonalStorage::withLearningLockWithin(owner, learningLockWaitMs, [&] {
        return PersonalSync::withRepository(owner, [&] {
            return PersonalSync::recordOperations(owner, [&](PersonalSyncState& state) {
                diffDictionaryWords(state, removed, owner, next, current);
            });
        });
    });
}

// The job captures the owner alone and drops the state it gets back, because m_saved already has
// the result of the commit. It therefore needs nothing from this object once it is queued.
void AccountPersonalization::foldRecordedOperations(const QString& owner) {
    m_io->async([owner] {
        try {
            if (PersonalInbox::count(owner) > 0) { // an earlier fold may have taken them already
                PersonalSync::withRepository(owner, [&] { return PersonalSync::mutateRepository(owner); });
            }
        } catch (const std::exception& error) {
            // They stay in the inbox, which every later change of the repository folds in.
            SupportDiagnostics::log(u"dictionary_fold_failed"_s, SupportDiagnostics::errorFields(error));
        }
    });
}

// Records an edit synchronously and returns true only once it is stored. On false m_saved is
// unchanged, since it is assigned only after the commit has returned, so the caller must not treat
// the new list as accepted.
bool AccountPersonalization::recordDictionaryChange(const QList<DictionaryStore::Word>& next,
                                                    const QList<DictionaryStore::Word>& current) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!isReadyForChanges()) {
        return false;
    }
    try {
        m_saved = commitDictionaryChange(next, current, m_owner);
    } catch (const std::exception& error) {
        SupportDiagnostics::log(u"dictionary_change_failed"_s, SupportDiagnostics::errorFields(error));
        setMessage(notSavedMessage());
        return false;
    }
    foldRecordedOperations(m_owner);
    // Must follow the assignment of m_saved, which publishProjection copies into its job. The
    // binding check comes last and may start a sync of the new operations.
    publishProjection();
    verifyBinding();
    return true;
}

// Adds one word per line inside a single repository change. With "beta" already live, the text
// "alpha", blank line, "alpha", "beta" adds one word: the blank line is skipped, the second
// "alpha" finds the key inserted by the first, and "beta" is known from the records.
PersonalSyncState AccountPersonalization::recordWordBatchLocked(const QString& text, const QString& owner) {
    return PersonalSync::withRepository(owner, [&] {
        return PersonalSync::mutateRepository(owner, [&](PersonalSyncState& state) {
            QSet<QString> existing = liveWordKeys(state);
            QList<DictionaryStore::Word> words;
            const double now = Json::referenceSecondsFromMs(QDateTime::currentMSecsSinceEpoch());
            for (const QStringView line : QStringView(text).split(u'\n')) {
                const QString trimmed = Text::trimmed(line.toString());
                // Length is counted in graphemes, so a character made of several code points
                // counts once. Lines that are too long are left out without failing the rest.
                if (trimmed.isEmpty() || Text::graphemeCount(trimmed) > DictionaryStore::maxWordCharacters) {
                    continue;
                }
                const QString key = DictionaryStore::wordKey(trimmed);
                if (existing.contains(key)) {
                    continue;
                }
                existing.insert(key);
                words.append({QUuid::createUuid(), trimmed, false, now});
            }
            // Nothing new means that neither the block list nor the clock file is touched.
            if (words.isEmpty()) {
                return;
            }
            const QString& blocklist = ContextualCorrectionStore::blocklistFileName;
            QSet<QString> blocked =
                PersonalSealedFile::load<QSet<QString>>(blocklist, owner).value_or(QSet<QString>{});
            const qsizetype before = blocked.size();
            // A word added here may no longer be blocked, so its key leaves the block list. Both
            // sides use wordKey, otherwise a differently written entry would stay behind.
            for (const DictionaryStore::Word& word : std::as_const(words)) {
                blocked.remove(DictionaryStore::wordKey(word.text));
            }
            // The loop can only remove entries, so an equal size proves the set is unchanged and
            // the file need not be written.
            if (blocked.size() != before) {
                PersonalSealedFile::save(blocked, blocklist, owner);
            }
            qint64 clock = PersonalStorage::reserveClocks(0, words.size(), owner);
            for (const DictionaryStore::Word& word : std::as_const(words)) {
                recordWordOperation(word, owner, state, clock);
                clock = clock == std::numeric_limits<qint64>::max() ? clock : clock + 1;
            }
        });
    });
}

// Hands the text to the queue along with the owner, generation, token and publication of this
// moment. The closing step on the main thread compares them with the present ones to decide
// whether the result still applies and how to take it over.
void AccountPersonalization::recordWordBatch(const QString& text) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!isReadyForChanges()) {
        return;
    }
    const QString owner = m_owner;
    const QUuid generation = m_generation;
    const std::optional<QString> token = m_activeToken;
    const QUuid publication = m_publication;
    // While this equals m_generation, isReadyForChanges refuses further edits, so none can slip in
    // between the batch and its result. A new generation lifts the refusal by itself.
    m_wordBatchGeneration = m_generation;
    m_io->async([this, text, owner, generation, token, publication] {
        auto result = std::make_shared<std::pair<std::optional<PersonalSyncState>, std::exception_ptr>>();
        try {
            if (!PersonalStorage::isHostApp()) {
                throw PersonalCrypto::Failure::storage(
                    u"dictionary changes are recorded by the application"_s);
            }
            result->first = recordWordBatchLocked(text, owner);
        } catch (const std::exception& error) {
            SupportDiagnostics::log(u"dictionary_batch_failed"_s, SupportDiagnostics::errorFields(error));
            result->second = std::current_exception();
        }
        runOn(this, [this, owner, generation, token, publication, result] {
            if (m_generation != generation || m_owner != owner) {
                return;
            }
            const Session session = readSession();
            if (!session.known || session.token != token) {
                return;
            }
            m_wordBatchGeneration.reset();
            // Edits stay refused until the projection published below has reached the dictionary.
            // That is why the failed case publishes too: it brings back readiness with the old
            // m_saved.
            setProjectionReady(false);
            if (!result->first) {
                setMessage(notSavedMessage());
                publishProjection();
            } else if (m_publication == publication) {
                m_saved = std::move(*result->first);
                publishProjection();
            } else {
                m_publication = QUuid::createUuid();
                reloadFromStorage();
            }
            verifyBinding();
        });
    });
}

/*
 * Carries learned operations between a keyboard extension and the host application through sealed
 * files. The extension appends operations to a journal, merge lays that journal over a snapshot to
 * give the current rows, and applyJournal folds the same journal into the host's state. Entries
 * are matched by operation id, so one that the snapshot already contains or the state has already
 * applied is skipped. appendEntry and merge rely on the caller to hold the journal lock, while
 * applyJournal takes it itself.
 */
#include "personal/PersonalKeyboardLearning.h"

#include "base/AtomicFile.h"
#include "base/Clock.h"
#include "base/PosixError.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalJson.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalOrder.h"
#include "personal/PersonalProjection.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <nlohmann/json.hpp>

namespace PersonalKeyboardLearning {

namespace {

// Added to the length of the plain JSON to predict the sealed length before sealing: 131,044 bytes
// of JSON still fit the journal limit of 131,072.
constexpr qint64 sealOverhead = 28;                        // nonce and tag
// Subtracted from Unix seconds so that the current time can be compared with Snapshot::created.
constexpr double referenceDateOffsetSeconds = 978'307'200; // 1970 to 2001

PersonalCrypto::Failure storage(const char* what) {
    return PersonalCrypto::Failure::storage(QString::fromUtf8(what));
}

// The sealed file's plain text, read no further than the limit.
std::optional<QByteArray> loadSealed(const QString& owner, const QString& fileName, qint64 limit) {
    const QString path = PersonalStorage::folder(owner) + u'/' + fileName;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // A failed open means "absent" only when the path does not exist; otherwise it throws, so
        // that appendEntry does not take an unreadable journal for an empty one and write over it.
        if (!QFileInfo::exists(path)) {
            return std::nullopt;
        }
        throw PosixError(EACCES, QStringLiteral("read"));
    }
    if (file.size() > limit) {
        throw storage("keyboard file over its limit");
    }
    // Asking for one byte beyond the limit makes a file that grew after the size check show up as
    // too long instead of being cut without notice.
    const QByteArray sealed = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError) {
        throw PosixError(EIO, QStringLiteral("read"));
    }
    if (sealed.size() > limit) {
        throw storage("keyboard file grew over its limit");
    }
    return PersonalCrypto::open(sealed, PersonalCrypto::key(owner), fileContext(owner, fileName));
}

Json::Value journalJson(const QList<Entry>& entries) {
    Json::Value array = Json::Value::array();
    for (const Entry& entry : entries) {
        array.push_back(entry.toJson());
    }
    return array;
}

// The generation is left out on purpose: merge first finds the row, then rejects an operation
// whose generation differs from it.
bool sameRow(const PersonalLearningRow& row, const PersonalLocalOperation& op) {
    return row.category == op.category && PersonalOrder::textEqual(row.entity, op.entity);
}

} // namespace

// MARK: - Records

Json::Value Entry::toJson() const {
    Json::Value json = Json::Value::object();
    json["op"] = op.toJson();
    // Unset values are omitted instead of written as 0 or false, so they read back as unset.
    if (amount) {
        json["amount"] = *amount;
    }
    if (generationKnown) {
        json["generationKnown"] = *generationKnown;
    }
    return json;
}

Entry Entry::fromJson(const Json::Value& json) {
    Entry entry;
    entry.op = PersonalLocalOperation::fromJson(Json::require(json, "op"));
    entry.amount = Json::optionalInt64(json, "amount");
    entry.generationKnown = Json::optionalBool(json, "generationKnown");
    return entry;
}

Snapshot Snapshot::fromJson(const Json::Value& json) {
    Snapshot snapshot;
    snapshot.version = Json::requireInt64(json, "version");
    const Json::Value& created = Json::require(json, "created");
    const auto seconds = Json::toDouble(created);
    if (!seconds) {
        throw Json::DecodeError("created");
    }
    snapshot.created = *seconds;
    snapshot.id = Json::requireString(json, "id");
    PersonalJson::forEachElement(Json::require(json, "rows"), [&](const Json::Value& row) {
        snapshot.rows.append(PersonalLearningRow::fromJson(row));
    });
    // One id that is not a string fails the whole snapshot; if it were skipped, merge could count
    // that id's operation a second time.
    PersonalJson::forEachElement(Json::require(json, "mergedIDs"), [&](const Json::Value& id) {
        if (!id.is_string()) {
            throw Json::DecodeError("mergedIDs");
        }
        snapshot.mergedIDs.append(Json::toQString(id));
    });
    snapshot.sourceCounts = PersonalJson::optionalIntegers(json, "sourceCounts");
    return snapshot;
}

// MARK: - Files

QByteArray fileContext(const QString& owner, const QString& fileName) {
    static const QString prefix = QStringLiteral("keyboard-");
    // The prefix is cut by its length of nine characters and not compared, so the name has to
    // begin with it. Owner "a" and "keyboard-journal.sealed" give "a|keyboard-journal.sealed".
    // Files already sealed open only while this result stays the same.
    return (owner % QStringLiteral("|keyboard-") % QStringView(fileName).mid(prefix.size())).toUtf8();
}

std::optional<Snapshot> loadSnapshot(const QString& owner, qint64 limit) {
    const auto plain = loadSealed(owner, snapshotFileName, limit);
    if (!plain) {
        return std::nullopt;
    }
    return Snapshot::fromJson(PersonalJson::parseOrThrow(*plain));
}

std::optional<QList<Entry>> loadJournal(const QString& owner, qint64 limit) {
    const auto plain = loadSealed(owner, journalFileName, limit);
    if (!plain) {
        return std::nullopt;
    }
    QList<Entry> entries;
    PersonalJson::forEachElement(PersonalJson::parseOrThrow(*plain),
                                 [&](const Json::Value& entry) { entries.append(Entry::fromJson(entry)); });
    return entries;
}

void writeJournal(const QList<Entry>& entries, const QString& owner, qint64 limit) {
    const QByteArray plain = Json::encodeOrThrow(journalJson(entries));
    const QByteArray sealed =
        PersonalCrypto::seal(plain, PersonalCrypto::key(owner), fileContext(owner, journalFileName));
    // The limit applies to the sealed bytes and is tested before the write, so an oversized
    // journal leaves the existing file as it was.
    if (sealed.size() > limit) {
        throw storage("journal over its limit");
    }
    AtomicFile::writeOrThrow(PersonalStorage::folder(owner) + u'/' + journalFileName, sealed);
}

void markPending(const QString& owner) {
    try {
        const QString path = PersonalStorage::folder(owner) + u'/' + pendingFileName;
        if (!QFileInfo::exists(path)) {
            AtomicFile::write(path, {});
        }
    } catch (const std::exception&) {
        // The marker is a hint to the extension; without a folder there is nothing to hint at.
    }
}

// MARK: - Extension side

void appendEntry(const Entry& entry, const QString& owner) {
    // Tested before any file is touched, so a refused owner gets neither a marker nor a journal
    // change.
    if (owner != PersonalStorage::activeOwner()) {
        throw PersonalCrypto::Failure::account(QStringLiteral("journal of an owner that is not active"));
    }
    // The marker comes before the limit checks, so it is requested even when the entry is then
    // dropped.
    markPending(owner);
    QList<Entry> entries = loadJournal(owner).value_or(QList<Entry>());
    // With 127 entries one more is taken, with 128 the new one is dropped, and 129 in the file is
    // a failure.
    if (entries.size() > maxEntries) {
        throw storage("journal over 128 entries");
    }
    if (entries.size() == maxEntries) {
        return;
    }
    if (Json::encodeOrThrow(entry.toJson()).size() > maxEntryBytes) {
        return;
    }
    entries.append(entry);
    // writeJournal would throw for a journal this large; measuring it here first lets the entry be
    // dropped quietly, with the file unchanged.
    if (Json::encodeOrThrow(journalJson(entries)).size() + sealOverhead > journalLimit) {
        return;
    }
    writeJournal(entries, owner);
}

QList<PersonalLearningRow> merge(const QString& owner, const QList<PersonalCategory>& categories,
                                 bool includeDeleted) {
    std::optional<Snapshot> snapshot;
    try {
        snapshot = loadSnapshot(owner);
    } catch (...) {
        markPending(owner);
        throw;
    }
    if (snapshot && (snapshot->version != 1 || snapshot->rows.size() > maxSnapshotRows)) {
        markPending(owner);
        throw storage("unusable keyboard snapshot");
    }
    // A missing or stale snapshot only leaves the marker: the merge goes on with the journal alone
    // or with the old rows.
    if (!snapshot) {
        markPending(owner);
    } else {
        const double now = double(Clock::current().nowMs()) / 1000.0 - referenceDateOffsetSeconds;
        if (now - snapshot->created >= staleSnapshotSeconds) {
            markPending(owner);
        }
    }

    QList<PersonalLearningRow> rows;
    QSet<QString> merged;
    if (snapshot) {
        for (const PersonalLearningRow& row : std::as_const(snapshot->rows)) {
            if (categories.contains(row.category)) {
                rows.append(row);
            }
        }
        for (const QString& id : std::as_const(snapshot->mergedIDs)) {
            // Ids are stored and looked up in the form identityKey gives; both sides have to use
            // it for a match.
            merged.insert(PersonalOrder::identityKey(id));
        }
    }

    const QList<Entry> entries = loadJournal(owner).value_or(QList<Entry>());
    if (entries.size() > maxEntries) {
        throw storage("journal over 128 entries");
    }
    for (const Entry& entry : entries) {
        const PersonalLocalOperation& op = entry.op;
        // Without the id check, an increment the snapshot already contains would be counted twice.
        if (!categories.contains(op.category) || merged.contains(PersonalOrder::identityKey(op.id))) {
            continue;
        }
        const auto found = std::find_if(rows.begin(), rows.end(),
                                        [&](const PersonalLearningRow& row) { return sameRow(row, op); });
        // An operation of another generation, or on a row already deleted, has no effect. A remove
        // earlier in the journal therefore also blocks the later entries for that row.
        if (found != rows.end() && (found->generation != op.generation || found->deleted)) {
            continue;
        }
        // The change is made on a copy and rows is not resized before the result is stored, so the
        // iterator stays valid.
        PersonalLearningRow row = found != rows.end() ? *found : PersonalStorage::rowFor(op);
        if (op.kind == PersonalKinds::remove) {
            row.deleted = true;
        } else {
            PersonalStorage::writeFields(row, op);
            // An amount is added to this device's own component, so 4 with an amount of 3 becomes
            // 7; other devices' components are not touched.
            if (entry.amount) {
                row.components.insert(op.deviceId, PersonalStorage::addToCounter(
                                                       row.components.value(op.deviceId, 0), *entry.amount));
            } else {
                PersonalStorage::raiseCounter(row, op);
            }
        }
        if (found != rows.end()) {
            *found = std::move(row);
        } else {
            rows.append(std::move(row));
        }
    }
    // Deleted rows are filtered only now because the loop needs them to turn away later entries.
    if (!includeDeleted) {
        rows.removeIf([](const PersonalLearningRow& row) { return row.deleted; });
    }
    return rows;
}

// MARK: - Host side

void applyJournal(const QString& owner, PersonalSyncState& state) {
    if (!PersonalStorage::isHostApp()) {
        throw storage("journal applied in an app extension");
    }
    withJournalLock(owner, [&] {
        const QList<Entry> entries = loadJournal(owner).value_or(QList<Entry>());
        if (entries.size() > maxEntries) {
            throw storage("journal over 128 entries");
        }
        for (const Entry& entry : entries) {
            PersonalLocalOperation op = entry.op;
            // The journal is not emptied after use, so this check keeps a second run from adding
            // the same amounts again.
            if (state.hasApplied(op.id)) {
                continue;
            }
            if (entry.amount) {
                const PersonalRecord* record =
                    std::as_const(state).findRecord(PersonalRecord::key(op.category, op.entity));
                const bool hasRecord = record != nullptr;
                // An absent flag does not equal false, so only an explicit false leads here. The
                // flag is consulted only for entries with an amount.
                if (entry.generationKnown == false) {
                    // A reset at or after the operation's clock wins: with a reset at 50, an
                    // operation at 50 is marked applied and discarded, while one at 51 takes the
                    // record's current generation.
                    if (hasRecord && record->resetClock && *record->resetClock >= op.clock) {
                        state.markApplied(op.id);
                        continue;
                    }
                    op.generation = hasRecord ? record->generation : 0;
                }
                // The increment becomes an absolute count: a component of 4 and an amount of 3
                // give 7. The base is looked up anew for each entry, after the earlier ones have
                // been folded.
                const qint64 base = hasRecord ? record->components.value(op.deviceId, 0) : 0;
                op.fields.insert(PersonalFieldNames::count,
                                 PersonalValue::number(PersonalStorage::addToCounter(base, *entry.amount)));
            }
            PersonalProjection::fold(op, state);
            // The dirty list gets the operation as rewritten above, with its settled generation
            // and absolute count, not the journal's form.
            state.dirty.append(op);
        }
    });
}

} // namespace PersonalKeyboardLearning

#include "personal/PersonalSync.h"

#include "base/Crypto.h"
#include "base/PosixError.h"
#include "base/SupportDiagnostics.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalKeyboardLearning.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalRecord.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalSyncState.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace PersonalSync {

namespace {
const QString repositoryName = QStringLiteral("repository");
const QString projectionName = QStringLiteral("learning-projection");

// The repository this process last read or wrote, beside the bytes it was stored as and a digest of the key
// that sealed them. Opening and decoding a large repository is most of a change's time; while the file still
// holds exactly these bytes under the same key, the next change starts from the decoded state instead.
// Comparing every byte (a read of the file and a memcmp) keeps any other writer's change, even one of the
// same size and time stamp, from going unseen. One owner is kept, the one changed last. `savedDigest` is the
// digest of the plaintext when this process saved it, with its learning projection after it: a change that
// leaves the state as it was then rewrites neither file. Empty when the state was only read.
struct KeptRepository {
    QString owner;
    QByteArray keyDigest;
    QByteArray stored;
    PersonalSyncState state;
    QByteArray savedDigest;
};

// A leaf lock, held only to copy or swap the entry; never destroyed, since queues may still change a
// repository while the process ends.
std::mutex& keptMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::optional<KeptRepository>& keptRepository() {
    static auto* kept = new std::optional<KeptRepository>;
    return *kept;
}

void keep(KeptRepository entry) {
    std::optional<KeptRepository> previous(std::move(entry));
    {
        std::lock_guard lock(keptMutex());
        std::swap(previous, keptRepository());
    }
    // the replaced state goes here, outside the lock
}

// The records of an owner whose repository is gone, from the learning projection that every change saves
// after it. Pulling from the start cannot bring them back: the server never sends a device its own
// operations. The values come back without clocks, so that every operation pulled or made later wins over
// them; nothing is queued to send (the server holds them). An owner without either file starts empty.
PersonalSyncState rebuildFromProjection(const QString& owner) {
    PersonalSyncState state;
    std::optional<QList<PersonalLearningRow>> rows;
    try {
        rows = PersonalSealedFile::load<QList<PersonalLearningRow>>(projectionName, owner);
    } catch (const PersonalCrypto::Failure&) {
        throw; // the key cannot be had now: nothing is rebuilt, or replaced, meanwhile
    } catch (const std::exception& error) {
        SupportDiagnostics::Fields fields = SupportDiagnostics::errorFields(error);
        fields.insert(QStringLiteral("rebuilt"), false);
        SupportDiagnostics::log(QStringLiteral("personal_repository_missing"), fields);
        return state;
    }
    if (!rows) {
        return state;
    }
    for (const PersonalLearningRow& row : std::as_const(*rows)) {
        PersonalRecord record;
        record.category = row.category;
        record.entity = row.entity;
        record.generation = row.generation;
        record.deleted = row.deleted;
        record.components = row.components;
        for (auto it = row.fields.cbegin(); it != row.fields.cend(); ++it) {
            record.fields.insert(it.key(), PersonalField{it.value(), 0, QString()});
        }
        const QString key = record.id();
        if (!state.findRecord(key)) {
            state.insertRecord(key, std::move(record));
        }
    }
    SupportDiagnostics::log(QStringLiteral("personal_repository_missing"),
                            {{QStringLiteral("rebuilt"), true}, {QStringLiteral("records"), rows->size()}});
    return state;
}

// The state a change starts from, with the inbox files it folded in and the digest of the plaintext this
// process saved when the file still holds it.
struct Loaded {
    PersonalSyncState state;
    QList<PersonalInbox::Entry> inbox;
    QByteArray savedDigest;
};

PersonalSyncState loadRepository(const QString& owner, QByteArray* savedDigest = nullptr) {
    const std::optional<QByteArray> stored = PersonalSealedFile::readStored(repositoryName, owner);
    if (!stored) {
        return rebuildFromProjection(owner);
    }
    const QByteArray key = PersonalCrypto::key(owner);
    const QByteArray keyDigest = Crypto::sha256(key);
    std::optional<KeptRepository> kept;
    {
        std::lock_guard lock(keptMutex());
        kept = keptRepository(); // shares the data; compared outside the lock
    }
    if (kept && kept->owner == owner && kept->keyDigest == keyDigest && kept->stored == *stored) {
        if (savedDigest) {
            *savedDigest = kept->savedDigest;
        }
        return std::move(kept->state);
    }
    kept.reset();
    PersonalSyncState state =
        PersonalSyncState::decode(PersonalSealedFile::openStored(*stored, key, repositoryName, owner));
    keep({owner, keyDigest, *stored, state, {}});
    return state;
}

Loaded loadWithWaitingOperations(const QString& owner) {
    Loaded loaded;
    loaded.state = loadRepository(owner, &loaded.savedDigest);
    loaded.inbox = PersonalInbox::read(owner);
    for (const auto& [location, operation] : std::as_const(loaded.inbox)) {
        if (!loaded.state.hasApplied(operation.id)) {
            loaded.state.dirty.append(operation);
        }
        PersonalProjection::fold(operation, loaded.state);
    }
    PersonalKeyboardLearning::applyJournal(owner, loaded.state);
    return loaded;
}

void save(const QString& owner, const Loaded& loaded) {
    const QByteArray plaintext = loaded.state.encoded();
    const QByteArray digest = Crypto::sha256(plaintext);
    // Both files already hold this state, as this process saved it; a projection removed or written by
    // someone else since is saved again with it.
    if (loaded.inbox.isEmpty() && !loaded.savedDigest.isEmpty() && digest == loaded.savedDigest &&
        PersonalSealedFile::stillAsSaved(projectionName, owner)) {
        return;
    }
    const QByteArray key = PersonalCrypto::key(owner);
    const QByteArray stored = PersonalSealedFile::store(plaintext, key, repositoryName, owner);
    PersonalSealedFile::save(PersonalProjection::rows(loaded.state.records), projectionName, owner);
    // Kept only now: were the projection not saved, the next change decodes the file again and saves both.
    keep({owner, Crypto::sha256(key), stored, loaded.state, digest});
    // Only now, with both files saved, are the folded operations safe to let go of.
    for (const auto& [location, operation] : loaded.inbox) {
        if (::unlink(location.toUtf8().constData()) != 0 && errno != ENOENT) {
            throw PosixError(errno, QStringLiteral("remove inbox file"));
        }
    }
}
} // namespace

PersonalSyncState withRepository(const QString& owner, const std::function<PersonalSyncState()>& mutate) {
    if (!PersonalStorage::isHostApp()) {
        throw PersonalCrypto::Failure::storage(
            QStringLiteral("the repository belongs to the host application"));
    }
    return PersonalStorage::withLearningLock(owner, mutate);
}

PersonalSyncState mutateRepository(const QString& owner, const Change& change,
                                   const std::function<bool()>& isActive) {
    if (isActive && !isActive()) {
        throw PersonalCrypto::Failure::account(QStringLiteral("the sync session is no longer active"));
    }
    Loaded loaded = loadWithWaitingOperations(owner);
    if (change) {
        change(loaded.state);
    }
    save(owner, loaded);
    return std::move(loaded.state);
}

PersonalSyncState recordOperations(const QString& owner, const Change& change) {
    Loaded loaded = loadWithWaitingOperations(owner);
    const qsizetype before = loaded.state.dirty.size();
    change(loaded.state);
    QList<PersonalLocalOperation> added = loaded.state.dirty.mid(before);
    if (added.size() > inboxOperationLimit) {
        save(owner, loaded);
        return std::move(loaded.state);
    }
    std::stable_partition(added.begin(), added.end(), [](const PersonalLocalOperation& operation) {
        return operation.kind != PersonalKinds::remove;
    });
    qsizetype written = 0;
    try {
        for (; written < added.size(); ++written) {
            PersonalInbox::write(owner, added[written]);
        }
    } catch (...) {
        // Nothing of a refused change may stand: the inbox would fold it in later.
        for (qsizetype i = 0; i < written; ++i) {
            try {
                PersonalInbox::remove(owner, added[i].id);
            } catch (const std::exception&) {
                // it stays; what was written is still never a deletion without its set
            }
        }
        throw;
    }
    return std::move(loaded.state);
}

} // namespace PersonalSync

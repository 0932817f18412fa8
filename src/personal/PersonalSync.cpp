#include "personal/PersonalSync.h"

#include "base/PosixError.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalKeyboardLearning.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalSyncState.h"

#include <cerrno>
#include <unistd.h>

namespace PersonalSync {

namespace {
const QString repositoryName = QStringLiteral("repository");
const QString projectionName = QStringLiteral("learning-projection");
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
    PersonalSyncState state =
        PersonalSealedFile::load<PersonalSyncState>(repositoryName, owner).value_or(PersonalSyncState());
    const auto inbox = PersonalInbox::read(owner);
    for (const auto& [location, operation] : inbox) {
        if (!state.hasApplied(operation.id)) {
            state.dirty.append(operation);
        }
        PersonalProjection::fold(operation, state);
    }
    PersonalKeyboardLearning::applyJournal(owner, state);
    if (change) {
        change(state);
    }
    PersonalSealedFile::save(state, repositoryName, owner);
    PersonalSealedFile::save(PersonalProjection::rows(state.records), projectionName, owner);
    // Only now, with both files saved, are the folded operations safe to let go of.
    for (const auto& [location, operation] : inbox) {
        if (::unlink(location.toUtf8().constData()) != 0 && errno != ENOENT) {
            throw PosixError(errno, QStringLiteral("remove inbox file"));
        }
    }
    return state;
}

} // namespace PersonalSync

#pragma once

#include <QString>
#include <functional>

struct PersonalSyncState;

// The synchronised repository of an owner's personal data: the sealed file "repository" with the learning
// projection made from it.
namespace PersonalSync {

// A change of the repository state, applied after the waiting local operations were folded in.
using Change = std::function<void(PersonalSyncState&)>;

// The guard of every change of the owner's repository: refused with PersonalCrypto::Failure::storage in an
// app extension; in the host application `mutate` (the repository change with the change at hand) runs under
// the owner's learning lock and its state is returned.
PersonalSyncState withRepository(const QString& owner, const std::function<PersonalSyncState()>& mutate);

// Runs one change of the owner's repository: loads "repository" (when absent, the records rebuilt from the
// learning projection, else an empty state), folds the inbox
// (operations not applied before also become dirty, to be sent) and the keyboard journal, runs the change,
// saves "repository" and "learning-projection", then removes the inbox files it read. Host application only,
// inside PersonalSync::withRepository, that is under the owner's learning lock. Passes on the failures of the
// files, the inbox read and the change; when the change fails nothing is saved, and until both files are
// saved the inbox stays as it was.
// `isActive`, when given, is asked first: false fails with PersonalCrypto::Failure::account before anything
// is read or written (the sync engine passes its session check here).
PersonalSyncState mutateRepository(const QString& owner, const Change& change = {},
                                   const std::function<bool()>& isActive = {});

// How many new operations recordOperations leaves in the inbox; a change with more goes into the repository
// at once, which then costs one write however many there are.
inline constexpr qsizetype inboxOperationLimit = 8;

// Records local operations without rewriting the repository, for a change that must be quick (one the user
// waits for). `change` gets the state mutateRepository would hand it (the repository with the inbox and the
// keyboard journal folded in) and may do nothing but fold new local operations into it and append them to
// its dirty list. Up to inboxOperationLimit of them are written to the owner's inbox, one file each, for the
// next repository change to fold in; more are saved with the repository at once, as mutateRepository does.
// Returns the state with the operations folded in: what the repository holds once they are folded. Host
// application only, inside PersonalSync::withRepository.
// Sets and resets are written before deletes, so a process that dies between two files never leaves a
// record deleted without the set that replaces it. When a file cannot be written, those written before it
// are removed again and the failure is passed on.
PersonalSyncState recordOperations(const QString& owner, const Change& change);

} // namespace PersonalSync

#pragma once

#include "personal/PersonalModel.h"

#include <QList>
#include <QString>
#include <utility>

// The owner's inbox: one sealed file per local operation, "inbox/<id>.sealed" in the owner's folder, sealed
// under the owner's key with the associated data owner + "|" + id. Producers append; personal sync folds the
// files into the repository and removes them; the read index applies the ones still waiting.
namespace PersonalInbox {

using Entry = std::pair<QString, PersonalLocalOperation>; // file path, operation

// Records the operation for the owner: in the host application one inbox file written under the owner's
// learning lock; in an app extension an entry of the owner's keyboard journal. Failures are passed on.
void append(const PersonalLocalOperation& operation, const QString& owner);

// Writes one inbox file, replacing one of the same id atomically; runs under the owner's learning lock.
// An id that is not a plain file name (empty, ".", "..", or holding "/") is refused with
// PersonalCrypto::Failure::storage.
void write(const QString& owner, const PersonalLocalOperation& operation);

// Removes the inbox file of an operation id written by write; one already gone is no failure (PosixError
// otherwise). Runs under the owner's learning lock.
void remove(const QString& owner, const QString& id);

// The number of inbox files, from the folder's entries alone; any problem counts as an empty inbox.
int count(const QString& owner);

// Every inbox file's operation, in operation order (clock, then id). A file that vanished meanwhile is
// skipped; an entry that is not a regular file of ours (a folder or link named like one, a name that is not
// UTF-8) is skipped and logged (PersonalStorage::logSkippedEntry); a file that does not open or decode is
// moved aside to "inbox-damaged" (logged as "personal_inbox_damaged") and skipped; any other failure (the
// key, reading a file, listing the folder) fails the whole read. Runs under the owner's learning lock.
QList<Entry> read(const QString& owner);

// Moves an inbox file that does not open or decode to "inbox-damaged" in the owner's folder, so that it
// blocks nothing; false when it could not be moved (it stays, and is skipped again next time).
bool moveDamaged(const QString& owner, const QString& file);
// Logs "personal_inbox_damaged" with the number of damaged files and how many of them could not be moved.
void logDamaged(int count, int unmoved);

// Sorts in place by operation order; stable, so equal clocks and ids keep their listing order.
void sort(QList<Entry>& entries);

} // namespace PersonalInbox

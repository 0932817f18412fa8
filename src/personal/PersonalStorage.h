#pragma once

#include "personal/PersonalLockedCall.h"
#include "personal/PersonalReadProjectionCache.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

enum class PersonalCategory;
struct PersonalLearningRow;
struct PersonalLocalOperation;

// The personal store's storage: identity helpers, the device id, the owners' folders, the learning lock and
// clock (PersonalLearningLock.cpp), file stamps (PersonalFileStamps.cpp), learning rows
// (PersonalLearningRows.cpp) and the row stream decoder (PersonalRowStream.cpp).
namespace PersonalStorage {

// Lower-case hexadecimal text of bytes, two digits a byte, no separators.
QString hex(const QByteArray& bytes);
// hex of the SHA-256 of the owner's UTF-8 bytes, exactly as given: names the owner's key item and folder.
QString ownerHash(const QString& owner);
// hex of the SHA-256 of raw category, "|" and the key in NFC, lower-cased (full mapping, no locale); the key
// is not trimmed. Never fails.
QString entityID(PersonalCategory category, const QString& key);

// This installation's device id, a lower-case UUID text kept in the personal keychain item "device-id" and
// created on first use. When the keychain cannot keep it, the id lives in the file "device-id" of the
// application support folder (0600), so it stays stable; it moves into the keychain once that works again.
// A locked or unavailable keychain is never written, so its id survives; the file's id stands in meanwhile.
// Never fails.
QString deviceID();
// The device id when the keychain holds it, none while the keychain cannot answer (the id then stands in from
// the file): what a binding to this device is made of, which must never come from the stand-in.
std::optional<QString> keychainDeviceID();

// The first text when present, else the second; yes exactly when that equals "1".
bool flagIsOn(const std::optional<QString>& first, const std::optional<QString>& second);

// The active personal owner: the personal keychain item "active-owner", or "local" when it is missing. Set by
// personal sync when it opens an account's data; not derived from the session. While the keychain cannot
// answer (locked, no Secret Service) it is unknown: a signed-in user's data must not be opened or written as
// "local" meanwhile, so knownActiveOwner gives none and activeOwner an empty text, which names no owner.
std::optional<QString> knownActiveOwner();
QString activeOwner();
// No owner deletes the item, so the active owner reads "local" again. Throws Failure::storage.
void setActiveOwner(const std::optional<QString>& owner);
// This process's writes of the active owner as kept in memory, for code that must not wait for the keychain:
// how many there were, and the owner the last one stored (none before the first and after a failed one).
// Read before the owner itself, an unchanged count means an unchanged owner.
struct ActiveOwnerWrite {
    quint64 count = 0;
    std::optional<QString> owner;
};
ActiveOwnerWrite lastActiveOwnerWrite();

// Whether this code runs in the host application or in an app extension of the product sharing its storage.
// On Linux it is always the host; tests inject the extension to exercise its branches.
enum class ProcessKind { HostApp, AppExtension };
ProcessKind processKind();
inline bool isHostApp() {
    return processKind() == ProcessKind::HostApp;
}
void injectProcessKind(std::optional<ProcessKind> kind); // for tests; none restores the detected kind

// The owner's personalization folder, "accounts/<owner hash>/personalization" below the application support
// folder, created (with missing parents, 0700) when missing. Throws PosixError when it cannot be made.
QString folder(const QString& owner);

// True for a PosixError of a missing file (ENOENT).
bool isMissingFileError(const std::exception& error);

// The process-wide personal storage mutex: held across the personal key, the device id, the clock and the
// builder of local operations, so one process never creates two keys or two device ids.
std::recursive_mutex& mutex();

// ---- The learning lock and the clock

// Runs `body` under the owner's learning lock and returns its result; the body's failure is passed on.
// In the host application: the process-wide recursive learning mutex, a storage lease, and an exclusive flock
// on "learning.lock" in the owner's folder, which serialises the host with other processes of the product.
// A body that re-enters for the same owner on the same thread runs at once, without a second file lock.
// Adds PersonalStorageLifecycle::Deferred, PersonalCrypto::Failure::storage (the lock file cannot be opened
// or locked) and the folder's PosixError. In an app extension the body runs under the keyboard journal lock.
void runWithLearningLock(const QString& owner, const std::function<void()>& body);
template <typename Body>
auto withLearningLock(const QString& owner, Body&& body) {
    return PersonalLockedCall::call(
        [&](const std::function<void()>& run) { runWithLearningLock(owner, run); }, std::forward<Body>(body));
}

// As withLearningLock, for a caller that must not wait long (the main thread): when this process's other
// changes or another process hold the lock longer than `waitMs`, fails with PersonalCrypto::Failure::storage
// without running the body.
void runWithLearningLockWithin(const QString& owner, int waitMs, const std::function<void()>& body);
template <typename Body>
auto withLearningLockWithin(const QString& owner, int waitMs, Body&& body) {
    return PersonalLockedCall::call(
        [&](const std::function<void()>& run) { runWithLearningLockWithin(owner, waitMs, run); },
        std::forward<Body>(body));
}

// Work that fails under the learning lock may leave the learning read index behind the files; the index
// registers here how to discard the process's current index, which then reopens from the files.
void setReadIndexDiscarder(std::function<void()> discard);

// The largest clock the store adopts from its file or from another device. Clocks travel as JSON numbers of
// at most 2^53 - 1; adopting one near that would leave no room for the owner's later clocks, and every later
// operation would be refused on the wire. Far beyond any real time (the year 144,000), so only damage or a
// hostile peer gets there.
inline constexpr qint64 largestAdoptedClock = qint64(1) << 52;

// The owner's next clock value in milliseconds since 1970: larger than every value handed out before for that
// owner (in any thread or process sharing the folder) and than `after`, and at least the wall clock. Kept in
// the file "clock" under "clock.lock". Without a usable folder or lock file it returns the wall clock as it
// is. Never fails; at the largest 64-bit value it stays there. A stored value above largestAdoptedClock is
// damage and counts as 0. No owner means the active owner.
qint64 nextClock(qint64 after, const std::optional<QString>& owner = std::nullopt);
// As nextClock, for `count` values at once, with one write of the clock file: the first of `count`
// consecutive values (stopping at the largest 64-bit value), each as nextClock would have handed it out.
qint64 reserveClocks(qint64 after, qint64 count, const std::optional<QString>& owner = std::nullopt);

// ---- File stamps

// The stamp of one file from its attributes, without following a link at the end of the path. A missing file
// gives none when allowed; a missing file otherwise, a folder, a link or unreadable attributes throw
// PersonalCrypto::Failure::storage.
std::optional<PersonalReadProjectionCache::Stamp> fileStamp(const QString& path, bool allowMissing);

// The stamps of the regular files named "<something>.sealed" in a folder, in the order the file system lists
// them. A missing folder gives none; a folder that cannot be listed fails with
// PersonalCrypto::Failure::storage. Entries that are not ours (a folder or link named like a sealed file, a
// name that is not UTF-8) are left out and logged with logSkippedEntry, so one stray entry never makes the
// owner's data unreadable. An entry removed while the folder is listed is left out.
QList<PersonalReadProjectionCache::Stamp> sealedFileStamps(const QString& folder);

// Logs "personal_inbox_skipped" with the reason, once per process for each folder and name, since every read
// of the folder meets the entry again. The name itself is not logged: it may be anything.
void logSkippedEntry(const QString& folder, const QByteArray& name, const QString& reason);

// ---- Learning rows

// The rows of the categories, category by category in the order given and within one in ascending position;
// deleted rows only when includeDeleted is set. The owner defaults to the active personal owner. In the host
// application they come from the owner's read index under the owner's learning lock; in an app extension from
// the keyboard snapshot and journal. Passes on every failure; rows collected before one are dropped.
QList<PersonalLearningRow> learningRows(const std::optional<QString>& owner,
                                        const QList<PersonalCategory>& categories, bool includeDeleted);

// Host application only, under the owner's learning lock: the rows from the owner's read index.
QList<PersonalLearningRow> readIndexRows(const QString& owner, const QList<PersonalCategory>& categories,
                                         bool includeDeleted);

// How readers put an operation on top of a learning row (the read index, the keyboard merge), a simpler rule
// than the fold: a new row of the operation's entity and generation; its fields but "counterDeviceId" written
// over the row's; a "count" number raising the counting device's component ("counterDeviceId" when it is a
// text, else the operation's device) to at least that number.
PersonalLearningRow rowFor(const PersonalLocalOperation& operation);
void writeFields(PersonalLearningRow& row, const PersonalLocalOperation& operation);
void raiseCounter(PersonalLearningRow& row, const PersonalLocalOperation& operation);

// A counter plus an increment; a sum beyond the 64-bit range stops at its end instead of wrapping.
qint64 addToCounter(qint64 counter, qint64 increment);

// ---- Reading row arrays

// Takes one row; may throw, which ends the stream.
using RowSink = std::function<void(PersonalLearningRow&& row)>;

// Reads the plain text of a learning-projection file, a JSON array of learning rows, one element at a time,
// so a large projection is never decoded whole. Throws PersonalCrypto::Failure::storage when the text is not
// an array of objects; a row that does not decode throws Json::DecodeError after the rows before it reached
// the sink; the sink's own failure is passed on.
void streamRows(QByteArrayView text, const RowSink& sink);

// The read index's entry to the row stream, over the opened projection in place.
void decodeRowArray(QByteArrayView bytes, const RowSink& sink);

} // namespace PersonalStorage

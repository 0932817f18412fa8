#pragma once

#include <QByteArray>
#include <QString>
#include <exception>
#include <mutex>
#include <optional>

enum class PersonalCategory;

// Identity helpers, the device id and the owners' folders of the personal store.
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

// The first text when present, else the second; yes exactly when that equals "1".
bool flagIsOn(const std::optional<QString>& first, const std::optional<QString>& second);

// The active personal owner: the personal keychain item "active-owner", or "local" when it is missing or
// unreadable. Set by personal sync when it opens an account's data; not derived from the session.
QString activeOwner();
// No owner deletes the item, so the active owner reads "local" again. Throws Failure::storage.
void setActiveOwner(const std::optional<QString>& owner);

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

} // namespace PersonalStorage

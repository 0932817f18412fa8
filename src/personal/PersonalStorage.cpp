#include "personal/PersonalStorage.h"

#include "base/AtomicFile.h"
#include "base/Crypto.h"
#include "base/Paths.h"
#include "base/PosixError.h"
#include "base/Text.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalFiles.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalModel.h"
#include "platform/Keychain.h"

#include <QFile>
#include <QRegularExpression>
#include <QUuid>

#include <atomic>

namespace PersonalStorage {

namespace {
const QString deviceIdItem = QStringLiteral("device-id");
const QString activeOwnerItem = QStringLiteral("active-owner");

QString deviceIdFile() {
    return Paths::appSupport() + QStringLiteral("/device-id");
}

bool isDeviceId(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

// The id kept aside while the keychain could not keep it.
std::optional<QString> fallbackDeviceId() {
    std::optional<QByteArray> data;
    try {
        data = AtomicFile::read(deviceIdFile());
    } catch (const PosixError&) {
        return std::nullopt;
    }
    if (!data) {
        return std::nullopt;
    }
    const QString text = QString::fromUtf8(*data);
    return isDeviceId(text) ? std::optional(text) : std::nullopt;
}

bool storeInKeychain(const QString& id) {
    try {
        PersonalKeychain::set(deviceIdItem, id);
        return true;
    } catch (const PersonalCrypto::Failure&) {
        return false;
    }
}
} // namespace

QString hex(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex());
}

QString ownerHash(const QString& owner) {
    return hex(Crypto::sha256(owner.toUtf8()));
}

QString entityID(PersonalCategory category, const QString& key) {
    const QString normalised = Text::lowercased(Text::nfc(key));
    return hex(Crypto::sha256((PersonalCategories::rawValue(category) % u'|' % normalised).toUtf8()));
}

QString deviceID() {
    std::lock_guard lock(mutex());
    const Keychain::ReadResult stored = Keychain::current().read(PersonalKeychain::service, deviceIdItem);
    if (stored.status == Keychain::Status::Success) {
        if (const auto text = Text::decodeUtf8(stored.data)) {
            return *text;
        }
    }
    // A keychain that cannot say whether it holds an id (locked, unavailable) is never written: once it
    // opens, a new id would replace the real one. The id kept aside stands in until then.
    const bool keychainAnswered =
        stored.status == Keychain::Status::Success || stored.status == Keychain::Status::NotFound;
    if (const auto kept = fallbackDeviceId()) {
        if (keychainAnswered && storeInKeychain(*kept)) {
            QFile::remove(deviceIdFile());
        }
        return *kept;
    }
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    if (!(keychainAnswered && storeInKeychain(id)) && Paths::ensurePrivateFolder(Paths::appSupport())) {
        AtomicFile::write(deviceIdFile(), id.toUtf8(), 0600);
    }
    return id;
}

std::optional<QString> keychainDeviceID() {
    const QString id = deviceID();
    const Keychain::ReadResult stored = Keychain::current().read(PersonalKeychain::service, deviceIdItem);
    if (stored.status == Keychain::Status::Success && Text::decodeUtf8(stored.data) == id) {
        return id;
    }
    return std::nullopt;
}

bool flagIsOn(const std::optional<QString>& first, const std::optional<QString>& second) {
    const auto value = first ? first : second;
    return value == QStringLiteral("1");
}

std::optional<QString> knownActiveOwner() {
    const PersonalKeychain::Lookup stored = PersonalKeychain::lookup(activeOwnerItem);
    if (stored.unavailable()) {
        return std::nullopt;
    }
    return stored.found() ? stored.text : QStringLiteral("local");
}

QString activeOwner() {
    return knownActiveOwner().value_or(QString());
}

namespace {
std::mutex ownerWriteMutex; // a leaf lock: held only to copy the two values below
ActiveOwnerWrite lastOwnerWrite;
} // namespace

void setActiveOwner(const std::optional<QString>& owner) {
    // Noted once the write is over, failed or not: a reader that took the note before reading the owner
    // then always sees a later count than the one it read with.
    bool written = false;
    struct Note {
        const std::optional<QString>& owner;
        const bool& written;
        ~Note() {
            std::lock_guard lock(ownerWriteMutex);
            ++lastOwnerWrite.count;
            lastOwnerWrite.owner =
                written ? std::optional(owner.value_or(QStringLiteral("local"))) : std::nullopt;
        }
    } note{owner, written};
    PersonalKeychain::set(activeOwnerItem, owner);
    written = true;
}

ActiveOwnerWrite lastActiveOwnerWrite() {
    std::lock_guard lock(ownerWriteMutex);
    return lastOwnerWrite;
}

namespace {
std::atomic<int> injectedKind{-1};
} // namespace

ProcessKind processKind() {
    const int injected = injectedKind.load(std::memory_order_relaxed);
    // An app extension of the product exists only on the design's original platform; here the process is
    // always the host application.
    return injected < 0 ? ProcessKind::HostApp : ProcessKind(injected);
}

void injectProcessKind(std::optional<ProcessKind> kind) {
    injectedKind.store(kind ? int(*kind) : -1, std::memory_order_relaxed);
}

QString folder(const QString& owner) {
    const QString path = Paths::appSupport() + QStringLiteral("/accounts/") + ownerHash(owner) +
                         QStringLiteral("/personalization");
    PersonalFiles::makeFolders(path);
    return path;
}

bool isMissingFileError(const std::exception& error) {
    const auto* posix = dynamic_cast<const PosixError*>(&error);
    return posix && posix->isMissingFile();
}

std::recursive_mutex& mutex() {
    // Never destroyed, so work on other threads during exit still finds it.
    static auto* instance = new std::recursive_mutex;
    return *instance;
}

} // namespace PersonalStorage

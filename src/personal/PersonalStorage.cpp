#include "personal/PersonalStorage.h"

#include "base/AtomicFile.h"
#include "base/Crypto.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalModel.h"

#include <QFile>
#include <QRegularExpression>
#include <QUuid>

namespace PersonalStorage {

namespace {
const QString deviceIdItem = QStringLiteral("device-id");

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
    const auto data = AtomicFile::read(deviceIdFile());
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
    if (const auto stored = PersonalKeychain::string(deviceIdItem)) {
        return *stored;
    }
    if (const auto kept = fallbackDeviceId()) {
        if (storeInKeychain(*kept)) {
            QFile::remove(deviceIdFile());
        }
        return *kept;
    }
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    if (!storeInKeychain(id) && Paths::ensurePrivateFolder(Paths::appSupport())) {
        AtomicFile::write(deviceIdFile(), id.toUtf8(), 0600);
    }
    return id;
}

bool flagIsOn(const std::optional<QString>& first, const std::optional<QString>& second) {
    const auto value = first ? first : second;
    return value == QStringLiteral("1");
}

std::recursive_mutex& mutex() {
    // Never destroyed, so work on other threads during exit still finds it.
    static auto* instance = new std::recursive_mutex;
    return *instance;
}

} // namespace PersonalStorage

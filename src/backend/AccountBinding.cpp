#include "backend/AccountBinding.h"

#include "base/Crypto.h"
#include "base/Text.h"

#include <QStringList>
#include <QSysInfo>

using namespace Qt::Literals::StringLiterals;

namespace Backend {

QString deviceName(const std::optional<QString>& name, const QString& fallback, const QString& deviceId,
                   bool alwaysSuffix) {
    static const QStringList genericNames{u"localhost"_s, u"localhost.localdomain"_s, u"127.0.0.1"_s,
                                          u"::1"_s, u"unknown"_s};
    QString result = Text::trimmed(name.value_or(QString()));
    const bool generic = result.isEmpty() || genericNames.contains(Text::lowercased(result));
    if (generic) {
        result = fallback;
    }
    result = Text::graphemePrefixWithin(result, 80);
    if (result.isEmpty()) {
        result = fallback;
    }
    if (generic || alwaysSuffix) {
        result += u" ("_s + deviceId.right(6).toLower() + u')';
    }
    return result;
}

std::optional<QString> computerName() {
    const QString host = QSysInfo::machineHostName();
    return host.isEmpty() ? std::nullopt : std::optional(host);
}

QString thisDeviceName(const QString& deviceId) {
    return deviceName(computerName(), deviceNameFallback, deviceId, false);
}

QString bindingTokenValue(const QString& sessionToken, const QString& deviceId) {
    return Crypto::sha256Hex(sessionToken.toUtf8()) + u'|' + deviceId;
}

} // namespace Backend

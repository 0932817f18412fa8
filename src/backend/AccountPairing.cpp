#include "backend/AccountPairing.h"

#include "backend/Backend.h"
#include "base/Json.h"
#include "base/NotificationCenter.h"
#include "base/ThreadCheck.h"
#include "core/AuthKeychain.h"
#include "core/InterfaceLanguage.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <cmath>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString sessionItem = u"session"_s;

QString loadFailure() {
    return InterfaceLanguage::localized(u"Devices could not be loaded."_s, u"无法读取设备列表。"_s);
}

QString removeFailure() {
    return InterfaceLanguage::localized(u"Device could not be removed."_s, u"设备移除失败。"_s);
}

// A fractional number truncated toward zero, when the result fits 64 bits.
std::optional<qint64> truncatedInteger(const Json::Value& value) {
    if (value.is_number_integer()) {
        return Json::toInt64(value);
    }
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return qint64(d);
    }
    return std::nullopt;
}

// "created" and "lastSeen": a text as it is, a number in decimal, anything else empty. A number outside the
// 64-bit range reads as empty rather than stopping the list.
QString flexibleText(const Json::Value& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return {};
    }
    if (it->is_string()) {
        return Json::toQString(*it);
    }
    if (it->is_number_unsigned()) {
        return QString::number(it->get<std::uint64_t>());
    }
    if (const auto n = truncatedInteger(*it)) {
        return QString::number(*n);
    }
    return {};
}

// An optional sign followed only by ASCII digits, within the signed 64-bit range.
std::optional<qint64> decimalText(const QString& text) {
    qsizetype start = (text.startsWith(u'+') || text.startsWith(u'-')) ? 1 : 0;
    if (text.size() == start) {
        return std::nullopt;
    }
    for (qsizetype i = start; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9') {
            return std::nullopt;
        }
    }
    bool ok = false;
    const qint64 n = text.toLongLong(&ok, 10);
    return ok ? std::optional(n) : std::nullopt;
}

std::optional<qint64> milliseconds(const Json::Value& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return std::nullopt;
    }
    if (it->is_string()) {
        return decimalText(Json::toQString(*it));
    }
    return truncatedInteger(*it);
}

AccountPairing::Device decodeDevice(const Json::Value& object) {
    if (!object.is_object()) {
        throw Json::DecodeError("device is not an object");
    }
    AccountPairing::Device device;
    device.id = Json::requireString(object, "id");
    device.name = Json::requireString(object, "name");
    device.platform = Json::requireString(object, "platform");
    device.created = flexibleText(object, "created");
    device.lastSeen = flexibleText(object, "lastSeen");
    device.lastSeenMs = milliseconds(object, "lastSeen");
    device.current = Json::optionalBool(object, "current").value_or(false);
    return device;
}

} // namespace

std::optional<QList<AccountPairing::Device>> AccountPairing::Device::decodeList(const QByteArray& json) {
    const auto parsed = Json::parse(json);
    if (!parsed || !parsed->is_array()) {
        return std::nullopt;
    }
    QList<Device> devices;
    try {
        for (const auto& element : *parsed) {
            devices.append(decodeDevice(element));
        }
    } catch (const Json::DecodeError&) {
        return std::nullopt;
    }
    return devices;
}

AccountPairing& AccountPairing::shared() {
    static AccountPairing* instance = new AccountPairing(qApp);
    return *instance;
}

AccountPairing::AccountPairing(QObject* parent)
    : QObject(parent) {
    // A new account starts with an empty list; the page reloads it when it is shown.
    NotificationCenter::instance().observe(
        Notifications::personalAccountChanged, this, [this](const QVariantMap&) {
            QMetaObject::invokeMethod(
                this, [this] { setState({}, std::nullopt, {}); }, Qt::QueuedConnection);
        });
}

void AccountPairing::setState(QList<Device> devices, std::optional<int> limit, QString message) {
    VELMORA_ASSERT_MAIN_THREAD();
    const bool listChanged = devices != m_devices || limit != m_deviceLimit;
    m_devices = std::move(devices);
    m_deviceLimit = limit;
    if (listChanged) {
        Q_EMIT devicesChanged();
    }
    setMessage(std::move(message));
}

void AccountPairing::setMessage(QString message) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (message != m_message) {
        m_message = std::move(message);
        Q_EMIT messageChanged();
    }
}

QCoro::Task<void> AccountPairing::refresh() {
    const auto token = AuthKeychain::string(sessionItem);
    if (!token) {
        co_return;
    }
    QPointer<AccountPairing> self(this);
    QJsonObject answer;
    try {
        // A body that is no object would read as an object without a list, an empty one.
        Backend::RequestOptions options;
        options.objectRequired = true;
        answer = co_await Backend::request(u"v1/devices"_s, "GET", std::nullopt, *token, options);
    } catch (const std::exception&) {
        if (self) {
            setMessage(loadFailure());
        }
        co_return;
    }
    // An answer for a session that has ended or changed meanwhile belongs to nobody.
    if (!self || AuthKeychain::string(sessionItem) != token) {
        co_return;
    }
    // A missing list is an empty one; anything but a list fails like a device that cannot be read.
    const QJsonValue listed = answer.value(u"devices"_s);
    std::optional<QList<Device>> devices;
    if (listed.isUndefined() || listed.isArray()) {
        devices = Device::decodeList(QJsonDocument(listed.toArray()).toJson(QJsonDocument::Compact));
    }
    if (!devices) {
        setMessage(loadFailure());
        co_return;
    }
    const QVariant limit = answer.value(u"limit"_s).toVariant();
    std::optional<int> deviceLimit;
    if (limit.typeId() == QMetaType::LongLong && limit.toLongLong() >= std::numeric_limits<int>::min() &&
        limit.toLongLong() <= std::numeric_limits<int>::max()) {
        deviceLimit = int(limit.toLongLong());
    }
    setState(std::move(*devices), deviceLimit, {});
}

QCoro::Task<void> AccountPairing::remove(Device device) {
    const auto token = AuthKeychain::string(sessionItem);
    if (!token) {
        co_return;
    }
    // The id comes from the server: it must stay one path segment and name a device, never another path or a
    // query. The request core percent-encodes each segment but splits at "/" and reads "?" as a query.
    const bool usableId = !device.id.isEmpty() && device.id != u"." && device.id != u".." &&
                          !device.id.contains(u'/') && !device.id.contains(u'?');
    if (!usableId) {
        setMessage(removeFailure());
        co_return;
    }
    QPointer<AccountPairing> self(this);
    try {
        co_await Backend::request(u"v1/devices/"_s + device.id, "DELETE", std::nullopt, *token);
    } catch (const std::exception&) {
        if (self) {
            setMessage(removeFailure());
        }
        co_return;
    }
    if (!self || AuthKeychain::string(sessionItem) != token) {
        co_return;
    }
    if (device.current) {
        Backend::signOutLocally();
    } else {
        co_await refresh();
    }
}

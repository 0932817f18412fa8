#include "backend/AccountPairing.h"

#include "backend/Backend.h"
#include "base/Json.h"
#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "base/ThreadCheck.h"
#include "core/AuthKeychain.h"
#include "core/InterfaceLanguage.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QCoroTask>
#include <QPointer>

#include <cmath>
#include <coroutine>
#include <functional>
#include <limits>
#include <memory>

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

std::optional<QList<AccountPairing::Device>> decodeArray(const Json::Value& list) {
    if (!list.is_array() || list.size() > size_t(AccountPairing::maxDevices)) {
        return std::nullopt;
    }
    QList<AccountPairing::Device> devices;
    devices.reserve(qsizetype(list.size()));
    try {
        for (const auto& element : list) {
            devices.append(decodeDevice(element));
        }
    } catch (const Json::DecodeError&) {
        return std::nullopt;
    }
    return devices;
}

// `co_await InPool<T>{work}` on the main thread: runs `work` on the thread pool and resumes on the main
// thread with its value. `work` must not throw. Await a named object (g++ 12).
template <typename T>
struct InPool {
    std::function<T()> work;
    std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        runInPool([value = value, work = work, handle] {
            value->emplace(work());
            // Resumed through the application object, which outlives the store.
            runOn(QCoreApplication::instance(), [handle] { handle.resume(); });
        });
    }
    T await_resume() { return std::move(**value); }
};

} // namespace

std::optional<QList<AccountPairing::Device>> AccountPairing::Device::decodeList(const QByteArray& json) {
    if (json.size() > maxAnswerBytes) {
        return std::nullopt;
    }
    const auto parsed = Json::parse(json);
    return parsed ? decodeArray(*parsed) : std::nullopt;
}

std::optional<AccountPairing::Listing> AccountPairing::decodeAnswer(const QByteArray& body) {
    if (body.size() > maxAnswerBytes) {
        return std::nullopt;
    }
    const auto parsed = Json::parse(body);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    Listing listing;
    // A missing list is an empty one; anything but a list fails like a device that cannot be read.
    if (const auto listed = parsed->find("devices"); listed != parsed->end()) {
        auto devices = decodeArray(*listed);
        if (!devices) {
            return std::nullopt;
        }
        listing.devices = std::move(*devices);
    }
    // Only a whole number in the JSON counts as a limit ("5", 2.5 and 5.0 do not).
    if (const auto limit = parsed->find("limit"); limit != parsed->end()) {
        if (limit->is_number_unsigned()) {
            if (limit->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<int>::max())) {
                listing.limit = int(limit->get<std::uint64_t>());
            }
        } else if (limit->is_number_integer()) {
            const std::int64_t n = limit->get<std::int64_t>();
            if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) {
                listing.limit = int(n);
            }
        }
    }
    return listing;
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
    QByteArray body;
    try {
        Backend::RequestOptions options;
        options.maxResponseBytes = maxAnswerBytes;
        body = co_await Backend::requestBody(u"v1/devices"_s, "GET", std::nullopt, *token, options);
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
    // Thousands of devices take a while to read: never on the main thread.
    InPool<std::optional<Listing>> decoding{[body = std::move(body)] {
        return decodeAnswer(body);
    }};
    std::optional<Listing> listing = co_await decoding;
    if (!self || AuthKeychain::string(sessionItem) != token) {
        co_return;
    }
    if (!listing) {
        setMessage(loadFailure());
        co_return;
    }
    setState(std::move(listing->devices), listing->limit, {});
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

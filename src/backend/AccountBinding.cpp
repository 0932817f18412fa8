#include "backend/AccountBinding.h"

#include "backend/Backend.h"
#include "backend/BackendHooks.h"
#include "base/Crypto.h"
#include "base/NotificationCenter.h"
#include "base/SupportDiagnostics.h"
#include "base/Text.h"
#include "core/AuthKeychain.h"
#include "net/SignalWait.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QSysInfo>

#include <mutex>

using namespace Qt::Literals::StringLiterals;

namespace Backend {

namespace {

const QString sessionItem = u"session"_s;
const QString bindingTokenItem = u"personal-binding-token"_s;

// The binding started last and its token; main thread only.
std::shared_ptr<PersonalBinding>& bindingSlot() {
    static std::shared_ptr<PersonalBinding> slot;
    return slot;
}

bool sessionIs(const QString& token) {
    return AuthKeychain::string(sessionItem) == token;
}

// Ends a binding: the slot is cleared only while it still holds this binding's token, so an older binding
// that finishes late leaves a newer one alone.
void finishBinding(const std::shared_ptr<PersonalBinding>& binding, std::exception_ptr error) {
    auto& slot = bindingSlot();
    if (slot && slot->token() == binding->token()) {
        slot.reset();
    }
    binding->finish(std::move(error));
}

void announceBound() {
    BackendHooks::accountChanged().run();
    NotificationCenter::instance().post(Notifications::personalAccountChanged);
}

// The binding of one session token. Every step after a request re-checks that the stored session is still
// that token; nothing is written for a session that changed.
QCoro::Task<void> runBinding(std::shared_ptr<PersonalBinding> binding) {
    const QString token = binding->token();
    const auto accountFailure = [] {
        return std::make_exception_ptr(PersonalCrypto::Failure::account());
    };
    try {
        // A binding is made of the keychain's device id: the id that stands in while the keychain cannot
        // answer would bind the session to a device that is not this one once the keychain opens.
        if (!PersonalStorage::keychainDeviceID()) {
            co_return finishBinding(binding, std::make_exception_ptr(PersonalCrypto::Failure::storage(
                                                 u"the device id is not readable from the keychain"_s)));
        }
        const QJsonObject answer = co_await request(u"v1/personalization"_s, "GET", std::nullopt, token);
        if (!sessionIs(token)) {
            co_return finishBinding(binding, accountFailure());
        }
        const QJsonValue accountValue = answer.value(u"account"_s);
        if (!accountValue.isString()) {
            co_return finishBinding(binding, accountFailure());
        }
        const QString account = Text::lowercased(Text::trimmed(accountValue.toString()));
        const std::optional<QString> keptId = PersonalStorage::keychainDeviceID();
        if (!keptId) {
            co_return finishBinding(binding, std::make_exception_ptr(PersonalCrypto::Failure::storage(
                                                 u"the device id is not readable from the keychain"_s)));
        }
        const QString deviceId = *keptId;
        const QJsonValue boundDevice = answer.value(u"deviceId"_s);

        if (boundDevice.isString() && boundDevice.toString() == deviceId) {
            {
                std::lock_guard lock(authLock());
                Defaults::standard().set(u"personalAccountID"_s, account);
            }
            PersonalKeychain::set(bindingTokenItem, bindingTokenValue(token, deviceId));
            announceBound();
            co_return finishBinding(binding, nullptr);
        }

        // The session was issued for another device (or none): exchange it for one of this device.
        const QString name = thisDeviceName(deviceId);
        if (!sessionIs(token)) {
            co_return finishBinding(binding, accountFailure());
        }
        const QJsonObject upgradeBody{
            {u"deviceId"_s, deviceId},
            {u"name"_s, name},
            {u"platform"_s, u"mac"_s},
        };
        const QJsonObject upgrade = co_await request(u"v1/auth/upgrade"_s, "POST", upgradeBody, token);
        if (!sessionIs(token)) {
            co_return finishBinding(binding, accountFailure());
        }
        const QJsonValue newToken = upgrade.value(u"token"_s);
        const QJsonValue email = upgrade.value(u"email"_s);
        const QJsonValue upgradedDevice = upgrade.value(u"deviceId"_s);
        if (!newToken.isString() || !newToken.toString().startsWith(u"v2."_s) || !email.isString() ||
            Text::lowercased(Text::trimmed(email.toString())) != account || !upgradedDevice.isString() ||
            upgradedDevice.toString() != deviceId) {
            co_return finishBinding(binding, accountFailure());
        }
        {
            // The upgrade replaces the token in place: no session-changed notification, no access reset.
            std::lock_guard lock(authLock());
            AuthKeychain::set(sessionItem, newToken.toString());
            Defaults::standard().set(u"email"_s, email.toString());
            Defaults::standard().set(u"personalAccountID"_s, account);
        }
        PersonalKeychain::set(bindingTokenItem, bindingTokenValue(newToken.toString(), deviceId));
        announceBound();
        finishBinding(binding, nullptr);
    } catch (...) {
        finishBinding(binding, std::current_exception());
    }
}

} // namespace

PersonalBinding::PersonalBinding(QString token)
    : m_token(std::move(token)) {}

void PersonalBinding::finish(std::exception_ptr error) {
    if (m_finished) {
        return;
    }
    m_finished = true;
    m_error = std::move(error);
    Q_EMIT finished();
}

QCoro::Task<void> PersonalBinding::wait() {
    if (!m_finished) {
        auto finishing = signalWithin(this, &PersonalBinding::finished, std::chrono::milliseconds(-1));
        co_await finishing;
    }
    if (m_error) {
        std::rethrow_exception(m_error);
    }
}

std::shared_ptr<PersonalBinding> startPersonalBinding(const QString& token) {
    auto& slot = bindingSlot();
    if (slot && slot->token() == token) {
        return slot;
    }
    // The binding may end before runBinding returns, clearing the slot: hand out our own reference.
    auto binding = std::make_shared<PersonalBinding>(token);
    slot = binding;
    runBinding(binding);
    return binding;
}

QCoro::Task<void> awaitPersonalBinding(std::shared_ptr<PersonalBinding> binding) {
    try {
        co_await binding->wait();
    } catch (const std::exception& error) {
        SupportDiagnostics::log(u"personal_binding_failed"_s, SupportDiagnostics::errorFields(error));
    }
}

QCoro::Task<void> signOut() {
    const auto token = AuthKeychain::string(sessionItem);
    signOutLocally();
    if (token) {
        try {
            co_await request(u"v1/auth/logout"_s, "POST", std::nullopt, *token);
        } catch (...) {
            // The device is signed out either way; the backend forgets the session on its own in time.
        }
    }
    BackendHooks::speechAccessReset().run();
    Defaults::standard().remove(u"invite"_s);
}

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

// The per-account sync flags and keys: the server flag, the history-sync rule, the sync epoch and the key
// exchange with the backend.

#include "sync/AccountPersonalization.h"

#include "backend/Backend.h"
#include "base/PersonalCryptoFailure.h"
#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "history/HistoryStore.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "sync/AccountPersonalizationSteps.h"

#include <QCoroTask>
#include <QPointer>
#include <QRegularExpression>

using namespace Qt::Literals::StringLiterals;
using namespace AccountSteps;

namespace {

// Keys go out only as 64 hexadecimal characters; anything else stored under their names is not a key.
bool isHexKey(const QString& text) {
    static const QRegularExpression pattern(u"^[0-9a-fA-F]{64}$"_s);
    return pattern.match(text).hasMatch();
}

} // namespace

std::optional<bool> AccountPersonalization::syncFlag(const QString& owner) const {
    const PersonalKeychain::Lookup server = PersonalKeychain::lookup(serverEnabledItem(owner));
    if (server.found() && server.text == u"1"_s) {
        return true;
    }
    if (server.found() && server.text == u"0"_s) {
        return false;
    }
    if (server.unavailable()) {
        return std::nullopt; // undecided until the keychain answers
    }
    const PersonalKeychain::Lookup choice = PersonalKeychain::lookup(cloudSyncItem(owner));
    if (choice.found() && choice.text == u"1"_s) {
        return true;
    }
    return std::nullopt;
}

void AccountPersonalization::applyHistorySync(const QString& owner, bool allowed) {
    VELMORA_ASSERT_MAIN_THREAD();
    PersonalKeychain::Lookup history = PersonalKeychain::lookup(historySyncItem(owner));
    const PersonalKeychain::Lookup choice = PersonalKeychain::lookup(cloudSyncItem(owner));
    if (history.missing() && !choice.unavailable()) {
        const QString text = choice.found() && choice.text == u"1"_s ? u"1"_s : u"0"_s;
        try {
            PersonalKeychain::set(historySyncItem(owner), text);
            history = {PersonalKeychain::Lookup::State::Found, text};
        } catch (const std::exception&) {
        }
    }
    // A flag that cannot be read keeps history sync off rather than letting the other one decide.
    const bool readable = !history.unavailable() && !choice.unavailable();
    const bool on = readable && PersonalStorage::flagIsOn(history.value(), choice.value());
    m_settings.setSyncHistory(on && allowed);
}

void AccountPersonalization::applyEpoch(const QJsonObject& response, const QString& owner, bool adopt) {
    VELMORA_ASSERT_MAIN_THREAD();
    const std::optional<qint64> epoch = integerOf(response.value(u"epoch"_s));
    if (!epoch) {
        return; // none, or no whole number in range: ignored
    }
    const QString text = QString::number(*epoch);
    const PersonalKeychain::Lookup stored = PersonalKeychain::lookup(epochItem(owner));
    if (stored.unavailable()) {
        // Without the stored epoch a change cannot be told from a repeat; nothing is written.
        throw PersonalCrypto::Failure::storage(u"the sync epoch is not readable"_s);
    }
    if (!adopt && stored.found() && stored.text != text) {
        // The account's sync was reset elsewhere: this device stops syncing until the user turns it on. The
        // run under way would go on pushing this device's data of the old epoch: it ends now, as a stale one
        // (no message of its own, so the note stays the one of the switch).
        if (m_task) {
            m_task->request_stop();
        }
        PersonalKeychain::set(cloudSyncItem(owner), u"0"_s);
        m_settings.setSyncHistory(false);
        refreshDictionarySync();
    }
    PersonalKeychain::set(epochItem(owner), text);
}

QCoro::Task<QJsonObject> AccountPersonalization::uploadSyncKeys(Context context, Attempt attempt) {
    VELMORA_ASSERT_MAIN_THREAD();
    QJsonObject body;
    const QString localKey = syncKey();
    if (isHexKey(localKey)) {
        body.insert(u"personalizationKey"_s, localKey);
    }
    const QString historyKey = AuthKeychain::string(HistoryStore::historyKeyAccount()).value_or(QString());
    if (isHexKey(historyKey)) {
        body.insert(u"historyKey"_s, historyKey);
    }
    QPointer<AccountPersonalization> self(this);
    auto request =
        Backend::request(QStringLiteral("v1/sync/keys"), QByteArrayLiteral("POST"), body, context.token);
    const QJsonObject answer = co_await std::move(request);
    if (!self || !isCurrent(context) || !m_managedRetry.isCurrent(attempt)) {
        throw PersonalCrypto::Failure::account(u"the account or attempt changed during the key exchange"_s);
    }
    const QJsonValue personalization = answer.value(u"personalizationKey"_s);
    const QJsonValue history = answer.value(u"historyKey"_s);
    if (answer.isEmpty() || !personalization.isString() || !history.isString()) {
        throw PersonalCrypto::Failure::account(u"the key answer lacks a key"_s);
    }
    const QByteArray accountKey = PersonalCrypto::decodeHexKey(personalization.toString());
    PersonalCrypto::decodeHexKey(history.toString());
    const PersonalKeychain::Lookup stored = PersonalKeychain::lookup(syncKeyItem(context.owner));
    if (stored.unavailable()) {
        // The account's key is never taken while the key this device may hold cannot be read.
        throw PersonalCrypto::Failure::storage(u"the sync key is not readable"_s);
    }
    if (stored.found()) {
        QByteArray kept;
        try {
            kept = PersonalCrypto::decodeHexKey(stored.text);
        } catch (const std::exception&) {
            // A stored text that is no key lets the account's key be taken.
        }
        if (!kept.isEmpty() && kept != accountKey) {
            throw PersonalCrypto::Failure::key(u"the account's sync key differs from this device's"_s);
        }
    }
    if (m_stores.history) {
        m_stores.history->adoptHistoryKey(history.toString());
    }
    PersonalKeychain::set(syncKeyItem(context.owner), personalization.toString().toLower());
    applyEpoch(answer, context.owner, false);
    const QJsonValue enabled = answer.value(u"enabled"_s);
    if (enabled.isBool()) {
        PersonalKeychain::set(serverEnabledItem(context.owner), enabled.toBool() ? u"1"_s : u"0"_s);
    }
    co_return answer;
}

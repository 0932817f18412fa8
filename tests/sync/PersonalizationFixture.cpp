#include "PersonalizationFixture.h"

#include "backend/AccountBinding.h"
#include "backend/Backend.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "learning/DictionaryStore.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"

#include "base/Crypto.h"
#include "sync/PersonalSyncOperations.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;

namespace {
// The account has one switch while the policy is kept per category, so the single flag is written
// under each supported category.
QJsonObject policyObject(bool on) {
    QJsonObject policy;
    for (const QString& category : Backend::supportedCategories()) {
        policy.insert(category, on);
    }
    return policy;
}
} // namespace

void StandInSyncAccounts::addToken(const QString& token, const QString& owner, const QString& deviceId) {
    m_personalization.addToken(token, owner, deviceId);
    std::lock_guard lock(m_lock);
    m_tokens.insert(token, owner);
    if (!m_accounts.contains(owner)) {
        m_accounts.insert(owner, Account());
    }
}

// Returns a copy taken under the lock. An unknown owner gives a default account (no keys, epoch 1,
// disabled) and is not stored.
StandInSyncAccounts::Account StandInSyncAccounts::account(const QString& owner) const {
    std::lock_guard lock(m_lock);
    return m_accounts.value(owner);
}

void StandInSyncAccounts::setAccount(const QString& owner, const Account& account) {
    std::lock_guard lock(m_lock);
    m_accounts.insert(owner, account);
}

void StandInSyncAccounts::install(StandInBackend& backend) {
    m_personalization.install(backend);
    // Wraps a handler so that it runs only with a known owner. The lock is held just for the token
    // lookup, because the handlers take the same non-recursive mutex themselves.
    const auto owned = [this](auto answer) {
        return [this, answer](const StandInBackend::Request& request) {
            const QByteArray authorization = request.header("Authorization");
            QString owner;
            {
                std::lock_guard lock(m_lock);
                // Skips the seven characters of "Bearer ", so "Bearer v2.tok" looks up "v2.tok".
                // The prefix itself is checked below, before the owner is used.
                owner = m_tokens.value(QString::fromUtf8(authorization.mid(7)));
            }
            if (!authorization.startsWith("Bearer ") || owner.isEmpty()) {
                return StandInBackend::Reply::json(QJsonObject{{u"error"_s, u"unauthorized"_s}}, 401);
            }
            return answer(owner, request);
        };
    };
    backend.on("POST", u"v1/sync/keys"_s,
               owned([this](const QString& owner, const StandInBackend::Request& r) {
                   return keys(owner, r.json());
               }));
    backend.on("POST", u"v1/sync/policy"_s,
               owned([this](const QString& owner, const StandInBackend::Request& r) {
                   return policy(owner, r.json());
               }));
    backend.on("DELETE", u"v1/sync/data"_s,
               owned([this](const QString& owner, const StandInBackend::Request&) { return clear(owner); }));
}

// Answers with the account's keys, filling in only those still empty. A second device that sends
// other keys therefore gets the first device's keys back.
StandInBackend::Reply StandInSyncAccounts::keys(const QString& owner, const QJsonObject& body) {
    const auto randomKey = [] {
        return QString::fromLatin1(Crypto::randomBytes(32).toHex());
    };
    Account account;
    {
        std::lock_guard lock(m_lock);
        Account& stored = m_accounts[owner];
        if (stored.personalizationKey.isEmpty()) {
            // The sent key is taken if it is text; otherwise a random one is used, 32 bytes
            // written as 64 hex digits.
            stored.personalizationKey = body.value(u"personalizationKey"_s).toString(randomKey());
        }
        if (stored.historyKey.isEmpty()) {
            stored.historyKey = body.value(u"historyKey"_s).toString(randomKey());
        }
        account = stored;
    }
    // The key id is computed from the raw key bytes, so the hex text is decoded first. This runs
    // on the copy, after m_lock is released.
    m_personalization.addAccount(
        owner, StandInPersonalization::Account{
                   PersonalSync::keyId(QByteArray::fromHex(account.personalizationKey.toLatin1())),
                   account.revision, policyObject(account.enabled)});
    return StandInBackend::Reply::json(QJsonObject{{u"personalizationKey"_s, account.personalizationKey},
                                                   {u"historyKey"_s, account.historyKey},
                                                   {u"epoch"_s, account.epoch},
                                                   {u"enabled"_s, account.enabled}});
}

// A body without a boolean "enabled" is refused before anything changes. Otherwise the revision
// goes up even if the flag stays the same, for example from 1 to 2, while the epoch is kept.
StandInBackend::Reply StandInSyncAccounts::policy(const QString& owner, const QJsonObject& body) {
    if (!body.value(u"enabled"_s).isBool()) {
        return StandInBackend::Reply::json(QJsonObject{{u"error"_s, u"invalid"_s}}, 400);
    }
    Account account;
    {
        std::lock_guard lock(m_lock);
        Account& stored = m_accounts[owner];
        stored.enabled = body.value(u"enabled"_s).toBool();
        ++stored.revision;
        account = stored;
    }
    m_personalization.setPolicy(owner, policyObject(account.enabled), account.revision);
    return StandInBackend::Reply::json(QJsonObject{{u"epoch"_s, account.epoch},
                                                   {u"revision"_s, account.revision},
                                                   {u"policy"_s, policyObject(account.enabled)}});
}

// Turns sync off and raises both counters, so a fresh account goes from epoch 1 to 2. The keys
// stay, and a later key exchange returns the same ones.
StandInBackend::Reply StandInSyncAccounts::clear(const QString& owner) {
    Account account;
    {
        std::lock_guard lock(m_lock);
        Account& stored = m_accounts[owner];
        stored.enabled = false;
        ++stored.epoch;
        ++stored.revision;
        account = stored;
    }
    m_personalization.setPolicy(owner, policyObject(false), account.revision);
    return StandInBackend::Reply::json(QJsonObject{{u"epoch"_s, account.epoch}});
}

// The temporary home and keychain are members, so they exist before this body runs. The defaults
// are reloaded before AppState is built on them.
PersonalizationTest::PersonalizationTest() {
    Defaults::reloadAll();
    backend.serveAsBackend();
    settings = std::make_unique<AppState>(Defaults::standard());
    dictionary = std::make_unique<DictionaryStore>();
}

// The binding goes first because it was given the settings and a raw pointer to the dictionary.
// Events still queued then run while the settings and backend are alive.
PersonalizationTest::~PersonalizationTest() {
    binding.reset();
    dictionary.reset();
    QCoreApplication::processEvents();
}

// The account text also serves as the e-mail. With `bound` false no binding token is written, and
// one set earlier stays.
void PersonalizationTest::signIn(const QString& token, const QString& account, bool bound) {
    AuthKeychain::set(QStringLiteral("session"), token);
    Defaults::standard().set(QStringLiteral("email"), account);
    Defaults::standard().set(QStringLiteral("personalAccountID"), account);
    if (bound) {
        PersonalKeychain::set(QStringLiteral("personal-binding-token"),
                              Backend::bindingTokenValue(token, PersonalStorage::deviceID()));
    }
}

void PersonalizationTest::serveAccount(const QString& token, const QString& account) {
    accounts.addToken(token, account, PersonalStorage::deviceID());
    accounts.install(backend);
}

void PersonalizationTest::signOutLocally() {
    Backend::signOutLocally();
}

std::optional<QString> PersonalizationTest::item(const QString& name) const {
    return PersonalKeychain::string(name);
}

void PersonalizationTest::setItem(const QString& name, const std::optional<QString>& text) {
    PersonalKeychain::set(name, text);
}

// A second call builds the new binding before the old one is destroyed. Tests that need only one
// at a time reset `binding` first.
AccountPersonalization& PersonalizationTest::start() {
    binding = std::make_unique<AccountPersonalization>(
        *settings, AccountPersonalization::Stores{nullptr, dictionary.get(), nullptr, nullptr});
    settle();
    return *binding;
}

// The condition is tested after each round of draining and events, and once more at the timeout,
// so even a timeout of 0 tests it once.
bool PersonalizationTest::waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (binding) {
            binding->io().drain();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (condition()) {
            return true;
        }
    }
    return condition();
}

void PersonalizationTest::settle() {
    int quiet = 0;
    waitUntil([&] {
        // Nine rounds in a row without an opening count as settled, since one idle round may only
        // be a gap between two steps. An opening seen in round 5 restarts the count, making round
        // 14 the earliest end.
        const bool moving = binding && binding->openingAccount().has_value();
        return moving ? (quiet = 0, false) : ++quiet > 8;
    });
}

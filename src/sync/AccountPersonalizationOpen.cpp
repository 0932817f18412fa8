// Opening the account's personal data: the account change, the upgrade while a session is not bound yet,
// the switch, the opening on the projection queue and the managed resume that follows it.

#include "sync/AccountPersonalization.h"

#include "backend/AccountBinding.h"
#include "backend/Backend.h"
#include "base/SerialQueue.h"
#include "base/Snapshot.h"
#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "learning/DictionaryStore.h"
#include "learning/StyleLearner.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalLegacyTyping.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalStorageLease.h"
#include "personal/PersonalSync.h"
#include "platform/Defaults.h"
#include "sync/AccountPersonalizationSteps.h"
#include "sync/PersonalSyncSession.h"

#include <QCoroTask>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;
using namespace AccountSteps;

struct AccountPersonalization::OpenResult {
    std::optional<PersonalSyncState> state;
    std::exception_ptr error;
};

namespace {

// Failures of these writes are ignored: the next opening writes them again.
void setIgnoringFailure(const QString& item, const QString& text) {
    try {
        PersonalKeychain::set(item, text);
    } catch (const std::exception&) {
    }
}

void makeLocalActive() {
    setIgnoringFailure(syncSessionItem, QString());
    try {
        PersonalStorage::setActiveOwner(local);
    } catch (const std::exception&) {
    }
}

} // namespace

void AccountPersonalization::accountChanged() {
    VELMORA_ASSERT_MAIN_THREAD();
    m_accountChangeQueued = false;
    m_accountUndecided = false;
    changeAccount();
    Q_EMIT settlingChanged();
}

void AccountPersonalization::cannotOpenNow(bool keepOpen) {
    // Nothing else may come to end the wait: no announcement follows a read that merely timed out. The next
    // check tries again.
    m_accountUndecided = true;
    if (keepOpen) {
        return;
    }
    setMessage(openFailedMessage());
    m_publication = QUuid::createUuid(); // no projection still in flight shows the stores loading again
    if (m_stores.dictionary) {
        m_stores.dictionary->failLoading(m_message);
    }
}

void AccountPersonalization::changeAccount() {
    if (Snapshot::isActive()) {
        return;
    }
    const Session session = readSession();
    if (!session.known) {
        // A session that cannot be read is not a sign-out: the data open now stays. Nothing open, the pages
        // say so rather than load for good.
        cannotOpenNow(m_loaded);
        return;
    }
    const std::optional<QString>& token = session.token;
    if ((m_activeToken != token || m_owner != accountKey(token)) && m_stores.styleLearner) {
        m_stores.styleLearner->abandonLearning(); // learning in progress belongs to the account before
    }
    if (token) {
        bool revoked = false;
        try {
            revoked = PersonalSync::isRevoked(*token);
        } catch (const std::exception&) {
            // The revocation cannot be read: nothing is opened meanwhile.
            cannotOpenNow(m_loaded && m_activeToken == token);
            return;
        }
        if (revoked) {
            Backend::signOutAfterRefusal(); // runs the account change again, without a session
            return;
        }
    }
    if (token) {
        const std::optional<QString> deviceId = PersonalStorage::keychainDeviceID();
        const PersonalKeychain::Lookup stored = PersonalKeychain::lookup(bindingTokenItem);
        if (!deviceId || stored.unavailable()) {
            // Whether the session is bound cannot be told: nothing is opened, switched or upgraded.
            cannotOpenNow(m_loaded && m_activeToken == token);
            return;
        }
        if (!stored.found() || stored.text != Backend::bindingTokenValue(*token, *deviceId)) {
            upgrade(token);
            return;
        }
    }
    const QString key = accountKey(token);
    if (m_openingAccount == key) {
        return; // that account is already being opened
    }
    if (m_loaded && m_owner == key && m_activeToken == token) {
        return;
    }
    switchTo(key);
}

void AccountPersonalization::cancelTask() {
    if (m_task) {
        m_task->request_stop();
        m_task.reset();
    }
}

void AccountPersonalization::upgrade(const std::optional<QString>& token) {
    if (m_stores.styleLearner) {
        m_stores.styleLearner->abandonLearning();
    }
    m_managedRetry = {};
    cancelTask();
    m_generation = QUuid::createUuid();
    setBusy(false);
    m_loaded = false;
    // An opening in flight is stale now; forgetting it lets the bound account open when it is announced.
    m_openingAccount.reset();
    setProjectionReady(false);
    if (m_stores.dictionary) {
        m_stores.dictionary->beginLoading();
    }
    runSyncCompletions();
    m_saved = PersonalSyncState();
    setOwner(local);
    m_activeToken.reset();
    makeLocalActive();
    publishProjection();
    setMessage(upgradeMessage());
    if (token) {
        startBinding(*token);
    }
}

void AccountPersonalization::switchTo(const QString& accountKey) {
    m_managedRetry = {};
    cancelTask();
    m_generation = QUuid::createUuid();
    setBusy(false);
    runSyncCompletions();
    m_loaded = false;
    setProjectionReady(false);
    m_openingAccount = accountKey;
    if (m_stores.dictionary) {
        m_stores.dictionary->switchOwner(accountKey);
    }
    m_saved = PersonalSyncState();
    setPublished({}, {}, 0);
    setDictionarySync(false);
    setOwner(local);
    makeLocalActive();
    publishProjection();

    const std::optional<QString> token = readSession().token;
    const QUuid generation = m_generation;
    m_io->async([this, accountKey, token, generation] {
        auto result = std::make_shared<OpenResult>();
        try {
            const auto load = [&] {
                return PersonalSync::withRepository(
                    accountKey, [&] { return PersonalSync::mutateRepository(accountKey); });
            };
            PersonalSyncState state = load();
            PersonalStorage::setActiveOwner(accountKey);
            if (PersonalKeychain::string(typingClaimItem) == accountKey) {
                PersonalLegacyTyping::claimIfRequested(Defaults::standard());
                state = load();
            }
            if (accountKey != local && token) {
                PersonalSync::ensureSession(accountKey, *token);
            }
            result->state = std::move(state);
        } catch (...) {
            result->error = std::current_exception();
        }
        runOn(this, [this, token, result, accountKey, generation] {
            finishOpening(token, result, accountKey, generation);
        });
    });
}

void AccountPersonalization::finishOpening(const std::optional<QString>& token,
                                           const std::shared_ptr<OpenResult>& result,
                                           const QString& accountKey, const QUuid& generation) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (m_generation != generation) {
        return; // a newer switch or upgrade
    }
    const Session session = readSession();
    if (!session.known || session.token != token) {
        // The session changed in place (the binding's upgrade of the token) while the account opened: its
        // announcement stopped at the opening in flight, so the account is opened again for the session now.
        // A session that cannot be read leaves the account closed, said as such, until it can be.
        m_openingAccount.reset();
        if (session.known) {
            m_accountChangeQueued = true;
            QTimer::singleShot(0, this, [this] { accountChanged(); });
        } else {
            cannotOpenNow(false);
        }
        Q_EMIT settlingChanged();
        return;
    }
    m_openingAccount.reset();
    if (result->error) {
        try {
            std::rethrow_exception(result->error);
        } catch (const PersonalStorageLifecycle::Deferred&) {
            m_lifecycle.pending = true;
            Q_EMIT openingFinished();
            Q_EMIT settlingChanged();
            return;
        } catch (...) {
        }
        setMessage(openFailedMessage());
        m_publication = QUuid::createUuid(); // no projection still in flight is applied
        if (m_stores.dictionary) {
            m_stores.dictionary->failLoading(m_message);
        }
        Q_EMIT openingFinished();
        Q_EMIT settlingChanged();
        return;
    }
    setOwner(accountKey);
    m_saved = std::move(*result->state);
    m_loaded = true;
    m_activeToken = token;
    setMessage(QString());
    publishProjection();
    refreshDictionarySync();
    Q_EMIT openingFinished();
    Q_EMIT settlingChanged();
    if (accountKey == local && token) {
        startBinding(*token); // signed in, but no personal account id yet
        return;
    }
    if (accountKey != local) {
        migrateLegacyHistorySync(accountKey);
    }
    // From now on history sync follows the per-account flags.
    m_settings.setSyncHistory(false);
    QTimer::singleShot(0, this, [this] { resumeManagedSync(); });
}

void AccountPersonalization::migrateLegacyHistorySync(const QString& owner) {
    const PersonalKeychain::Lookup choice = PersonalKeychain::lookup(cloudSyncItem(owner));
    if (!choice.missing()) {
        return;
    }
    const PersonalKeychain::Lookup legacyOwner = PersonalKeychain::lookup(legacyOwnerItem);
    if (legacyOwner.unavailable()) {
        return; // tried again at the next opening
    }
    const bool legacyOn = m_settings.syncHistory() && (legacyOwner.missing() || legacyOwner.text == owner);
    const bool policyOn =
        std::any_of(m_saved.policy.cbegin(), m_saved.policy.cend(), [](bool on) { return on; });
    if (legacyOn || policyOn) {
        setIgnoringFailure(cloudSyncItem(owner), u"1"_s);
    }
    if (legacyOwner.missing()) {
        setIgnoringFailure(legacyOwnerItem, owner);
    }
}

QCoro::Task<void> AccountPersonalization::resumeManagedSync() {
    const std::optional<Context> context = currentContext();
    if (!context) {
        co_return;
    }
    if (!m_managedRetry.pending) {
        m_managedRetry.pending =
            Attempt{context->owner, PersonalManagedSyncRetry::Intent::Resume, QUuid::createUuid()};
        m_managedRetry.inFlight.reset();
    }
    auto retry = runManagedRetry();
    co_await std::move(retry);
}

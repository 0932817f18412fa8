// The cloud sync of an open account: the managed attempts that settle whether sync is on (surviving an
// offline start), the sync runs, and the user's switches and the clearing of the account's cloud data.

#include "sync/AccountPersonalization.h"

#include "backend/Backend.h"
#include "backend/PersonalFailure.h"
#include "base/PersonalCryptoFailure.h"
#include "base/SerialQueue.h"
#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "history/HistoryStore.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalStorageLease.h"
#include "personal/PersonalSync.h"
#include "sync/AccountPersonalizationSteps.h"
#include "sync/PersonalSyncOperations.h"
#include "sync/PersonalSyncRun.h"
#include "sync/PersonalSyncSession.h"

#include <QCoroTask>
#include <QPointer>

using namespace Qt::Literals::StringLiterals;
using namespace AccountSteps;

namespace {

const QString policyPath = QStringLiteral("v1/sync/policy");
const QString dataPath = QStringLiteral("v1/sync/data");
const QByteArray post = QByteArrayLiteral("POST");
const QByteArray deleteMethod = QByteArrayLiteral("DELETE");

// Sets the supported categories only; other keys already in the policy keep their values.
void setAllCategories(PersonalSyncState& state, bool on) {
    for (const QString& category : Backend::supportedCategories()) {
        state.policy.insert(category, on);
    }
}

// False for an empty policy too, so a state that has no categories yet counts as off.
bool anyCategoryOn(const QMap<QString, bool>& policy) {
    return std::any_of(policy.cbegin(), policy.cend(), [](bool on) { return on; });
}

// The ids of the operations of this device that were set aside.
QSet<QString> setAsideOf(const PersonalSyncState& state, const QString& deviceId) {
    QSet<QString> ids;
    for (const PersonalOperation& operation : state.quarantine) {
        if (operation.deviceId == deviceId) {
            ids.insert(operation.id);
        }
    }
    return ids;
}

// What a switch says when no account is open once it settled: to sign in only when nobody is; with a
// session, the note that says why its data is not open stays (the upgrade waiting for its binding, a failed
// opening), and anything else gives way to the failed opening.
QString notOpenMessage(const QString& shown) {
    const Session session = readSession();
    if (session.known && !session.token) {
        return signInFirstMessage();
    }
    if (shown == upgradeMessage() || shown == openFailedMessage()) {
        return shown;
    }
    return openFailedMessage();
}

// An exception_ptr can be examined only by rethrowing it. Just a PersonalFailure with status 401
// counts; other exceptions give false.
bool isUnauthorized(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Backend::PersonalFailure& failure) {
        return failure.status() == 401;
    } catch (...) {
        return false;
    }
}

} // namespace

// Runs `change` on the m_io queue inside withRepository and gives the resulting state to the
// awaiting caller; a failure is thrown there as well. It does not touch m_saved: the caller
// assigns that after checking that its account is still the open one. Since `change` runs on the
// queue, it should work on the state it is given and on captured copies, not on members of this
// object.
QCoro::Task<PersonalSyncState>
AccountPersonalization::changeRepository(QString owner, std::function<void(PersonalSyncState&)> change) {
    if (!PersonalStorage::isHostApp()) {
        throw PersonalCrypto::Failure::storage(u"the repository is changed by the application only"_s);
    }
    OnQueue<PersonalSyncState> step{*m_io, [owner, change] {
                                        return PersonalSync::withRepository(owner, [&] {
                                            return PersonalSync::mutateRepository(owner, change);
                                        });
                                    }};
    co_return co_await step;
}

// ---- Managed attempts

QCoro::Task<void> AccountPersonalization::runManagedRetry() {
    // Carries out the pending managed attempt: it exchanges the sync keys, then either switches
    // sync on at the backend (Enable) or settles this device's switch from the backend's answer. A
    // run ends in one of three ways: succeeded removes the attempt, waiting keeps it pending for a
    // later run, and neither means the account or the attempt changed meanwhile.
    VELMORA_ASSERT_MAIN_THREAD();
    const std::optional<Context> context = currentContext();
    if (!context) {
        co_return;
    }
    const std::optional<Attempt> attempt = m_managedRetry.begin(context->owner);
    if (!attempt) {
        co_return; // nothing pending, or a run of it is under way
    }
    QPointer<AccountPersonalization> self(this);
    const QString owner = context->owner;
    // Asked again after a co_await, because the object, the account or the attempt can be replaced
    // while the coroutine is suspended. `self` has to come first: the other two tests use members
    // of an object that may be gone.
    const auto stillCurrent = [&] {
        return self && isCurrent(*context) && m_managedRetry.isCurrent(*attempt);
    };
    bool succeeded = false;
    bool waiting = false;
    QJsonObject keys;
    try {
        auto exchange = uploadSyncKeys(*context, *attempt);
        keys = co_await std::move(exchange);
    } catch (...) {
        // A failed key exchange decides nothing about the switch; the attempt stays pending and
        // both branches below are skipped.
        waiting = true;
    }
    if (!self) {
        co_return;
    }
    if (!waiting && stillCurrent()) {
        if (attempt->intent == PersonalManagedSyncRetry::Intent::Enable) {
            try {
                auto request =
                    Backend::request(policyPath, post, QJsonObject{{u"enabled"_s, true}}, context->token);
                const QJsonObject answer = co_await std::move(request);
                if (stillCurrent()) {
                    applyEpoch(answer, owner, true);
                    auto change = changeRepository(owner, [answer](PersonalSyncState& state) {
                        // The order counts: setAllCategories runs after policyChanged, so the
                        // supported categories end up on whatever the answer made of them. The
                        // cursor of the earlier policy is dropped in the same change.
                        PersonalSync::policyChanged(answer, state);
                        setAllCategories(state, true);
                        state.cursor.reset();
                    });
                    PersonalSyncState state = co_await std::move(change);
                    // The repository change above was stored under `owner`, but m_saved belongs to
                    // whichever account is open now. Without this test, the state of one account
                    // could replace that of another.
                    if (stillCurrent()) {
                        m_saved = std::move(state);
                        const PersonalKeychain::Lookup history =
                            PersonalKeychain::lookup(historySyncItem(owner));
                        // Fills in the history choice only when none is stored, taking it from the
                        // old cloud choice: "1" gives "1", while "0" or nothing gives "0". This
                        // must come before cloudSyncItem is overwritten below, or the result would
                        // be "1" each time. An item that cannot be read is not missing and is left
                        // as it is.
                        if (history.missing()) {
                            const bool wasOn = PersonalKeychain::string(cloudSyncItem(owner)) == u"1"_s;
                            PersonalKeychain::set(historySyncItem(owner), wasOn ? u"1"_s : u"0"_s);
                        }
                        PersonalKeychain::set(cloudSyncItem(owner), u"1"_s);
                        PersonalKeychain::set(serverEnabledItem(owner), u"1"_s);
                        publishProjection();
                        refreshDictionarySync();
                        applyHistorySync(owner, true);
                        verifyBinding();
                        if (m_settings.syncHistory() && m_stores.history) {
                            m_stores.history->scheduleSync(true, false);
                        }
                        setMessage(cloudOnMessage());
                        // Set only after the last step, so an exception from a keychain write
                        // above also leaves the attempt pending. The next run then repeats the
                        // sequence from the key exchange on.
                        succeeded = true;
                    }
                }
            } catch (...) {
                waiting = true;
            }
        } else {
            // Without the Enable intent nothing is sent to the policy path; the answer of the key
            // exchange and the stored choice decide. Server on with no choice or "1" means on;
            // server on with "0" means off; server off means off whatever is stored. An `enabled`
            // that is absent or not a boolean counts as off.
            const PersonalKeychain::Lookup choice = PersonalKeychain::lookup(cloudSyncItem(owner));
            const QJsonValue enabled = keys.value(u"enabled"_s);
            const bool serverOn = enabled.isBool() && enabled.toBool();
            // An unreadable choice must not pass for a missing one: with the server on, that would
            // turn sync on against a stored "0".
            if (choice.unavailable()) {
                waiting = true;
            } else if (serverOn && !(choice.found() && choice.text == u"0"_s)) {
                refreshDictionarySync();
                applyHistorySync(owner, true);
                verifyBinding();
                if (m_settings.syncHistory() && m_stores.history) {
                    m_stores.history->scheduleSync(false, false);
                }
                setMessage(cloudOnMessage());
                succeeded = true;
            } else {
                bool off = true;
                // Only a stored "1" is rewritten. A missing choice stays missing, so a later run
                // that finds the server on can still turn sync on here. If the write fails, the
                // switch is not shown as off and the attempt waits.
                if (choice.found() && choice.text == u"1"_s) {
                    try {
                        PersonalKeychain::set(cloudSyncItem(owner), u"0"_s);
                    } catch (const std::exception&) {
                        off = false;
                        waiting = true;
                    }
                }
                if (off) {
                    refreshDictionarySync();
                    applyHistorySync(owner, false);
                    setMessage(cloudOffMessage());
                    succeeded = true;
                }
            }
        }
    }
    if (!self) {
        co_return;
    }
    if (waiting && stillCurrent()) {
        setMessage(waitingMessage());
    }
    // Tests the attempt but not the account, so the in-flight mark is released even when the
    // context went stale. If a newer attempt has taken over, its marks are left alone.
    if (m_managedRetry.isCurrent(*attempt)) {
        m_managedRetry.inFlight.reset();
        if (succeeded) {
            m_managedRetry.pending.reset();
        }
    }
}

// ---- Sync runs

QCoro::Task<void> AccountPersonalization::performSync(Context context, PersonalSyncSession session,
                                                      std::stop_token cancel) {
    // Runs one sync on the worker queue and applies its result here. The parameters are taken by
    // value because the coroutine needs them after the caller's own copies may be gone.
    QPointer<AccountPersonalization> self(this);
    // Must be read before the run, as m_saved is replaced by its result. With {a} before and {a,
    // b} after, the difference {b} is what this run set aside, and older entries do not raise the
    // note again.
    const QSet<QString> setAsideBefore = setAsideOf(m_saved, session.deviceID);
    std::optional<PersonalSyncState> state;
    std::exception_ptr error;
    try {
        OnQueue<PersonalSyncState> step{*m_syncWorker, [session, cancel] {
                                            return PersonalSync::run(session, cancel);
                                        }};
        state = co_await step;
    } catch (...) {
        // Kept rather than handled at once, since whether the object still exists and the run is
        // still current has to be settled first.
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    // A stopped run, or one for an account no longer open, changes neither m_saved nor the
    // message, whether it succeeded or failed.
    const bool current = isCurrent(context) && !cancel.stop_requested();
    if (state) {
        const bool active = current && PersonalSync::sessionIsActive(session, cancel);
        if (active) {
            // Changes of this device set aside by this run never reach the other devices: "Synced" alone
            // would hide that.
            const bool setAside = !setAsideOf(*state, session.deviceID).subtract(setAsideBefore).isEmpty();
            // A run that brought and sent nothing leaves the records and the policy as the stores have them:
            // no projection again. A reload still in flight is dropped all the same, as a republish would.
            const bool sameProjection = state->records == m_saved.records && state->policy == m_saved.policy;
            // The note goes with the policy this run hands to the stores; the published one is the state
            // before it until the projection below has been applied (a first run brings the policy itself).
            const bool anyOn = anyCategoryOn(state->policy);
            // The comparisons above read both the old and the new state, so the move has to come
            // after them.
            m_saved = std::move(*state);
            if (sameProjection) {
                m_reloadTicket = QUuid::createUuid();
            } else {
                publishProjection();
            }
            if (m_stores.history) {
                m_stores.history->publishStatistics();
            }
            // With every category off, that note wins even when changes were set aside.
            setMessage(!anyOn ? syncOffMessage() : setAside ? syncedWithoutSomeMessage() : syncedMessage());
        }
    } else if (current) {
        // Three kinds of failure: a deferred one only marks the lifecycle as pending and shows no
        // message, a 401 signs the user out, and anything else goes back to the stored state and
        // reports sync as paused.
        bool deferred = false;
        try {
            std::rethrow_exception(error);
        } catch (const PersonalStorageLifecycle::Deferred&) {
            deferred = true;
        } catch (...) {
        }
        if (deferred) {
            m_lifecycle.pending = true;
        } else if (isUnauthorized(error)) {
            Backend::signOutAfterRefusal();
        } else {
            reloadFromStorage();
            setMessage(syncPausedMessage());
        }
    }
    // Reached after success, failure and a stale run alike; finishSync decides whether the busy
    // state still belongs to this run. The steps above may have destroyed the object, hence the
    // second test.
    if (self) {
        finishSync(context);
    }
}

// Clears busy for the run that set it, then either goes through verifyBinding again, when
// m_needsSync was raised meanwhile, or runs the waiting completions. Generation and epoch must
// both match, or a late run would clear the busy state of its successor.
void AccountPersonalization::finishSync(const Context& context) {
    if (m_generation != context.generation || !m_lifecycle.active || m_lifecycle.epoch != context.epoch) {
        return; // a switch or upgrade has reset busy already
    }
    setBusy(false);
    if (m_needsSync) {
        // Cleared before the call, so that a request raised during verifyBinding is not wiped out.
        m_needsSync = false;
        verifyBinding();
    } else {
        runSyncCompletions();
    }
}

// ---- Switches

void AccountPersonalization::setHistorySync(bool enabled) {
    VELMORA_ASSERT_MAIN_THREAD();
    const std::optional<Context> context = currentContext();
    if (!context) {
        setMessage(signInFirstMessage());
        return;
    }
    if (enabled && !m_dictionarySync) {
        return; // history sync rides on cloud sync
    }
    // A keychain that refuses the write does not block the switch: the setting below changes all
    // the same.
    try {
        PersonalKeychain::set(historySyncItem(context->owner), enabled ? u"1"_s : u"0"_s);
    } catch (const std::exception&) {
    }
    m_settings.setSyncHistory(enabled);
    if (enabled && m_stores.history) {
        m_stores.history->scheduleSync(true, false);
    }
}

// Switching on only records an Enable attempt and runs it, so one that fails offline stays
// pending. Switching off works from the inside out: first this device, then the backend policy,
// then the repository and the projection.
QCoro::Task<void> AccountPersonalization::setCloudSync(bool enabled) {
    VELMORA_ASSERT_MAIN_THREAD();
    // Each switch or clearing stamps a new id. An earlier action that finds another id after a
    // co_await gives up, so the latest one wins.
    m_cloudAction = QUuid::createUuid();
    const QUuid ticket = m_cloudAction;
    QPointer<AccountPersonalization> self(this);
    // A switch while the account still opens waits for it, rather than being lost.
    auto settle = settledContext();
    const std::optional<Context> context = co_await std::move(settle);
    if (!self || m_cloudAction != ticket) {
        co_return; // a newer switch or clearing took over meanwhile
    }
    if (!context) {
        setMessage(notOpenMessage(m_message));
        co_return;
    }
    if (enabled) {
        // The new id makes a retry already under way stale at its next stillCurrent test.
        // Resetting inFlight as well lets begin accept this attempt without waiting for the old
        // run to end.
        m_managedRetry.pending =
            Attempt{context->owner, PersonalManagedSyncRetry::Intent::Enable, QUuid::createUuid()};
        m_managedRetry.inFlight.reset();
        auto retry = runManagedRetry();
        co_await std::move(retry);
        co_return;
    }
    const QString owner = context->owner;
    // Drops a pending Enable too; otherwise a later retry could turn sync on again after the user
    // switched it off.
    m_managedRetry = {};
    m_settings.setSyncHistory(false);
    if (m_task) {
        m_task->request_stop(); // the run ends by itself as a stale one
    }
    // Stored before the request is sent, so the device is off even when the backend cannot be
    // reached. If this write fails, the backend is not asked at all.
    try {
        PersonalKeychain::set(cloudSyncItem(owner), u"0"_s);
    } catch (const std::exception&) {
        setMessage(cloudNotUpdatedMessage());
        co_return;
    }
    refreshDictionarySync();
    QJsonObject answer;
    try {
        auto request = Backend::request(policyPath, post, QJsonObject{{u"enabled"_s, false}}, context->token);
        answer = co_await std::move(request);
    } catch (...) {
        if (self) {
            setMessage(cloudNotUpdatedMessage()); // off on this device all the same
        }
        co_return;
    }
    const auto stillOurs = [&] {
        return self && isCurrent(*context) && m_cloudAction == ticket;
    };
    if (!stillOurs()) {
        co_return;
    }
    try {
        applyEpoch(answer, owner, false);
        // The counterpart of the change made when enabling: the supported categories end up off
        // whatever the answer says, and the cursor is dropped.
        auto change = changeRepository(owner, [answer](PersonalSyncState& state) {
            PersonalSync::policyChanged(answer, state);
            setAllCategories(state, false);
            state.cursor.reset();
        });
        PersonalSyncState state = co_await std::move(change);
        // The account may have changed while the queue worked; its keychain items and m_saved are
        // then left alone.
        if (!stillOurs()) {
            co_return;
        }
        m_saved = std::move(state);
        PersonalKeychain::set(cloudSyncItem(owner), u"0"_s);
        PersonalKeychain::set(serverEnabledItem(owner), u"0"_s);
        refreshDictionarySync();
        applyHistorySync(owner, m_dictionarySync);
        publishProjection();
        setMessage(cloudOffMessage());
    } catch (...) {
        if (self) {
            setMessage(cloudNotUpdatedMessage());
        }
    }
}

// Deletes the account's cloud data with sync switched off first, so that this device does not go
// on syncing around the deletion. Afterwards the local repository is changed through
// localOperations and the history is queued anew. The local data is not deleted here.
QCoro::Task<void> AccountPersonalization::clearCloudData() {
    VELMORA_ASSERT_MAIN_THREAD();
    m_cloudAction = QUuid::createUuid();
    const QUuid ticket = m_cloudAction;
    QPointer<AccountPersonalization> self(this);
    auto settle = settledContext();
    const std::optional<Context> context = co_await std::move(settle);
    if (!self || m_cloudAction != ticket || !context) {
        co_return;
    }
    const QString owner = context->owner;
    m_managedRetry = {};
    m_settings.setSyncHistory(false);
    // The running sync is cancelled and busy cleared at once, without waiting for the worker to
    // come back; finishSync is not relied on for it.
    cancelTask();
    setBusy(false);
    try {
        PersonalKeychain::set(cloudSyncItem(owner), u"0"_s);
    } catch (const std::exception&) {
        setMessage(notClearedMessage());
        co_return;
    }
    refreshDictionarySync();
    QJsonObject answer;
    try {
        auto request = Backend::request(dataPath, deleteMethod, std::nullopt, context->token);
        answer = co_await std::move(request);
    } catch (...) {
        if (self) {
            setMessage(notClearedMessage());
        }
        co_return;
    }
    const auto stillOurs = [&] {
        return self && isCurrent(*context) && m_cloudAction == ticket;
    };
    // The backend has answered the deletion by now; a newer action or another account only stops
    // the local steps that follow.
    if (!stillOurs()) {
        co_return;
    }
    try {
        applyEpoch(answer, owner, false);
        // Written before the repository change, so a failure there still leaves sync stored as
        // off.
        PersonalKeychain::set(cloudSyncItem(owner), u"0"_s);
        PersonalKeychain::set(serverEnabledItem(owner), u"0"_s);
        refreshDictionarySync();
        auto change = changeRepository(owner, &PersonalSync::localOperations);
        PersonalSyncState state = co_await std::move(change);
        if (!stillOurs()) {
            co_return;
        }
        m_saved = std::move(state);
        // Without an open history database there is nothing to requeue. requeueAll suspends once
        // more, so ownership is tested again before anything is published.
        if (m_stores.history && m_stores.history->database()) {
            auto requeue = m_stores.history->requeueAll();
            co_await std::move(requeue);
            if (!stillOurs()) {
                co_return;
            }
        }
        publishProjection();
        setMessage(clearedMessage());
    } catch (...) {
        if (self) {
            setMessage(notClearedMessage());
        }
    }
}

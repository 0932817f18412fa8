/*
 * Keeps the open account's personal state in memory, passes it on to the app's stores and decides
 * when to bind or sync. Storage reads and projection builds run on m_io and report back to the
 * main thread, where random ids taken beforehand (generation, publication, reload ticket) show
 * whether a result still counts. A reload puts its state into m_saved; publishProjection builds
 * from that, and applyProjection distributes the outcome. A repeating check leads to
 * verifyBinding, which starts a binding, starts a sync or just runs the waiting completions.
 */
#include "sync/AccountPersonalization.h"

#include "backend/AccountBinding.h"
#include "backend/Backend.h"
#include "base/Clock.h"
#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "core/InterfaceLanguage.h"
#include "history/HistoryStore.h"
#include "learning/ContextualCorrectionStore.h"
#include "learning/DictionaryStore.h"
#include "learning/DomainProfileStore.h"
#include "learning/StyleLearner.h"
#include "net/SignalWait.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalLegacyTyping.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalStorageLease.h"
#include "personal/PersonalSync.h"
#include "platform/Defaults.h"
#include "sync/AccountPersonalizationSteps.h"
#include "sync/AccountProjection.h"
#include "sync/PersonalSyncSession.h"

#include <QCoroTask>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <limits>

using namespace Qt::Literals::StringLiterals;
using namespace AccountSteps;

// ---- Shared steps

namespace AccountSteps {

// Has three outcomes that callers must keep apart: known with a token, known without one (signed
// out), and not known because the keychain gave no answer. Taking the last for signed out would
// close an account over a passing failure.
Session readSession() {
    if (AuthKeychain::sessionInMemory()) {
        std::optional<QString> token = AuthKeychain::string(u"session"_s);
        // Members of a braced list are evaluated from left to right, so the token is tested before
        // it is moved from.
        return {token || !AuthKeychain::sessionUnavailable(), std::move(token)};
    }
    const Keychain::Query item = AuthKeychain::query(u"session"_s);
    const Keychain::ReadResult stored = Keychain::current().read(item.service, item.account);
    if (stored.status == Keychain::Status::NotFound) {
        return {true, std::nullopt};
    }
    if (stored.status == Keychain::Status::Success) {
        return {true, QString::fromUtf8(stored.data)};
    }
    return {false, std::nullopt};
}

// A token alone is not enough for an account key: as long as no account id is stored, the result
// is still local.
QString accountKey(const std::optional<QString>& token) {
    if (!token) {
        return local;
    }
    return Defaults::standard().textValue(u"personalAccountID"_s).value_or(local);
}

std::optional<qint64> integerOf(const QJsonValue& value) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    // Two sentinels tell "not a whole number in range" from a value that equals one of them.
    constexpr qint64 low = std::numeric_limits<qint64>::min();
    constexpr qint64 high = std::numeric_limits<qint64>::max();
    const qint64 first = value.toInteger(low);
    if (first != low) {
        return first;
    }
    // Trace: 7 is returned at the first test. 1.5 yields low and then high, so there is no value.
    // The smallest qint64 yields low both times, which only a real value can do, and is returned.
    return value.toInteger(high) == low ? std::optional(low) : std::nullopt;
}

QString openFailedMessage() {
    return InterfaceLanguage::localized(u"Personal data could not be opened. Existing data was preserved."_s,
                                        u"个性数据无法打开，原数据已保留。"_s);
}
QString upgradeMessage() {
    return InterfaceLanguage::localized(u"Completing the account upgrade. Saved learning is preserved."_s,
                                        u"正在完成账号升级，原有学习已保留。"_s);
}
QString signInFirstMessage() {
    return InterfaceLanguage::localized(u"Sign in first."_s, u"请先登录。"_s);
}
QString cloudOnMessage() {
    return InterfaceLanguage::localized(u"Cloud sync is on"_s, u"云同步已开启"_s);
}
QString cloudOffMessage() {
    return InterfaceLanguage::localized(u"Cloud sync is off"_s, u"云同步已关闭"_s);
}
QString waitingMessage() {
    return InterfaceLanguage::localized(
        u"Sync is waiting for a connection or an existing device. Saved data was preserved."_s,
        u"同步正在等待联网或已有设备上线，原数据已保留。"_s);
}
QString syncedMessage() {
    return InterfaceLanguage::localized(u"Synced"_s, u"已同步"_s);
}
QString syncedWithoutSomeMessage() {
    return InterfaceLanguage::localized(u"Synced, but some changes on this device could not be sent."_s,
                                        u"已同步，但本机的部分修改未能发送。"_s);
}
QString syncOffMessage() {
    return InterfaceLanguage::localized(u"Sync is off"_s, u"同步已关闭"_s);
}
QString syncPausedMessage() {
    return InterfaceLanguage::localized(u"Sync paused. Saved changes will retry when connected."_s,
                                        u"同步暂停，已保存的修改会在联网后重试。"_s);
}
QString cloudNotUpdatedMessage() {
    return InterfaceLanguage::localized(u"Cloud sync could not be updated. Existing data was preserved."_s,
                                        u"云同步未能更新，原数据已保留。"_s);
}
QString clearedMessage() {
    return InterfaceLanguage::localized(u"Cloud data cleared. Data on this device was kept."_s,
                                        u"云端数据已清除，本机数据已保留。"_s);
}
QString notClearedMessage() {
    return InterfaceLanguage::localized(u"Cloud data could not be cleared. Try again."_s,
                                        u"云端数据未能清除，请重试。"_s);
}

} // namespace AccountSteps

// ---- Creation

namespace {
// Lets finishSharedWork see whether the object exists without creating it, as shared() would.
AccountPersonalization* sharedInstance = nullptr; // main thread only
} // namespace

AccountPersonalization& AccountPersonalization::shared() {
    VELMORA_ASSERT_MAIN_THREAD();
    // The object is never deleted, so its destructor doesn't drain the queues at exit;
    // finishSharedWork has to be called for that.
    static AccountPersonalization* instance = new AccountPersonalization( // lives for the whole process
        AppState::shared(),
        Stores{&ContextualCorrectionStore::shared(), &DictionaryStore::shared(),
               &DomainProfileStore::shared(), &HistoryStore::shared(), &StyleLearner::shared()});
    sharedInstance = instance;
    return *instance;
}

void AccountPersonalization::finishSharedWork() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (sharedInstance) {
        sharedInstance->finishWork();
    }
}

// Cancelling comes first, so that a running sync has been asked to stop before its queue is
// drained.
void AccountPersonalization::finishWork() {
    cancelTask();
    m_syncWorker->drain();
    m_io->drain();
}

AccountPersonalization::AccountPersonalization(AppState& settings, Stores stores, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_stores(stores)
    , m_publication(QUuid::createUuid())
    , m_reloadTicket(QUuid::createUuid())
    , m_generation(QUuid::createUuid())
    , m_cloudAction(QUuid::createUuid())
    , m_io(std::make_unique<SerialQueue>(u"velmora.account-projection"_s))
    , m_syncWorker(std::make_unique<SerialQueue>(u"velmora.personal-sync"_s, SerialQueue::AtQuit::GiveUp)) {
    VELMORA_ASSERT_MAIN_THREAD();
    NotificationCenter::instance().observe(Notifications::personalAccountChanged, this,
                                           [this](const QVariantMap&) { accountChanged(); });
    NotificationCenter::instance().observe(Notifications::personalSyncChanged, this,
                                           [this](const QVariantMap&) { reloadFromStorage(); });
    // Even a zero delay runs only from the event loop, so the first account check finds a fully
    // constructed object.
    QTimer::singleShot(0, this, [this] { accountChanged(); });
    scheduleCheck();
}

// Work still queued runs on copies and reports to this object, which Qt then no longer delivers to.
AccountPersonalization::~AccountPersonalization() {
    finishWork();
}

void AccountPersonalization::scheduleCheck() {
    Clock::current().schedule(checkIntervalMs, this, [this] {
        // The timer fires once per call, so it is set again first. However the check below ends,
        // the next one is already scheduled.
        scheduleCheck();
        periodicCheck();
    });
}

void AccountPersonalization::periodicCheck() {
    VELMORA_ASSERT_MAIN_THREAD();
    // A session the keyring could not give at start is asked for again: a keyring that started late, did not
    // answer for a while or was unlocked since opens the account once it answers.
    AuthKeychain::readAgainIfUnavailable();
    // Tried again only while nothing is under way, so a tick doesn't start a second account change
    // on top of a running one.
    if (m_accountUndecided && !isSettling()) {
        accountChanged(); // a keychain that did not answer before may now
    }
    // A pending managed retry takes the place of the binding check on this tick.
    if (!m_managedRetry.pending) {
        verifyBinding();
    } else {
        runManagedRetry();
    }
}

// ---- Published members

void AccountPersonalization::setOwner(const QString& owner) {
    // As in the setters below, the value is stored before the signal, so a slot already reads the
    // new one. Setting an equal value emits nothing, which also stops a slot that sets it again
    // from looping.
    if (m_owner != owner) {
        m_owner = owner;
        Q_EMIT ownerChanged();
    }
}

void AccountPersonalization::setProjectionReady(bool ready) {
    if (m_projectionReady != ready) {
        m_projectionReady = ready;
        Q_EMIT projectionReadyChanged();
    }
}

void AccountPersonalization::setMessage(const QString& message) {
    if (m_message != message) {
        m_message = message;
        Q_EMIT messageChanged();
    }
}

void AccountPersonalization::setBusy(bool busy) {
    if (m_busy != busy) {
        m_busy = busy;
        Q_EMIT busyChanged();
    }
}

void AccountPersonalization::setDictionarySync(bool on) {
    if (m_dictionarySync != on) {
        m_dictionarySync = on;
        Q_EMIT dictionarySyncChanged();
    }
}

// recordsChanged carries the answer of a comparison already made on the queue. Without it the
// lists are compared here, on the main thread, which takes longer the more records there are.
void AccountPersonalization::setPublished(QList<PersonalRecord> records, QMap<QString, bool> policy,
                                          int conflicts, std::optional<bool> recordsChanged) {
    if (recordsChanged ? *recordsChanged : m_records != records) {
        // The list replaced may hold the last reference to every record: it goes on the queue.
        m_io->async([released = std::exchange(m_records, std::move(records))] {});
        // The parameter of the same name hides the signal, so this-> is needed to reach it.
        Q_EMIT this->recordsChanged();
    }
    if (m_policy != policy) {
        m_policy = std::move(policy);
        Q_EMIT policyChanged();
    }
    if (m_conflicts != conflicts) {
        m_conflicts = conflicts;
        Q_EMIT conflictsChanged();
    }
}

void AccountPersonalization::setWordBatchInFlight(bool inFlight) {
    m_wordBatchGeneration = inFlight ? std::optional(m_generation) : std::nullopt;
}

// ---- Binding

void AccountPersonalization::startBinding(const QString& token) {
    std::shared_ptr<Backend::PersonalBinding> binding = Backend::startPersonalBinding(token);
    // If the running binding is handed back again, it is already connected. Connecting once more
    // would emit settlingChanged several times when it finishes.
    if (binding != m_binding) {
        // A bound session is announced (and its opening started) before the binding ends.
        connect(binding.get(), &Backend::PersonalBinding::finished, this,
                [this] { Q_EMIT settlingChanged(); });
        m_binding = binding;
    }
    // The pointer can be moved away because m_binding holds its own reference, which isSettling
    // needs.
    Backend::awaitPersonalBinding(std::move(binding));
}

// A binding stays in m_binding after it has ended, so the pointer alone says nothing and
// isFinished must be asked as well.
bool AccountPersonalization::isSettling() const {
    return m_accountChangeQueued || m_openingAccount || (m_binding && !m_binding->isFinished());
}

// Returns the context once the account is open, waiting for a change under way if need be. The
// result is empty when nothing is on its way, nobody is signed in or the time runs out, so callers
// must handle having no context.
QCoro::Task<std::optional<AccountPersonalization::Context>> AccountPersonalization::settledContext() {
    VELMORA_ASSERT_MAIN_THREAD();
    QPointer<AccountPersonalization> self(this);
    // The deadline is fixed once, on a clock that ignores changes of the system time. Each signal
    // wakes the loop for only what is left: after a third of the time has gone, the next wait
    // lasts at most two thirds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settleWaitMs);
    while (true) {
        if (std::optional<Context> context = currentContext()) {
            co_return context;
        }
        if (!isSettling() || !readSession().token) {
            co_return std::nullopt; // nothing more is on its way, or nobody is signed in
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            co_return std::nullopt;
        }
        // Built outside the co_await: g++ 12 mishandles temporaries inside a co_await operand.
        auto changed = signalWithin(this, &AccountPersonalization::settlingChanged, left);
        co_await changed;
        // The object may have been destroyed during the wait, so no member may be touched before
        // this test.
        if (!self) {
            co_return std::nullopt; // the wait also ends when this object goes
        }
    }
}

// Checks the session against the stored binding token and then syncs if that is on and possible. A
// completion is queued first and runs on whichever way the call ends: at once where no sync
// starts, otherwise it stays queued for the sync run. It therefore reports that the check is over,
// not that a sync succeeded.
void AccountPersonalization::verifyBinding(std::function<void()> completion) {
    VELMORA_ASSERT_MAIN_THREAD();
    // Noted before the move below, after which the function object's content is unspecified.
    const bool hasCompletion = bool(completion);
    if (completion) {
        m_syncCompletions.append(std::move(completion));
    }
    const Session session = readSession();
    if (!session.known) {
        // Nothing can be checked while the keychain cannot answer; nothing is bound or synced meanwhile.
        runSyncCompletions();
        return;
    }
    if (session.token) {
        const std::optional<QString> deviceId = PersonalStorage::keychainDeviceID();
        const PersonalKeychain::Lookup stored = PersonalKeychain::lookup(bindingTokenItem);
        // An unavailable item is not a missing one. A missing token leads to a new binding below;
        // if the keychain merely gives no answer, the check ends here and leaves the binding as it
        // is.
        if (!deviceId || stored.unavailable()) {
            runSyncCompletions();
            return;
        }
        // The expected value is made from both the session token and the device id, so a change of
        // either one calls for a new binding.
        if (!stored.found() || stored.text != Backend::bindingTokenValue(*session.token, *deviceId)) {
            startBinding(*session.token);
            runSyncCompletions();
            return;
        }
    }
    if (m_dictionarySync) {
        if (const std::optional<Context> context = currentContext()) {
            std::optional<PersonalSyncSession> syncSession;
            try {
                syncSession = PersonalSync::loadSession();
            } catch (const std::exception&) {
                // Unreadable: no run until the keychain answers.
            }
            // The stored sync session must belong to this owner and this token. One left from
            // another sign-in must not be used for the present account.
            if (syncSession && syncSession->owner == m_owner && syncSession->token == context->token) {
                // A caller with a completion joins the run in progress, and its completion waits
                // in the list. One without asks for another run through m_needsSync, since its
                // change may have come too late for this one.
                if (m_busy) {
                    if (!hasCompletion) {
                        m_needsSync = true;
                    }
                    return;
                }
                // Marked busy before the run starts, so a call of verifyBinding from within it
                // takes the branch above. The new task gives the run its own stop token, which
                // cancelling an earlier run doesn't affect.
                setBusy(true);
                m_needsSync = false;
                m_task.emplace();
                performSync(*context, *syncSession, m_task->get_token());
                return;
            }
        }
    }
    if (m_loaded && m_owner != local && PersonalStorage::knownActiveOwner() == local) {
        // The store lost the account this object still shows as open.
        Backend::signOutLocally();
    }
    runSyncCompletions();
}

// Takes a snapshot for work that spans a wait. Generation and epoch go along so that isCurrent can
// later tell the same sign-in from a later one with equal owner and token.
std::optional<AccountPersonalization::Context> AccountPersonalization::currentContext() const {
    if (!m_loaded || m_owner == local) {
        return std::nullopt;
    }
    const Session session = readSession();
    if (!session.token) {
        return std::nullopt;
    }
    return Context{m_owner, *session.token, m_generation, m_lifecycle.epoch};
}

// To be asked again after a wait, before acting on a context. The members are compared first, so
// an outdated context is often refused without a keychain read; a session without a token never
// equals the context's.
bool AccountPersonalization::isCurrent(const Context& context) const {
    if (!m_lifecycle.active || m_lifecycle.epoch != context.epoch || m_owner != context.owner) {
        return false;
    }
    const Session session = readSession();
    return session.token == context.token && m_generation == context.generation;
}

void AccountPersonalization::runSyncCompletions() {
    // The list is emptied before the first call. A completion that calls verifyBinding may add
    // another one, and that must not change the list being walked through.
    const QList<std::function<void()>> completions = std::exchange(m_syncCompletions, {});
    for (const auto& completion : completions) {
        completion();
    }
}

QString AccountPersonalization::syncKey() const {
    return PersonalKeychain::string(syncKeyItem(m_owner)).value_or(QString());
}

void AccountPersonalization::refreshDictionarySync() {
    VELMORA_ASSERT_MAIN_THREAD();
    bool on = false;
    if (m_owner != local) {
        const PersonalKeychain::Lookup choice = PersonalKeychain::lookup(cloudSyncItem(m_owner));
        // A choice never made counts as yes and a stored "0" as no; if the keychain doesn't
        // answer, the switch shows off. Even a yes needs the account's sync flag to be known and
        // true.
        const bool chosen = choice.missing() || (choice.found() && choice.text != u"0"_s);
        on = chosen && syncFlag(m_owner) == std::optional(true);
    }
    setDictionarySync(on);
}

// Guards edits made by the user. The session must be the one the account was opened with and
// storage must name the same owner, otherwise an edit could be recorded for the wrong account.
bool AccountPersonalization::isReadyForChanges() const {
    // m_applying holds off edits while applyProjection writes to the stores, so synced data isn't
    // recorded again as a change of the user's. An empty batch mark never equals the generation
    // and so doesn't block.
    if (!m_loaded || !m_projectionReady || m_applying || m_wordBatchGeneration == m_generation) {
        return false;
    }
    const Session session = readSession();
    if (!session.known || session.token != m_activeToken) {
        return false;
    }
    return PersonalStorage::knownActiveOwner() == m_owner;
}

// ---- Projection

void AccountPersonalization::setSettingsProfileApply(SettingsApply apply) {
    m_settingsApply = std::move(apply);
}

// Builds the view of m_saved on the queue and applies it on the main thread. Renewing the reload
// ticket makes finishReload drop a reload still under way, whose state could replace the one
// published here; renewing the publication does the same to earlier projections.
void AccountPersonalization::publishProjection() {
    VELMORA_ASSERT_MAIN_THREAD();
    m_reloadTicket = QUuid::createUuid();
    const QString owner = m_owner;
    const QUuid generation = m_generation;
    m_publication = QUuid::createUuid();
    const QUuid publication = m_publication;
    m_io->async([this, state = m_saved, publication, generation, owner] {
        AccountProjection built = AccountProjection::build(state);
        // The records are compared here, off the main thread; unchanged ones go over as the list handed
        // over before, which the main thread recognises without comparing.
        QList<PersonalRecord> previous = m_builtLive;
        // The comparison is with the last list built, which is not necessarily the last one shown:
        // applyProjection may have dropped that one. It therefore receives the previous list as
        // well.
        const bool changed = built.live != previous;
        if (changed) {
            m_builtLive = built.live;
        } else {
            built.live = previous;
        }
        auto projection = std::make_shared<const AccountProjection>(std::move(built));
        runOn(this, [this, publication, generation, owner, projection, previous, changed]() mutable {
            applyProjection(publication, generation, owner, projection, previous, changed);
            // What the main thread no longer needs is let go of on the queue: it may be the last reference
            // to every record of the account.
            m_io->async([released = std::move(projection), before = std::move(previous)] {});
        });
    });
}

void AccountPersonalization::applyProjection(const QUuid& publication, const QUuid& generation,
                                             const QString& owner,
                                             const std::shared_ptr<const AccountProjection>& projection,
                                             const QList<PersonalRecord>& previous, bool recordsChanged) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (m_publication != publication || m_generation != generation || m_owner != owner) {
        return; // a newer projection or another account has taken over
    }
    if (ContextualCorrectionStore* corrections = m_stores.corrections) {
        // The job holds its own reference to the projection, so the data it reads lives until it
        // has run.
        m_io->async([corrections, owner, projection] {
            corrections->configure(owner, projection->deletionStamp, projection->blocked,
                                   projection->protectedTexts);
        });
    }
    // QList shares its buffer between copies, so the same address and size mean that the queue
    // compared with the very list shown now. Suppose A is shown, B is built but dropped, then B is
    // built again: the queue reports no change, yet m_records is still A. The addresses differ,
    // and setPublished compares for itself.
    const bool comparedOnQueue =
        m_records.size() == previous.size() && m_records.constData() == previous.constData();
    setPublished(projection->live, projection->policy, projection->conflicts,
                 comparedOnQueue ? std::optional(recordsChanged) : std::nullopt);
    m_applying = true;
    if (DictionaryStore* dictionary = m_stores.dictionary) {
        // While an account is opening, m_owner doesn't name it yet, so the dictionary is given the
        // account being opened instead.
        const std::optional<QString> shown = m_loaded ? std::optional(m_owner) : m_openingAccount;
        QPointer<AccountPersonalization> self(this);
        dictionary->applySynced(projection->words, m_loaded, shown, [self, publication, generation, owner] {
            // The dictionary may call back after this object has gone, hence the guarded pointer.
            if (self) {
                self->dictionaryProjected(publication, generation, owner);
            }
        });
    } else {
        dictionaryProjected(publication, generation, owner);
    }
    // Settings follow only an owner whose data is open. The empty projection of a switch names "local"
    // only while the account opens: applying it would write the signed-out profile over the settings
    // (history retention among them) until the account's own profile comes back.
    if (m_settingsApply && m_loaded) {
        m_settingsApply(projection->settings, owner);
    }
    if (DomainProfileStore* domainProfile = m_stores.domainProfile) {
        domainProfile->applySynced(projection->settings, owner);
    }
    if (StyleLearner* styleLearner = m_stores.styleLearner) {
        styleLearner->applySynced(projection->expressions);
        styleLearner->reloadLearningHistory();
    }
    if (HistoryStore* history = m_stores.history) {
        history->mergeSyncedStatistics(projection->all);
    }
    // Cleared before the signal, so a listener that makes an edit isn't refused because of
    // m_applying.
    m_applying = false;
    Q_EMIT projectionApplied();
}

void AccountPersonalization::dictionaryProjected(const QUuid& publication, const QUuid& generation,
                                                 const QString& owner) {
    // The same three ids are tested again, since the dictionary may finish after another
    // projection has started. Readiness then follows m_loaded: the empty projection of an account
    // still opening doesn't allow edits.
    if (m_publication == publication && m_generation == generation && m_owner == owner) {
        setProjectionReady(m_loaded);
    }
}

// Holds either the state or the exception of a reload. finishReload looks at the error first and
// dereferences the state only when there is none.
struct AccountPersonalization::ReloadResult {
    std::optional<PersonalSyncState> state;
    std::exception_ptr error;
};

// Reads the owner's state on the queue by means of a repository change without an edit of its own.
// Each call takes a new ticket, so of several overlapping reloads only the last one counts.
void AccountPersonalization::reloadFromStorage() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_loaded) {
        return;
    }
    const QString owner = m_owner;
    m_reloadTicket = QUuid::createUuid();
    const QUuid ticket = m_reloadTicket;
    const QUuid generation = m_generation;
    m_io->async([this, owner, ticket, generation] {
        auto result = std::make_shared<ReloadResult>();
        try {
            // Claimed only for the owner named in the keychain, and before the repository is read,
            // so that this same reload can take in what the claim brings.
            if (PersonalKeychain::string(typingClaimItem) == owner) {
                PersonalLegacyTyping::claimIfRequested(Defaults::standard());
            }
            result->state =
                PersonalSync::withRepository(owner, [&] { return PersonalSync::mutateRepository(owner); });
        } catch (...) {
            // The exception is carried to the main thread with its type intact, because
            // finishReload treats a deferral differently from other failures.
            result->error = std::current_exception();
        }
        runOn(this,
              [this, ticket, generation, owner, result] { finishReload(ticket, generation, owner, result); });
    });
}

void AccountPersonalization::finishReload(const QUuid& ticket, const QUuid& generation, const QString& owner,
                                          const std::shared_ptr<ReloadResult>& result) {
    if (m_reloadTicket != ticket || m_generation != generation || m_owner != owner) {
        return;
    }
    if (result->error) {
        // Rethrown only to sort it by type; both handlers end within this function.
        try {
            std::rethrow_exception(result->error);
        } catch (const PersonalStorageLifecycle::Deferred&) {
            // A deferral is no error to the user: it shows no message and keeps the current state,
            // and is only noted as pending.
            m_lifecycle.pending = true;
            return;
        } catch (...) {
        }
        setMessage(openFailedMessage());
        // If the projection is ready, the stores already have m_saved and the message is enough.
        // Otherwise publishing it again is what makes edits possible.
        if (!m_projectionReady) {
            publishProjection(); // the stores still get the last good state
        }
        return;
    }
    m_saved = std::move(*result->state);
    publishProjection();
}

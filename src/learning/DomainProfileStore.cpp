#include "learning/DomainProfileStore.h"

#include "backend/AccountServices.h"
#include "backend/Backend.h"
#include "backend/BackendEvents.h"
#include "base/Clock.h"
#include "base/Json.h"
#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "core/AuthKeychain.h"
#include "learning/DictionaryStore.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalRecord.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QJsonDocument>
#include <QUuid>

using namespace Qt::Literals::StringLiterals;

namespace {

// `ended` runs last, once the answer or the failure has been taken care of.
QCoro::Task<void> sendPush(QJsonObject body, std::stop_token cancel,
                           std::function<void(QJsonObject)> finished,
                           std::function<void(std::exception_ptr)> failed, std::function<void()> ended) {
    try {
        QJsonObject response = co_await Backend::postProfile(std::move(body), std::move(cancel));
        finished(std::move(response));
    } catch (...) {
        failed(std::current_exception());
    }
    ended();
}

} // namespace

DomainProfileStore& DomainProfileStore::shared() {
    static DomainProfileStore* store = new DomainProfileStore; // lives for the whole process
    return *store;
}

DomainProfileStore::DomainProfileStore()
    : m_terms([] { return DictionaryStore::shared().manualTerms(); })
    , m_io(std::make_unique<SerialQueue>(u"velmora.domainprofile"_s)) {
    // A stored Boolean decides; no key, or anything else under it, means on.
    const std::optional<bool> stored = Defaults::standard().boolValue(enabledKey);
    m_enabled = stored.value_or(true);
    m_enabledFlag = m_enabled;
}

DomainProfileStore::~DomainProfileStore() {
    // A push still waiting for its answer is cancelled, and its end (which resumes on the queue and reaches
    // the members) runs before the queue stops: nothing of it is left suspended. Without the application
    // object no event reaches the queue any more, and nothing could end it.
    m_stopPushes.request_stop();
    if (QCoreApplication::instance()) {
        std::unique_lock lock(m_lock);
        m_pushesEnded.wait(lock, [this] { return m_pushesRunning == 0; });
    }
    m_io->drain();
}

void DomainProfileStore::setTermsSource(std::function<QStringList()> terms) {
    std::lock_guard lock(m_lock);
    m_terms = std::move(terms);
}

// ---- Loading, publishing, saving

std::optional<QString> DomainProfileStore::ensureLoaded(std::optional<QString>* damaged) {
    // The count first: an owner written after it was taken shows as a later count (see requestProfile).
    const quint64 revision = PersonalStorage::lastActiveOwnerWrite().count;
    const QString owner = PersonalStorage::activeOwner();
    {
        std::lock_guard lock(m_lock);
        if (m_loadedOwner == owner) {
            m_ownerRevision = std::max(m_ownerRevision, revision);
            return owner;
        }
    }
    std::optional<ProfileState> loaded;
    try {
        loaded = PersonalSealedFile::load<ProfileState>(fileName, owner).value_or(ProfileState{});
    } catch (const std::exception& error) {
        // Only a missing file is the empty state: a damaged one is kept and read again next time.
        SupportDiagnostics::log(u"domain_profile_unreadable"_s, SupportDiagnostics::errorFields(error));
        // A file that does not open with the owner's key or does not decode can only be replaced; a locked
        // keyring or a failed read says nothing about the file.
        if (damaged && (dynamic_cast<const PersonalCrypto::CipherError*>(&error) ||
                        dynamic_cast<const Json::DecodeError*>(&error))) {
            *damaged = owner;
        }
    }
    ProfileState copy;
    {
        std::lock_guard lock(m_lock);
        if (m_loadedOwner == owner) {
            m_ownerRevision = std::max(m_ownerRevision, revision);
            return owner; // another thread loaded it meanwhile
        }
        m_inFlight = false;
        ++m_generation;
        m_state = loaded.value_or(ProfileState{});
        m_loadedOwner = loaded ? std::optional<QString>(owner) : std::nullopt;
        m_ownerRevision = revision;
        copy = m_state;
    }
    publish(copy);
    return loaded ? std::optional<QString>(owner) : std::nullopt;
}

void DomainProfileStore::publish(const ProfileState& copy) {
    runOn(this, [this, copy] {
        if (m_view != copy) {
            m_view = copy;
            Q_EMIT viewChanged();
        }
    });
}

void DomainProfileStore::save(const ProfileState& copy, const std::optional<QString>& owner, quint64 change) {
    if (!owner) {
        return;
    }
    const auto write = [this, copy, owner, change] {
        try {
            PersonalSealedFile::save(copy, fileName, *owner);
        } catch (const std::exception&) {
            return; // the next change saves again
        }
        std::lock_guard lock(m_lock);
        m_savedChanges = std::max(m_savedChanges, change);
    };
    // On the queue the file is written before anything queued after this change can read it again.
    if (m_io->isCurrent()) {
        write();
    } else {
        m_io->async(write);
    }
}

// ---- Operations

void DomainProfileStore::record(const QString& raw, const QString& clean) {
    std::function<QStringList()> terms;
    {
        std::lock_guard lock(m_lock);
        if (!m_enabledFlag) {
            return;
        }
        terms = m_terms;
    }
    // The round calls this on the main thread right after delivery: the keychain and file work of loading,
    // and the push's checks, run on the queue. The terms are read here, where the dictionary lives.
    const qint64 now = Clock::current().nowMs();
    m_io->async([this, raw, clean, now, words = terms ? terms() : QStringList()] {
        const std::optional<QString> owner = ensureLoaded();
        if (!owner) {
            return; // the owner's file could not be read: nothing may be saved over it
        }
        ProfileState copy;
        quint64 change = 0;
        {
            std::lock_guard lock(m_lock);
            if (m_loadedOwner != owner) {
                return;
            }
            m_state.append(raw, clean);
            copy = m_state;
            change = ++m_changes;
        }
        publish(copy);
        save(copy, owner, change);
        pushIfDue(now, words);
    });
}

void DomainProfileStore::setEnabled(bool on) {
    {
        std::lock_guard lock(m_lock);
        if (m_enabledFlag == on) {
            return;
        }
    }
    Defaults::standard().set(enabledKey, on);
    {
        std::lock_guard lock(m_lock);
        m_enabledFlag = on;
        ++m_generation;
    }
    runOn(this, [this, on] {
        if (m_enabled != on) {
            m_enabled = on;
            Q_EMIT enabledChanged();
        }
    });
}

void DomainProfileStore::clear() {
    {
        std::lock_guard lock(m_lock);
        ++m_generation;
    }
    std::optional<QString> damaged;
    std::optional<QString> owner = ensureLoaded(&damaged);
    ProfileState copy;
    quint64 change = 0;
    {
        std::lock_guard lock(m_lock);
        if (!owner && damaged && !m_loadedOwner) {
            // The user asked to forget what was learned: a file that can never be read again is replaced by
            // the cleared state, and learning goes on from there.
            m_loadedOwner = damaged;
            m_inFlight = false;
            owner = damaged;
        }
        if (!owner || m_loadedOwner != owner) {
            return; // the owner's file could not be read: nothing may be saved over it
        }
        m_state = ProfileState{};
        m_state.stamp = ProfileTime::format(Clock::current().nowMs());
        copy = m_state;
        change = ++m_changes;
    }
    publish(copy);
    save(copy, owner, change);
    syncRecord();
}

void DomainProfileStore::reload() {
    // On the queue, behind the saves of changes made so far: read earlier, the file could still lack a
    // sentence just recorded, and the older content would replace it.
    m_io->async([this] {
        {
            std::lock_guard lock(m_lock);
            if (m_changes == m_savedChanges) {
                m_loadedOwner.reset();
            } else {
                // A change of another thread whose save has not run yet is newer than the file: reading the
                // file now would undo it, so the state in memory stays.
                m_inFlight = false;
                ++m_generation;
            }
        }
        const std::optional<QString> owner = ensureLoaded();
        if (!owner) {
            return;
        }
        ProfileState copy;
        quint64 change = 0;
        {
            std::lock_guard lock(m_lock);
            if (m_loadedOwner != owner) {
                return;
            }
            copy = m_state;
            change = m_changes;
        }
        publish(copy);
        save(copy, owner, change);
    });
}

std::optional<QJsonObject> DomainProfileStore::requestProfile() {
    // Only the active owner's profile goes out, and the keychain is not asked here: the loaded owner is still
    // the active one when no owner was written since it was read, or when the last write stored it.
    const PersonalStorage::ActiveOwnerWrite written = PersonalStorage::lastActiveOwnerWrite();
    std::optional<QJsonObject> value;
    bool current = false;
    {
        std::lock_guard lock(m_lock);
        if (!m_enabledFlag) {
            return std::nullopt;
        }
        current = m_loadedOwner && (written.count == m_ownerRevision || written.owner == m_loadedOwner);
        if (current) {
            value = ProfileResult::requestValue(m_state.profile);
        }
    }
    if (!current) {
        // Loading, and noticing that the active owner changed, reads the keychain and a file: never here.
        m_io->async([this] { ensureLoaded(); });
    }
    return value;
}

void DomainProfileStore::applySynced(const QList<PersonalRecord>& records, const QString& owner) {
    const QString entity = PersonalStorage::entityID(PersonalCategory::Settings, recordKey);
    std::optional<SyncedProfile> remote;
    for (const PersonalRecord& record : records) {
        if (record.entity != entity || record.deleted) {
            continue;
        }
        const PersonalValues values = record.values();
        if (values.contains(u"value"_s)) {
            if (const std::optional<QString> text = values.value(u"value"_s).stringValue()) {
                remote = SyncedProfile::parse(*text);
            }
        }
        break;
    }
    if (ensureLoaded() != owner) {
        return;
    }
    ProfileState copy;
    ProfileMergeOutcome outcome;
    quint64 change = 0;
    {
        std::lock_guard lock(m_lock);
        if (m_loadedOwner != owner) {
            return;
        }
        outcome = m_state.mergeSynced(remote);
        if (outcome == ProfileMergeOutcome::applied) {
            ++m_generation;
            copy = m_state;
            change = ++m_changes;
        }
    }
    if (outcome == ProfileMergeOutcome::applied) {
        publish(copy);
        save(copy, owner, change);
    } else if (outcome == ProfileMergeOutcome::pushLocal) {
        m_io->async([this] { syncRecord(); });
    }
}

void DomainProfileStore::syncRecord() {
    const std::optional<QString> owner = ensureLoaded();
    std::optional<SyncedProfile> value;
    bool enabled = false;
    {
        std::lock_guard lock(m_lock);
        if (m_state.profile) {
            value = SyncedProfile{m_state.profile, {}};
        } else if (m_state.stamp) {
            value = SyncedProfile::cleared(*m_state.stamp);
        }
        enabled = m_enabledFlag;
        if (m_loadedOwner != owner) {
            return;
        }
    }
    if (!value || !owner || (!enabled && value->profile)) {
        return;
    }
    // One queue writes records, so the last written text needs no lock of its own.
    m_io->async([this, text = value->json(), owner = *owner] { writeRecord(text, owner); });
}

void DomainProfileStore::writeRecord(const QString& text, const QString& owner) {
    VELMORA_ASSERT_ON_QUEUE(*m_io);
    if (!AuthKeychain::string(u"session"_s) || owner == u"local"_s ||
        owner != PersonalStorage::activeOwner()) {
        return;
    }
    const QString key = owner + u"|"_s + text;
    if (key == m_lastPushed) {
        return;
    }
    try {
        PersonalStorage::withLearningLock(owner, [&] {
            // The record decides the kind: a deleted one comes back through a reset of the next generation.
            const QString entity = PersonalStorage::entityID(PersonalCategory::Settings, recordKey);
            const QList<PersonalLearningRow> rows =
                PersonalStorage::readIndexRows(owner, {PersonalCategory::Settings}, true);
            qint64 generation = 0;
            bool deleted = false;
            for (const PersonalLearningRow& row : rows) {
                if (row.entity == entity) {
                    generation = row.generation;
                    deleted = row.deleted;
                    break;
                }
            }
            PersonalLocalOperation operation;
            operation.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
            operation.category = PersonalCategory::Settings;
            operation.entity = entity;
            operation.kind = deleted ? PersonalKinds::reset : PersonalKinds::set;
            operation.generation = deleted ? generation + 1 : generation;
            operation.clock = PersonalStorage::nextClock(0, owner);
            operation.deviceId = PersonalStorage::deviceID();
            operation.fields = {{u"type"_s, PersonalValue::string(u"profile"_s)},
                                {u"key"_s, PersonalValue::string(recordKey)},
                                {u"value"_s, PersonalValue::string(text)},
                                {u"platform"_s, PersonalValue::string(u"all"_s)}};
            PersonalInbox::append(operation, owner);
        });
    } catch (const std::exception& error) {
        SupportDiagnostics::log(u"domain_profile_record_failed"_s, SupportDiagnostics::errorFields(error));
        return; // not marked as written, so the next change tries again
    }
    m_lastPushed = key;
    runOn(this, [] {
        NotificationCenter::instance().post(Notifications::personalSyncChanged);
        Backend::AccountServices::verifyBinding();
    });
}

// ---- The push

void DomainProfileStore::pushIfDue(qint64 nowMs, const QStringList& terms) {
    {
        std::lock_guard lock(m_lock);
        if (!m_enabledFlag) {
            return;
        }
    }
    if (!AuthKeychain::string(u"session"_s) && !Backend::inviteToken()) {
        return;
    }
    const std::optional<QString> owner = ensureLoaded();
    QList<ProfileSentence> sentences;
    qint64 sent = 0;
    qint64 generation = 0;
    ProfileState copy;
    quint64 change = 0;
    {
        std::lock_guard lock(m_lock);
        if (m_loadedOwner != owner || !owner || m_inFlight || m_state.pending < minimumPending) {
            return;
        }
        // A clock that went back counts as too early.
        if (m_state.lastAttemptMs && nowMs - *m_state.lastAttemptMs < minimumIntervalMs) {
            return;
        }
        m_state.lastAttemptMs = nowMs;
        sentences = m_state.buffer;
        sent = m_state.pending;
        m_inFlight = true;
        ++m_pushesRunning;
        generation = m_generation;
        copy = m_state;
        change = ++m_changes;
    }
    publish(copy);
    save(copy, owner, change);
    const QJsonObject body = profileRequestBody(sentences, terms);
    m_io->async([this, body, generation, owner, sent] {
        if (m_stopPushes.stop_requested()) {
            endPush(); // the store is going: not sent at all
            return;
        }
        sendPush(
            body, m_stopPushes.get_token(),
            [this, generation, owner, sent](QJsonObject response) {
                finishPush(response, generation, owner, sent);
            },
            [this](std::exception_ptr error) { failPush(error); }, [this] { endPush(); });
    });
}

void DomainProfileStore::finishPush(const QJsonObject& response, qint64 generation,
                                    const std::optional<QString>& owner, qint64 sent) {
    const std::optional<ProfileResult> profile =
        ProfileResult::fromJson(QJsonDocument(response).toJson(QJsonDocument::Compact));
    ProfileState copy;
    std::optional<QString> loadedOwner;
    quint64 change = 0;
    {
        std::lock_guard lock(m_lock);
        m_inFlight = false;
        if (!profile || m_generation != generation || !m_enabledFlag || m_loadedOwner != owner) {
            return;
        }
        m_state.profile = profile;
        m_state.stamp = profile->updated;
        m_state.pending = std::max<qint64>(0, m_state.pending - sent);
        copy = m_state;
        loadedOwner = m_loadedOwner;
        change = ++m_changes;
    }
    publish(copy);
    save(copy, loadedOwner, change);
    syncRecord();
}

bool DomainProfileStore::pushing() const {
    std::lock_guard lock(m_lock);
    return m_inFlight;
}

void DomainProfileStore::failPush(const std::exception_ptr& error) {
    // A push that the store's end cancelled is no failure to report.
    if (!m_stopPushes.stop_requested()) {
        SupportDiagnostics::log(u"profile_failed"_s, std::nullopt, SupportDiagnostics::errorFields(error));
    }
    std::lock_guard lock(m_lock);
    m_inFlight = false;
}

void DomainProfileStore::endPush() {
    std::lock_guard lock(m_lock);
    --m_pushesRunning;
    m_pushesEnded.notify_all();
}

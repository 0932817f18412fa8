// The settings profile's object: its life, the capture of this device's settings and the apply of the
// account's settings records.
#include "sync/AccountDataSync.h"

#include "base/Clock.h"
#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "core/TranslationTargets.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalRecord.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"
#include "sync/AccountDataSyncValues.h"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QTimer>

#include <atomic>

using namespace Qt::Literals::StringLiterals;

namespace {

// The owner name under which a profile is treated as this device's own: on a switch to it, privacy
// settings come from its stored values instead of from confirmed ones.
const QString localOwner = u"local"_s;
// The profile keys whose values depend on the suite being readable. A catalog key left out of this
// list would be recorded as removed whenever the suite's file fails to load.
const QStringList catalogKeys{AccountDataSync::toolbarKey, AccountDataSync::catalogKey,
                              u"mac.group.terminal.toolbar"_s, u"mac.group.shortcuts.catalog.v2"_s};

// Set by shared() and read by finishSharedWork(), which can then drain the queue without creating
// the object just to quit.
std::atomic<AccountDataSync*> sharedInstance{nullptr};

// An unknown active owner equals no owner, so every check made through here fails until the owner
// is known.
bool isActiveOwner(const QString& owner) {
    return PersonalStorage::knownActiveOwner() == owner;
}

// While the suite's file could not be read this run, its items say nothing about the user's catalogs: the
// profile keeps what it had for them, so no capture records them as removed.
void keepCatalogsOfUnreadableSuite(AccountDataSync::Texts& local, const Defaults& group,
                                   const AccountDataSync::Texts& previous) {
    if (!group.loadFailed()) {
        return;
    }
    // Both branches make `local` agree with `previous` on these keys, so a later comparison finds
    // no edit in them. If `previous` holds only the toolbar key, its old text is put back and the
    // other three keys are dropped from `local`.
    for (const QString& key : catalogKeys) {
        if (previous.contains(key)) {
            local.insert(key, previous.value(key));
        } else {
            local.remove(key);
        }
    }
}

// The entries of `after` that are new or differ from `before`, and null for each key `after` lost.
AccountDataSync::Texts localEdits(const AccountDataSync::Texts& before, const AccountDataSync::Texts& after) {
    // With before {a: 1, b: 2, c: 3} and after {a: 1, b: 5, d: 4}, the result is {b: 5, d: 4, c:
    // null}. The null is the text of a JSON null, so a removal travels in the same map as a
    // changed value.
    AccountDataSync::Texts edits;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const auto old = before.constFind(it.key());
        if (old == before.cend() || *old != it.value()) {
            edits.insert(it.key(), it.value());
        }
    }
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!after.contains(it.key())) {
            edits.insert(it.key(), u"null"_s);
        }
    }
    return edits;
}

void logFailure(const QString& step, const std::exception& error) {
    SupportDiagnostics::Fields fields = SupportDiagnostics::errorFields(error);
    fields.insert(u"message"_s, u"settings profile: %1 failed"_s.arg(step));
    SupportDiagnostics::log(u"diagnostic"_s, fields);
}

} // namespace

AccountDataSync& AccountDataSync::shared() {
    VELMORA_ASSERT_MAIN_THREAD();
    // The instance is allocated once and never deleted, so its destructor does not run at exit;
    // finishSharedWork() is what gives queued writes their chance to finish.
    static AccountDataSync* instance = new AccountDataSync(AppState::shared(), Defaults::shared());
    sharedInstance = instance;
    return *instance;
}

void AccountDataSync::finishSharedWork() {
    if (AccountDataSync* instance = sharedInstance.load()) {
        // Bounded: work waiting for a locked keyring's prompt must not hold up quitting.
        instance->m_io->drainWithin(finishWaitMs);
    }
}

AccountDataSync::AccountDataSync(AppState& settings, Defaults& group, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_group(group)
    , m_io(std::make_unique<SerialQueue>(u"velmora.settings-profile"_s))
    , m_privacy(privacyKeys())
    , m_lastRunOwner(PersonalStorage::knownActiveOwner().value_or(QString())) {
    // Every published setting of the store counts as a change, whatever the property.
    const QMetaObject* meta = m_settings.metaObject();
    // The slot is looked up by its text, so renaming settingsChanged() or changing its parameters
    // without changing this string gives an invalid method, and the connections below would not be
    // made.
    const QMetaMethod counter = metaObject()->method(metaObject()->indexOfSlot("settingsChanged()"));
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.hasNotifySignal()) {
            connect(&m_settings, property.notifySignal(), this, counter);
        }
    }
    // Every write of either suite, from any thread, starts a capture on the main thread.
    for (Defaults* suite : {&Defaults::standard(), &m_group}) {
        // The queued connection moves the call to this object's thread, which captureTrigger()
        // asserts is the main one. With `this` as context, the connection ends with the object.
        connect(
            suite, &Defaults::changed, this, [this] { captureTrigger(); }, Qt::QueuedConnection);
    }
    scheduleCapture();
}

AccountDataSync::~AccountDataSync() {
    m_io->stop(); // runs what is queued; its results are no longer delivered
}

// Only counts the change and keeps the timer going. The revision lets a running capture or apply
// see that the settings moved after it read them.
void AccountDataSync::settingsChanged() {
    ++m_runtimeRevision;
    captureBehind();
}

void AccountDataSync::scheduleCapture() {
    if (m_captureTicking) {
        return;
    }
    // At most one timer is outstanding: further calls return early until it fires, so a burst of
    // changes cannot stack up timers.
    m_captureTicking = true;
    Clock::current().schedule(captureIntervalMs, this, [this] {
        m_captureTicking = false;
        // The captures so far took in every change: the next change, trigger or capture sets the timer going.
        if (m_captureCaughtUp) {
            return;
        }
        scheduleCapture();
        captureTrigger();
    });
}

void AccountDataSync::captureBehind() {
    // The flag is cleared before scheduling, so a timer that is already running also sees it when
    // it fires and carries on instead of stopping.
    m_captureCaughtUp = false;
    scheduleCapture();
}

void AccountDataSync::setPendingPrivacy(const QMap<QString, QString>& pending) {
    // The signal is sent only for a real difference, so callers can hand over an unchanged map
    // without waking listeners.
    if (m_pendingPrivacy != pending) {
        m_pendingPrivacy = pending;
        Q_EMIT pendingPrivacyChanged();
    }
}

void AccountDataSync::setStorageFailed(bool failed) {
    if (m_storageFailed != failed) {
        m_storageFailed = failed;
        Q_EMIT storageFailedChanged();
    }
}

// ---- Capture

std::shared_ptr<const AccountDataSync::Captured> AccountDataSync::captureLocalSettings() const {
    VELMORA_ASSERT_MAIN_THREAD();
    // A snapshot taken in one go on the main thread. It is shared as const, so the queue can
    // encode and compare it later while the live settings go on changing.
    auto captured = std::make_shared<Captured>();
    QMap<QString, Json::Value>& v = captured->values;
    const auto texts = [](const QStringList& list) {
        Json::Value array = Json::Value::array();
        for (const QString& text : list) {
            array.push_back(Json::fromString(text));
        }
        return array;
    };
    const QMap<QString, QString> variants = languageVariants();
    v.insert(u"language"_s, Json::fromString(m_settings.language().rawValue()));
    v.insert(u"speakLanguages"_s, texts(m_settings.speakLanguages()));
    v.insert(u"translateTargets"_s, texts({m_settings.translateTarget()}));
    // This entry and the other literals below are not read from the store, so they cannot show up
    // as an edit between two snapshots.
    v.insert(u"sounds"_s, true);
    // Each variant becomes a yes or no: a language with no entry in the map gives false, just as
    // another variant would.
    v.insert(u"traditionalChinese"_s, variants.value(u"zh"_s) == u"hant"_s);
    v.insert(u"britishEnglish"_s, variants.value(u"en"_s) == u"gb"_s);
    v.insert(u"strength"_s, "standard");
    v.insert(u"learnFromEdits"_s, false);
    v.insert(u"saveHistory"_s, m_settings.saveHistory());
    v.insert(u"syncHistory"_s, m_settings.syncHistory());
    v.insert(u"aiHistory"_s, m_settings.aiHistory());
    v.insert(u"historyDays"_s, m_settings.historyDays());
    v.insert(u"shareFlagged"_s, false);
    v.insert(u"appearance"_s, Json::fromString(AppState::rawValue(m_settings.appearance())));
    v.insert(u"mac.commands"_s, m_settings.commands());
    v.insert(u"mac.keepRecordings"_s, m_settings.keepRecordings());
    v.insert(u"mac.showInDock"_s, m_settings.showInDock());
    // No chosen microphone is stored as an empty string, so the key stays present and clearing the
    // choice reads as a changed value, not as a removed key.
    v.insert(u"mac.micUID"_s, Json::fromString(m_settings.micUID().value_or(QString())));
    v.insert(u"mac.categoryStyles"_s, Json::Value::object());
    captured->voiceCommands = m_settings.voiceCommands();
    captured->translateShortcuts = m_settings.translateShortcuts();
    captured->dictateShortcuts = m_settings.dictateShortcuts();
    // An item missing from the suite gets no entry at all. That absence is what later lets a
    // comparison with the stored profile report it as removed.
    for (const QString& item : {toolbarItem, catalogItem}) {
        const QVariant value = m_group.value(item);
        if (value.isValid()) {
            captured->group.insert(u"mac.group."_s + item, value);
        }
    }
    return captured;
}

void AccountDataSync::captureTrigger() {
    VELMORA_ASSERT_MAIN_THREAD();
    ++m_runtimeRevision;
    // A trigger while a capture runs starts none: the timer's next capture takes it in.
    captureBehind();
    if (m_capturePending) {
        return;
    }
    // The flag stays set from here until the capture ends, including its time on the queue. The
    // zero timer lets the current event finish first, so several writes in one turn share one
    // capture.
    m_capturePending = true;
    QTimer::singleShot(0, this, [this] { captureBody(); });
}

void AccountDataSync::captureBody() {
    // Assume there is more to do until a capture proves otherwise: only caughtUp() sets the flag
    // back, so the timer retries after a failed, skipped or changed result.
    captureBehind();
    // Taken before the settings are read. Were it taken after, a change in between could be
    // counted as seen and the timer would stop too early.
    const qint64 revision = m_runtimeRevision;
    const auto end = [this] {
        m_capturePending = false;
        Q_EMIT captureFinished();
    };
    // Nothing changed since this capture began, and it found nothing to record.
    const auto caughtUp = [this, revision] {
        m_captureCaughtUp = m_runtimeRevision == revision;
    };
    if (m_owner.isEmpty() && !m_applying) {
        // Nothing is captured before the first apply, which captures as it ends.
        caughtUp();
        end();
        return;
    }
    // During an apply the store may hold a mix of old and new values, and recording them would
    // turn the account's own values into edits of this device. No caughtUp() here, so the timer
    // tries again.
    if (m_applying || !isActiveOwner(m_owner)) {
        end();
        return;
    }
    // Copies for the queue. The owner, profile and publication may all change on the main thread
    // before the result returns, and finishCapture() compares against these copies.
    const QString owner = m_owner;
    const Profile profile = m_profile;
    const QUuid publication = m_publication;
    std::shared_ptr<const Captured> captured = captureLocalSettings();
    // A shortcut past the queue: if owner, stored profile and snapshot all equal those of the last
    // capture that found nothing, encoding them again would find nothing either.
    if (m_unchanged && m_unchanged->owner == owner && m_unchanged->profile == profile &&
        *m_unchanged->captured == *captured) {
        finishCapture(owner, publication, profile, {CaptureResult::Kind::Unchanged, {}});
        caughtUp();
        end();
        return;
    }
    m_unchanged.reset();
    m_io->async(
        [this, owner, profile, publication, captured, group = &m_group, privacy = m_privacy, end, caughtUp] {
            const CaptureResult result = commitCapture(owner, *captured, *group, profile, privacy);
            runOn(this, [this, owner, publication, profile, captured, result, end, caughtUp] {
                finishCapture(owner, publication, profile, result);
                // The owner may have changed while the work ran; a snapshot remembered for the old
                // one would be of no use to the new one.
                if (result.kind == CaptureResult::Kind::Unchanged && m_owner == owner) {
                    m_unchanged = UnchangedCapture{owner, profile, captured};
                    caughtUp();
                }
                end();
            });
        });
}

AccountDataSync::CaptureResult AccountDataSync::commitCapture(const QString& owner, const Captured& captured,
                                                              const Defaults& group, const Profile& profile,
                                                              const QSet<QString>& privacy) {
    try {
        // Checked again here because time may have passed in the queue. The throw becomes a Failed
        // result, which finishCapture() drops while the owner is still inactive, so no storage
        // error is shown for it.
        if (!isActiveOwner(owner)) {
            throw PersonalCrypto::Failure::account(u"the settings profile's owner is not active"_s);
        }
        Texts local = buildLocalProfile(captured, group);
        keepCatalogsOfUnreadableSuite(local, group, profile.values);
        // Two passes are needed, one for each direction. With stored {a: 1, b: 2, c: 3} and local
        // {a: 1, b: 5}, the first gives changed {b: 5} and the second gives removed [c].
        Texts changed;
        for (auto it = local.cbegin(); it != local.cend(); ++it) {
            const auto stored = profile.values.constFind(it.key());
            if (stored == profile.values.cend() || *stored != it.value()) {
                changed.insert(it.key(), it.value());
            }
        }
        QStringList removed;
        for (auto it = profile.values.cbegin(); it != profile.values.cend(); ++it) {
            if (!local.contains(it.key())) {
                removed.append(it.key());
            }
        }
        if (changed.isEmpty() && removed.isEmpty()) {
            return {CaptureResult::Kind::Unchanged, {}};
        }
        // A privacy setting changed on this device counts as the user's confirmation for this
        // account. Unchanged ones are left as they were, so an open question about them stays
        // open.
        Texts confirmed = profile.confirmed;
        for (auto it = changed.cbegin(); it != changed.cend(); ++it) {
            if (privacy.contains(it.key())) {
                confirmed.insert(it.key(), it.value());
            }
        }
        // The operations are stored before the profile. If this throws, the profile keeps its old
        // values and the next capture finds the same differences again; in the other order, a
        // change could be in the profile with no operation to sync it.
        changeRepository(owner, [&](PersonalSyncState& state) {
            recordSettingsChanges(state, owner, changed, platform, removed);
        });
        Profile next{local, confirmed};
        PersonalSealedFile::save(next, profileFile, owner);
        return {CaptureResult::Kind::Changed, next};
    } catch (const std::exception& error) {
        logFailure(u"capture"_s, error);
        return {CaptureResult::Kind::Failed, {}};
    }
}

void AccountDataSync::finishCapture(const QString& owner, const QUuid& publication, const Profile& copied,
                                    const CaptureResult& result) {
    // A result for an owner that is no longer current says nothing about the present profile or
    // its storage, so neither the data nor the failure flag is touched.
    if (m_owner != owner || !isActiveOwner(owner)) {
        return;
    }
    switch (result.kind) {
    case CaptureResult::Kind::Failed:
        setStorageFailed(true);
        return;
    case CaptureResult::Kind::Unchanged:
        setStorageFailed(false);
        return;
    case CaptureResult::Kind::Changed:
        break;
    }
    // A different publication means an apply began after this capture did. Its merge works from
    // its own copy and replaces m_profile itself, so the capture's profile must not overwrite it.
    if (m_publication == publication) {
        m_profile = result.profile;
        QMap<QString, QString> pending = m_pendingPrivacy;
        for (const QString& key : m_privacy) {
            // A pending question is dropped when this capture confirmed a new value for its key.
            // The test with contains() is needed because value() gives an empty string for a
            // missing key, which would look equal to a confirmed empty text.
            if (result.profile.confirmed.value(key) != copied.confirmed.value(key) ||
                result.profile.confirmed.contains(key) != copied.confirmed.contains(key)) {
                pending.remove(key);
            }
        }
        setPendingPrivacy(pending);
    }
    // The operations and the file are written either way: the binding re-reads them and syncs.
    NotificationCenter::instance().post(Notifications::personalSyncChanged);
    if (verifyBinding) {
        verifyBinding();
    }
    setStorageFailed(false);
}

// ---- Apply

bool AccountDataSync::applyIsCurrent(const QUuid& publication, const QString& newOwner) const {
    // The check each later step of an apply makes on its return to the main thread. A newer
    // applyProfile() sets a new publication, and so cancels older applies without having to stop
    // their queued work.
    return m_publication == publication && isActiveOwner(newOwner);
}

void AccountDataSync::applyProfile(const QList<PersonalRecord>& records, const QString& owner) {
    VELMORA_ASSERT_MAIN_THREAD();
    // The order matters: the new id and m_applying are set before the snapshot is queued, so older
    // work is outdated and captures are held off from this point on.
    m_publication = QUuid::createUuid();
    m_applying = true;
    const QUuid publication = m_publication;
    std::shared_ptr<const Captured> start = captureLocalSettings();
    m_io->async([this, records, oldOwner = m_owner, owner, profile = m_profile, pending = m_pendingPrivacy,
                 start, publication, group = &m_group,
                 lastRunOwner = m_owner.isEmpty() ? m_lastRunOwner : QString()] {
        std::shared_ptr<MergeResult> merge =
            mergeRecords(records, oldOwner, owner, profile, pending, *start, *group, lastRunOwner);
        runOn(this,
              [this, publication, owner, start, merge] { mergeFinished(publication, owner, start, merge); });
    });
}

std::shared_ptr<AccountDataSync::MergeResult>
AccountDataSync::mergeRecords(const QList<PersonalRecord>& records, const QString& oldOwner,
                              const QString& newOwner, const Profile& profile, const Texts& pending,
                              const Captured& start, const Defaults& group, const QString& lastRunOwner) {
    auto result = std::make_shared<MergeResult>();
    if (oldOwner == newOwner) {
        // With the same owner there is nothing to load or to write in full: `full` stays empty and
        // only values from the records, and edits, reach the store.
        result->values = profile.values;
        result->confirmed = profile.confirmed;
        result->pending = pending;
        // A change made just before this apply, which no capture has recorded yet, is the user's latest
        // choice too: without this, the profile saved at the end would take it in without an operation.
        Texts local = encodeProfileValues(start);
        keepCatalogsOfUnreadableSuite(local, group, profile.values);
        result->uncaptured = localEdits(profile.values, local);
    } else {
        result->switched = true;
        try {
            if (!oldOwner.isEmpty()) {
                // The profile being left is saved before the new one is loaded. A failure in
                // either ends the merge, and mergeFinished() then keeps the old owner and writes
                // no settings.
                PersonalSealedFile::save(profile, profileFile, oldOwner);
            }
            if (auto stored = PersonalSealedFile::load<Profile>(profileFile, newOwner)) {
                result->values = stored->values;
                result->confirmed = stored->confirmed;
                if (newOwner == lastRunOwner) {
                    // The first apply of a run, for the owner of the last one: the settings store was written
                    // at every change, the stored profile only at the last capture that succeeded. What it
                    // lacks (a change made just before quitting, a capture that could not be stored) is kept
                    // and recorded rather than undone. History sync is left out: the binding sets it from the
                    // account's flags as it opens.
                    Texts local = encodeProfileValues(start);
                    keepCatalogsOfUnreadableSuite(local, group, stored->values);
                    result->uncaptured = localEdits(stored->values, local);
                    result->uncaptured.remove(u"syncHistory"_s);
                }
            } else {
                // An account new to this device starts from this device's settings: signing in keeps them.
                result->values = buildLocalProfile(start, group);
            }
            if (newOwner != localOwner) {
                // A privacy setting never confirmed here for this account keeps this device's choice, so
                // signing in never makes a setting less private.
                const Texts now = encodeProfileValues(start);
                for (const QString& key : privacyKeys()) {
                    if (!result->confirmed.contains(key) && now.contains(key)) {
                        result->confirmed.insert(key, now.value(key));
                    }
                }
            }
        } catch (const std::exception& error) {
            logFailure(u"switching the profile"_s, error);
            result->failed = true;
            return result;
        }
    }

    // The records are folded in order, so a later one for the same key wins. Those of another
    // category, of a wrong type, with an unknown key, too long or not decodable are skipped and do
    // not stop the rest.
    Texts applied;
    for (const PersonalRecord& record : records) {
        if (record.category != PersonalCategory::Settings) {
            continue;
        }
        const PersonalValues values = record.values();
        const auto key = values.value(u"key"_s).stringValue();
        const auto text = values.value(u"value"_s).stringValue();
        const auto type = values.value(u"type"_s).stringValue();
        if (!key || !text || type != u"setting"_s || !isSyncedKey(*key, platform) ||
            text->size() > maxIncomingValueBytes || !decodeValue(*text)) {
            continue;
        }
        // A deleted record means a return to the default if there is one, and otherwise the
        // removal of the key. For a privacy key only the pending question goes away: the filter at
        // the end keeps its default out of `changes`.
        if (record.deleted) {
            result->pending.remove(*key);
            const auto fallback = defaultProfile().constFind(*key);
            if (fallback != defaultProfile().cend()) {
                applied.insert(*key, *fallback);
            } else {
                applied.remove(*key);
                if (!result->removals.contains(*key)) {
                    result->removals.append(*key);
                }
            }
        } else if (privacyKeys().contains(*key)) {
            if (result->confirmed.value(*key) == *text && result->confirmed.contains(*key)) {
                result->pending.remove(*key);
            } else {
                result->pending.insert(*key, *text);
            }
        } else {
            applied.insert(*key, *text);
            // A key deleted by an earlier record and set again by this one must not stay in the
            // removals, which are carried out after the values are written.
            result->removals.removeAll(*key);
        }
    }

    if (result->switched) {
        Texts shared;
        Texts privacy;
        // For an account, only confirmed privacy values may reach the store; a stored value that
        // was never confirmed is passed over. The local owner has no account to confirm against,
        // so its stored values serve directly.
        const Texts& privacySource = newOwner == localOwner ? result->values : result->confirmed;
        for (auto it = result->values.cbegin(); it != result->values.cend(); ++it) {
            if (isSyncedKey(it.key(), platform) && !privacyKeys().contains(it.key())) {
                shared.insert(it.key(), it.value());
            }
        }
        for (auto it = privacySource.cbegin(); it != privacySource.cend(); ++it) {
            if (privacyKeys().contains(it.key())) {
                privacy.insert(it.key(), it.value());
            }
        }
        result->full = prepareValues(shared) + prepareValues(privacy);
    }
    Texts changes;
    for (auto it = applied.cbegin(); it != applied.cend(); ++it) {
        if (!privacyKeys().contains(it.key())) {
            changes.insert(it.key(), it.value());
        }
    }
    result->changes = prepareValues(changes);
    return result;
}

void AccountDataSync::mergeFinished(const QUuid& publication, const QString& newOwner,
                                    const std::shared_ptr<const Captured>& start,
                                    const std::shared_ptr<MergeResult>& merge) {
    if (!applyIsCurrent(publication, newOwner)) {
        return; // a newer apply, or another owner, takes over; captures stay off until one completes
    }
    if (merge->failed) {
        // No settings were written and m_owner is unchanged, so captures may resume for the old
        // owner if it is still the active one.
        setStorageFailed(true);
        m_applying = false;
        Q_EMIT applyFinished();
        return;
    }
    recheckLocalEdits(publication, newOwner, start, merge);
}

void AccountDataSync::recheckLocalEdits(const QUuid& publication, const QString& newOwner,
                                        const std::shared_ptr<const Captured>& start,
                                        const std::shared_ptr<MergeResult>& merge) {
    // Each round compares a fresh snapshot with the same `start`, so edits from earlier rounds are
    // found again and none is lost when the round is repeated.
    std::shared_ptr<const Captured> now = captureLocalSettings();
    const qint64 revision = m_runtimeRevision;
    m_io->async([this, publication, newOwner, start, now, merge, revision] {
        Texts edits = merge->uncaptured;
        // Inserting a whole map overwrites equal keys: an edit made during the apply replaces an
        // uncaptured one from before it, as the later choice.
        edits.insert(localEdits(encodeProfileValues(*start), encodeProfileValues(*now)));
        QList<PreparedValue> prepared = prepareValues(edits);
        runOn(this, [this, publication, newOwner, start, merge, revision, edits, prepared] {
            if (!applyIsCurrent(publication, newOwner)) {
                return;
            }
            if (m_runtimeRevision != revision) {
                // The settings moved since they were read: read them again before writing over them.
                recheckLocalEdits(publication, newOwner, start, merge);
                return;
            }
            // No event can run between the revision check and the writes in commitApply(), as both
            // happen in this one call on the main thread.
            commitApply(publication, newOwner, merge, edits, prepared);
        });
    });
}

void AccountDataSync::commitApply(const QUuid& publication, const QString& newOwner,
                                  const std::shared_ptr<MergeResult>& merge, const Texts& localEdits,
                                  const QList<PreparedValue>& preparedEdits) {
    if (m_owner != newOwner) {
        // The privacy settings are not reset here: every one of them is written from the confirmed values
        // below, which hold this device's choices for an account it never confirmed them for.
        m_owner = newOwner;
        // The previous owner's catalogs are cleared first because the new profile may have none,
        // and writing its values would then leave the old ones in place. Those it does have are
        // written back just below.
        m_group.remove(toolbarItem);
        m_group.remove(catalogItem);
    }
    m_profile = Profile{merge->values, merge->confirmed};
    QMap<QString, QString> pending = merge->pending;
    // The order decides who wins: the stored profile first, then the account's records, then
    // removals, then the user's own edits.
    writeToDefaults(merge->full);
    writeToDefaults(merge->changes);
    for (const QString& key : merge->removals) {
        if (key == toolbarKey) {
            m_group.remove(toolbarItem);
        } else if (key == catalogKey) {
            m_group.remove(catalogItem);
        } else if (key.startsWith(u"mac.group."_s)) {
            // The prefix "mac.group." is 10 characters long, so "mac.group.shortcuts.catalog.v2"
            // removes the suite item "shortcuts.catalog.v2".
            m_group.remove(key.mid(10));
        }
    }
    // What the user changed while the apply ran wins over the account's values.
    writeToDefaults(preparedEdits);
    for (auto it = localEdits.cbegin(); it != localEdits.cend(); ++it) {
        // A privacy setting the user edited during the apply is answered by that edit: it becomes
        // the confirmed value, and the account's pending one is withdrawn.
        if (m_privacy.contains(it.key())) {
            m_profile.confirmed.insert(it.key(), it.value());
            pending.remove(it.key());
        }
    }
    setPendingPrivacy(pending);

    // Read back after all the writes, so the saved profile holds what the store now contains and
    // the next capture does not take the applied values for edits.
    std::shared_ptr<const Captured> end = captureLocalSettings();
    const QString owner = newOwner;
    const Texts confirmed = m_profile.confirmed;
    const Profile previous = m_profile;
    m_io->async([this, owner, localEdits, confirmed, end, previous, publication, group = &m_group] {
        std::optional<Profile> saved;
        try {
            saved = saveAppliedProfile(owner, localEdits, confirmed, *end, *group, previous);
        } catch (const std::exception& error) {
            // The exception stops here; `saved` stays empty and tells the main thread that storing
            // failed.
            logFailure(u"saving the applied profile"_s, error);
        }
        const bool recorded = saved && !localEdits.isEmpty();
        runOn(this, [this, owner, publication, saved, recorded] {
            // When a newer apply has taken over, m_applying is left set for that one to clear, so
            // no capture slips in between the two.
            if (!applyIsCurrent(publication, owner) || m_owner != owner) {
                return;
            }
            if (saved) {
                m_profile = *saved;
                setStorageFailed(false);
            } else {
                setStorageFailed(true);
            }
            m_applying = false;
            // Moves the revision on, so a capture that began during the apply and was skipped
            // cannot report itself as caught up.
            ++m_runtimeRevision;
            // Captures were held off until now, so one is started to take in what changed while
            // the profile was being saved. If one is already pending, the timer brings the next.
            if (!m_capturePending) {
                m_capturePending = true;
                QTimer::singleShot(0, this, [this] { captureBody(); });
            }
            if (recorded) {
                // The edits made during the apply are operations now: the binding re-reads and syncs them.
                NotificationCenter::instance().post(Notifications::personalSyncChanged);
                if (verifyBinding) {
                    verifyBinding();
                }
            }
            Q_EMIT applyFinished();
        });
    });
}

AccountDataSync::Profile AccountDataSync::saveAppliedProfile(const QString& owner, const Texts& localEdits,
                                                             const Texts& confirmed, const Captured& end,
                                                             const Defaults& group, const Profile& previous) {
    if (!isActiveOwner(owner)) {
        throw PersonalCrypto::Failure::account(u"the settings profile's owner is not active"_s);
    }
    // As in commitCapture(), operations come before the file: if recording them fails, the profile
    // is not saved as though it already contained them.
    if (!localEdits.isEmpty()) {
        changeRepository(owner, [&](PersonalSyncState& state) {
            exportSettingsOperations(state, owner, localEdits, platform);
        });
    }
    Texts values = buildLocalProfile(end, group);
    // `previous` is used only for the catalogs here: if the suite could not be read, their texts
    // from the merged profile are saved again.
    keepCatalogsOfUnreadableSuite(values, group, previous.values);
    Profile saved{values, confirmed};
    PersonalSealedFile::save(saved, profileFile, owner);
    return saved;
}

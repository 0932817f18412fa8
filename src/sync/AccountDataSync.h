#pragma once

#include "base/Json.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

class AppState;
class Defaults;
class SerialQueue;
struct PersonalRecord;
struct PersonalSyncState;
class PersonalValue;

// The settings profile: the user's settings that follow the account to the other devices (and the companion
// apps), kept as personal records of category settings, one per key. It captures this device's settings when
// they change and records the difference as operations, and applies the account's settings records back to
// the settings store and to the suite shared with companion apps. Privacy settings changed elsewhere are held
// in `pendingPrivacy` until the user sets them here.
//
// Every member lives on the main thread; file, keychain and operation work runs on the queue
// "velmora.settings-profile" with copies, and only the results of the latest apply are published.
class AccountDataSync : public QObject {
    Q_OBJECT
    Q_PROPERTY(QMap<QString, QString> pendingPrivacy READ pendingPrivacy NOTIFY pendingPrivacyChanged)
    Q_PROPERTY(bool storageFailed READ storageFailed NOTIFY storageFailedChanged)

public:
    using Texts = QMap<QString, QString>; // setting key -> value text

    // What is stored per owner as the sealed file "settings-profile".
    struct Profile {
        Texts values;    // every synchronised key known for the owner
        Texts confirmed; // privacy keys only: what the user set on this device

        bool operator==(const Profile&) const = default;
        // {"confirmed": {...}, "values": {...}}; decoding requires both objects of texts and throws
        // Json::DecodeError otherwise, so a damaged file is a storage failure, never an empty profile.
        QByteArray encoded() const;
        static Profile decode(const QByteArray& json);
    };
    struct Captured;      // the local settings at one moment (AccountDataSyncValues.h)
    struct PreparedValue; // one value ready to be written (AccountDataSyncValues.h)
    struct MergeResult;

    // What a capture's io step found.
    struct CaptureResult {
        enum class Kind { Failed, Unchanged, Changed };
        Kind kind = Kind::Unchanged;
        Profile profile; // when Changed
    };

    static constexpr qint64 captureIntervalMs = 5'000;
    static inline const QString platform = QStringLiteral("mac");
    static inline const QString profileFile = QStringLiteral("settings-profile");
    static inline const QString toolbarItem = QStringLiteral("terminal.toolbar");
    static inline const QString catalogItem = QStringLiteral("shortcuts.catalog.v2");
    static inline const QString toolbarKey = QStringLiteral("terminal.toolbar");
    static inline const QString catalogKey = QStringLiteral("shortcuts.catalog");
    // Incoming value texts longer than this are ignored: no setting is anywhere near it.
    static constexpr qsizetype maxIncomingValueBytes = 256 * 1024;

    // The one instance over the shared settings store and the suites; lives for the process.
    static AccountDataSync& shared();
    // Waits at most finishWaitMs for the shared instance's queued work (nothing when it was never made);
    // called as the application ends, since that work writes through keychains that are statics of their own.
    static void finishSharedWork();
    static constexpr int finishWaitMs = 1000;

    // Subscribes to the settings store and to both suites' changes and starts the 5 s capture timer on the
    // current clock. `group` is the suite shared with companion apps. The timer goes on until a capture finds
    // the settings as the profile holds them with nothing changed meanwhile, and every change of the
    // settings, trigger or capture sets it going again: settings left alone wake nothing.
    AccountDataSync(AppState& settings, Defaults& group, QObject* parent = nullptr);
    ~AccountDataSync() override;

    const QMap<QString, QString>& pendingPrivacy() const { return m_pendingPrivacy; }
    bool storageFailed() const { return m_storageFailed; }
    const QString& owner() const { return m_owner; }
    const Profile& profile() const { return m_profile; }
    bool applying() const { return m_applying; }
    bool capturePending() const { return m_capturePending; }
    qint64 runtimeRevision() const { return m_runtimeRevision; }
    SerialQueue& io() const { return *m_io; }

    // Asked after a capture that recorded operations: the account binding's check and sync.
    std::function<void()> verifyBinding;

    // ---- The profile model

    // The 35 keys every device knows, with their default value texts.
    static const Texts& defaultProfile();
    static const QSet<QString>& privacyKeys();
    static bool isSyncedKey(const QString& key, const QString& platform);
    // Between the suite's form (true: to the profile's form) of the two catalogs; other values unchanged.
    static Json::Value convertCatalog(const Json::Value& value, const QString& key, bool toProfile);
    // The value text form: compact JSON, keys sorted, "/" as "\/", integral numbers without a fraction,
    // top-level fragments. None when the value cannot be written.
    static std::optional<QString> valueText(const Json::Value& value);
    // A value text parsed as JSON with fragments; none when it does not parse.
    static std::optional<Json::Value> decodeValue(const QString& text);

    // ---- Capture

    // Starts a capture unless one is pending; every call counts as a change of the settings.
    void captureTrigger();
    std::shared_ptr<const Captured> captureLocalSettings() const;
    static Texts encodeProfileValues(const Captured& captured);
    // The captured texts with the catalog keys taken from the suite as it is now.
    static Texts buildLocalProfile(const Captured& captured, const Defaults& group);
    static CaptureResult commitCapture(const QString& owner, const Captured& captured, const Defaults& group,
                                       const Profile& profile, const QSet<QString>& privacy);

    // ---- Apply

    // The account's settings records (deleted ones included) for `owner`; the work goes on asynchronously.
    void applyProfile(const QList<PersonalRecord>& records, const QString& owner);
    // The apply's io step. `lastRunOwner` (first apply of a run only) names the owner the settings store was
    // last written for: what its stored profile lacks is kept as local edits rather than undone.
    static std::shared_ptr<MergeResult> mergeRecords(const QList<PersonalRecord>& records,
                                                     const QString& oldOwner, const QString& newOwner,
                                                     const Profile& profile, const Texts& pending,
                                                     const Captured& start, const Defaults& group,
                                                     const QString& lastRunOwner = {});
    static QList<PreparedValue> prepareValues(const Texts& texts);
    static std::optional<PreparedValue> prepareValue(const QString& key, const QString& text);
    // Writes the values in order into the settings store and the suite; values of the wrong kind are skipped.
    void writeToDefaults(const QList<PreparedValue>& values);
    static Profile saveAppliedProfile(const QString& owner, const Texts& localEdits, const Texts& confirmed,
                                      const Captured& end, const Defaults& group, const Profile& previous);

    // ---- Operations

    // One operation for `key` folded into `state` and queued to send unless already applied.
    static void recordSettingOperation(const QString& key, const QMap<QString, PersonalValue>& fields,
                                       bool remove, PersonalSyncState& state, const QString& owner);
    // Throw PersonalCrypto::Failure (account) when `owner` is not the active owner. A value whose record
    // holds it already is not recorded again.
    static void exportSettingsOperations(PersonalSyncState& state, const QString& owner, const Texts& values,
                                         const QString& platform);
    static void recordSettingsChanges(PersonalSyncState& state, const QString& owner, const Texts& changed,
                                      const QString& platform, const QStringList& removed);
    // Runs `body` as the owner's repository change under its learning lock; refused outside the host.
    static void changeRepository(const QString& owner, const std::function<void(PersonalSyncState&)>& body);

Q_SIGNALS:
    void pendingPrivacyChanged();
    void storageFailedChanged();
    // An apply reached its end (tests and benchmarks wait for it), with or without a storage failure.
    void applyFinished();
    // A capture ended, whatever it found.
    void captureFinished();

private Q_SLOTS:
    void settingsChanged();

private:
    void scheduleCapture();
    // Something may be left to capture: the timer goes on.
    void captureBehind();
    void captureBody();
    void finishCapture(const QString& owner, const QUuid& publication, const Profile& copied,
                       const CaptureResult& result);
    void mergeFinished(const QUuid& publication, const QString& newOwner,
                       const std::shared_ptr<const Captured>& start,
                       const std::shared_ptr<MergeResult>& merge);
    void recheckLocalEdits(const QUuid& publication, const QString& newOwner,
                           const std::shared_ptr<const Captured>& start,
                           const std::shared_ptr<MergeResult>& merge);
    void commitApply(const QUuid& publication, const QString& newOwner,
                     const std::shared_ptr<MergeResult>& merge, const Texts& localEdits,
                     const QList<PreparedValue>& preparedEdits);
    bool applyIsCurrent(const QUuid& publication, const QString& newOwner) const;
    void setPendingPrivacy(const QMap<QString, QString>& pending);
    void setStorageFailed(bool failed);
    void writeSyncHistoryFlag(bool on);

    AppState& m_settings;
    Defaults& m_group;
    std::unique_ptr<SerialQueue> m_io;

    QMap<QString, QString> m_pendingPrivacy;
    bool m_storageFailed = false;
    QString m_owner;
    Profile m_profile;
    bool m_applying = false;
    bool m_capturePending = false;
    bool m_captureTicking = false;  // the next 5 s tick is scheduled
    bool m_captureCaughtUp = false; // a capture found nothing to record, and nothing changed since it began
    // What the last capture that found nothing changed started from. A capture from the same owner, profile
    // and settings would find nothing again: it ends on the main thread, without the trip to io (the 5 s
    // timer's captures cost no wake-up of the queue).
    struct UnchangedCapture {
        QString owner;
        Profile profile;
        std::shared_ptr<const Captured> captured;
    };
    std::optional<UnchangedCapture> m_unchanged;
    qint64 m_runtimeRevision = 0;
    QUuid m_publication = QUuid::createUuid();
    QSet<QString> m_privacy;
    // The active owner when this object was made: the owner whose settings the store holds from the last run.
    QString m_lastRunOwner;
};

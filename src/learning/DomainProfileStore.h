#pragma once

#include "learning/DomainProfileModel.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

class SerialQueue;
struct PersonalRecord;

// The domain profile learned from the user's delivered sentences, for the active personal owner: kept as the
// sealed file "domain-profile.v1", pushed to "v1/profile" every 50 sentences (at most every 600 s), attached
// to clean-up requests and synced between devices as the record "personalization.profile".
//
// `view` and `enabled` are published on the main thread; the rest is guarded by a leaf lock that is never
// held across a file, keychain or network call. Saves and record writes run on the queue
// "velmora.domainprofile", and so does the push request.
class DomainProfileStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(ProfileState view READ view NOTIFY viewChanged)
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)

public:
    static constexpr qint64 minimumPending = 50;
    static constexpr qint64 minimumIntervalMs = 600'000;
    inline static const QString fileName = QStringLiteral("domain-profile.v1");
    inline static const QString recordKey = QStringLiteral("personalization.profile");
    inline static const QString enabledKey = QStringLiteral("velmora.domainProfile.enabled");

    // Created on first use; lives for the whole process.
    static DomainProfileStore& shared();
    // The application uses shared(); tests make their own. Reads the switch, no file.
    DomainProfileStore();
    ~DomainProfileStore() override;

    ProfileState view() const { return m_view; }
    bool enabled() const { return m_enabled; }
    // Whether a push waits for the backend's answer (any thread).
    bool pushing() const;

    // A delivered round's texts (main thread); returns at once, the state changes on the queue, which may
    // then start a push.
    void record(const QString& raw, const QString& clean);
    void setEnabled(bool on);
    // Forgets what was learned, here and (as a synced clear) on the user's other devices; replaces a file
    // that can no longer be read with the owner's key, never one that a locked keyring keeps closed.
    void clear();
    // Reads the owner's file again, on the queue after the changes made so far.
    void reload();
    // The active owner's profile for a clean-up body, or none (also while another owner's is loaded). Any
    // thread, also under the backend's auth lock: it only copies what is loaded and leaves loading (and
    // noticing another owner) to the store's queue.
    std::optional<QJsonObject> requestProfile();
    // The settings records of the open owner, from the account projection.
    void applySynced(const QList<PersonalRecord>& records, const QString& owner);
    // Writes the current profile or clear as the synced record when it changed.
    void syncRecord();
    // Starts a push of the buffer with the user's own words when one is due.
    void pushIfDue(qint64 nowMs, const QStringList& terms);

    // Where the push reads the user's own words; the dictionary's unless a test says otherwise.
    void setTermsSource(std::function<QStringList()> terms);

    // For tests: the store's queue, to wait for its work.
    SerialQueue& io() const { return *m_io; }

Q_SIGNALS:
    void viewChanged();
    void enabledChanged();

private:
    // Loads the active owner's state unless it is loaded; the file is read without the lock. The owner, or
    // none when the owner's file could not be read (then nothing is saved over it, and the next operation
    // tries again); `damaged` then names the owner when the file itself is beyond reading (it does not open
    // with the owner's key or does not decode).
    std::optional<QString> ensureLoaded(std::optional<QString>* damaged = nullptr);
    void publish(const ProfileState& copy);
    // `change` is the count of m_changes that the copy holds.
    void save(const ProfileState& copy, const std::optional<QString>& owner, quint64 change);
    void writeRecord(const QString& text, const QString& owner);
    void finishPush(const QJsonObject& response, qint64 generation, const std::optional<QString>& owner,
                    qint64 sent);
    void failPush(const std::exception_ptr& error);
    void endPush();

    ProfileState m_view;
    bool m_enabled = true;

    mutable std::mutex m_lock;
    ProfileState m_state;
    std::optional<QString> m_loadedOwner;
    quint64 m_ownerRevision = 0; // the count of owner writes when m_loadedOwner was last read
    // Changes of m_state that are to be saved, and how many of them the file holds: while they differ, the
    // state in memory is newer than the file.
    quint64 m_changes = 0;
    quint64 m_savedChanges = 0;
    qint64 m_generation = 0;
    bool m_inFlight = false;
    // Pushes started and not ended yet; unlike m_inFlight, a push of an owner that is no longer loaded
    // counts until its answer has come back. The destructor stops them and waits for this to reach 0.
    int m_pushesRunning = 0;
    std::condition_variable m_pushesEnded;
    std::stop_source m_stopPushes;
    bool m_enabledFlag = true;
    std::function<QStringList()> m_terms;

    QString m_lastPushed; // only on m_io

    // Last, so it is destroyed first: a push's answer resumes on this queue's thread and reaches the members
    // above, so the thread stops while they still exist.
    std::unique_ptr<SerialQueue> m_io;
};

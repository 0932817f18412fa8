#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>
#include <memory>
#include <optional>

class SerialQueue;
struct PersonalRecord;
struct PersonalSyncState;

// The user's writing-style data for the active personal owner: style rules, the latest edits made to
// dictated text, how many edits learning has not consumed yet, and the "observed" and "edited" counters. It
// keeps and projects what is stored and synchronised; nothing here makes rules or feeds edits.
//
// Three sources: the owner's sealed "expression-local" (the learner's own copy), the legacy "learning.json"
// (copied once into the "local" owner's copy), and the account's records: rules of category expression
// (`applySynced`) and the learning history of category learningHistory (`reloadLearningHistory`), into which
// the local edits and counters are migrated once per owner ("samples-migrated").
//
// A main-thread object: its state changes only there. File and personal-store work runs on the queue
// "velmora.expression-projection"; every result comes back with its ticket, the revision and the owner, and
// is dropped when any of them changed meanwhile.
class StyleLearner : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<StyleLearner::Rule> rules READ rules NOTIFY rulesChanged)
    Q_PROPERTY(qint64 observedCount READ observedCount NOTIFY observedCountChanged)
    Q_PROPERTY(qint64 editedCount READ editedCount NOTIFY editedCountChanged)
    Q_PROPERTY(bool learning READ learning NOTIFY learningChanged)
    Q_PROPERTY(bool storageFailed READ storageFailed NOTIFY storageFailedChanged)

public:
    struct Edit {
        QString from;    // as delivered
        QString to;      // as the user corrected it
        double date = 0; // seconds since 2001-01-01 UTC
        std::optional<QString> uuid;

        bool operator==(const Edit&) const = default;
    };

    struct Rule {
        QUuid id;
        QString text;
        bool on = true;

        bool operator==(const Rule&) const = default;
    };

    // The stored form, in the legacy file and in "expression-local". All five members are required; a
    // number that is not a 64-bit integer fails the whole value (Json::DecodeError). An edit whose date
    // cannot be written as 64-bit milliseconds since 1970 has no identifier and is left out when read.
    struct Saved {
        QList<Edit> edits;
        QList<Rule> rules;
        qint64 sinceLearn = 0;
        qint64 observed = 0;
        qint64 edited = 0;

        bool operator==(const Saved&) const = default;

        QByteArray encoded() const;
        static Saved decode(const QByteArray& json);
    };

    static constexpr int maxEdits = 60;
    static constexpr qint64 counterLimit = 1'000'000'000'000;
    // A legacy file beyond this size is not read; a real one stays far below it.
    static constexpr qint64 maxFileBytes = 16 * 1024 * 1024;
    inline static const QString localFileName = QStringLiteral("expression-local");
    inline static const QString migratedFileName = QStringLiteral("samples-migrated");

    // Created on first use on the main thread; lives for the whole process.
    static StyleLearner& shared();
    // Waits at most finishWaitMs for the shared learner's queued work (nothing when it was never made);
    // called as the application ends, since that work seals files with a library that is torn down as the
    // process exits.
    static void finishSharedWork();
    static constexpr int finishWaitMs = 1000;
    // The application uses shared(); tests make their own. Starts the legacy load on the queue.
    StyleLearner();
    ~StyleLearner() override;

    QList<Rule> rules() const { return m_rules; }
    qint64 observedCount() const { return m_observedCount; }
    qint64 editedCount() const { return m_editedCount; }
    bool learning() const { return m_learning; }
    bool storageFailed() const { return m_storageFailed; }
    QList<Edit> edits() const { return m_edits; }
    qint64 sinceLearn() const { return m_sinceLearn; }
    QUuid revision() const { return m_revision; }
    QString personalOwner() const { return m_personalOwner; }

    // A fresh revision with learning off: every projection and history load still in flight is dropped.
    // The account change and the AI history setting call it.
    void abandonLearning();

    // The owner's live expression records, in projection order; the account projection calls it and then
    // reloadLearningHistory on every projection.
    void applySynced(const QList<PersonalRecord>& records);
    // Starts one history load: migrates the owner's local data once, reads the learning history back,
    // rewrites "expression-local" and publishes.
    void reloadLearningHistory();

    // The edit's uuid, else the hex SHA-256 of "<ms since 1970>\t<from>\t<to>"; empty for an edit whose date
    // does not fit 64-bit milliseconds (never the case for an edit that was read or migrated).
    static QString editID(const Edit& edit);
    // Date ascending, then identifier.
    static bool editPrecedes(const Edit& a, const Edit& b);
    // The edit's date as whole milliseconds since 1970, truncated toward zero; none outside 64 bits.
    static std::optional<qint64> editMs(const Edit& edit);
    // The entity of a rule among the expression records.
    static QString ruleEntity(const QString& text);
    // A record of type "rule" as a rule, or none without a text.
    static std::optional<Rule> ruleFromRecord(const PersonalRecord& record);
    // Adds the learning-history operations of the base's edits, consumption marks and counters that the
    // state does not hold yet, folded and queued for sending. Runs under the owner's learning lock.
    static void migrate(const Saved& base, const QString& owner, PersonalSyncState& state);

    // "learning.json" in the application support folder.
    static QString legacyFile();

    // For tests: the queue, to wait for its work.
    SerialQueue& io() const { return *m_io; }

Q_SIGNALS:
    void rulesChanged();
    void observedCountChanged();
    void editedCountChanged();
    void learningChanged();
    void storageFailedChanged();

private:
    struct HistoryResult;

    void setRules(const QList<Rule>& rules);
    void setCounts(qint64 observed, qint64 edited);
    void setLearning(bool on);
    void setStorageFailed(bool failed);
    void showSaved(const Saved& saved);

    void loadLegacy(const QUuid& ticket);
    void projectRules(const QString& owner, const QList<PersonalRecord>& records, const QUuid& revision,
                      const QUuid& ticket, bool ownerChanged);
    void loadFromStore(const QString& owner, const Saved& snapshot, const QUuid& revision,
                       const QUuid& ticket);
    void publishHistory(const QString& owner, const QUuid& revision, const QUuid& ticket,
                        const HistoryResult& result);

    std::unique_ptr<SerialQueue> m_io;
    QList<Rule> m_rules;
    qint64 m_observedCount = 0;
    qint64 m_editedCount = 0;
    bool m_learning = false;
    bool m_storageFailed = false;
    QList<Edit> m_edits;
    qint64 m_sinceLearn = 0;
    QUuid m_revision;
    QString m_personalOwner;
    QUuid m_rulesTicket;
    QUuid m_historyTicket;
    QUuid m_legacyTicket;
};

#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class SerialQueue;
struct PersonalRecord;
struct PersonalLearningRow;

// The user dictionary as shown on the dictionary page and sent to recognition and clean-up as terms. The
// durable copy is the account's "words" records; this store shows their projection for the active personal
// owner, keeps a per-owner cached view ("dict-view/<owner hash>.json") so that a switch shows the list at
// once, and shows the legacy "dictionary.json" to a device nobody ever signed in on.
//
// A main-thread object; file and record work runs on its queue "velmora.dictionary" and comes back by
// ticket, so a result started before a newer load or edit is dropped. The term lists are also read from
// other threads (recognition sessions, clean-up requests, history retries): they come from an immutable
// snapshot of the manual words swapped under a leaf lock.
class DictionaryStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<DictionaryStore::Word> words READ words NOTIFY wordsChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString loadingError READ loadingError NOTIFY loadingErrorChanged)

public:
    struct Word {
        QUuid id;
        QString text;
        bool automatic = false;     // discovered rather than typed by the user ("auto")
        double added = distantPast; // seconds since 2001-01-01 UTC

        bool operator==(const Word&) const = default;
    };

    // The platform's distant past (year 1), in seconds since 2001-01-01 UTC.
    static constexpr double distantPast = -63114076800.0;
    // Files from outside are refused beyond this size; a real dictionary stays far below it.
    static constexpr qint64 maxFileBytes = 16 * 1024 * 1024;

    // Terms sent whatever the dictionary holds; the evaluation tool reads them too.
    static const QStringList builtinTerms;
    static const QStringList builtinNames;
    static constexpr int maxManualTerms = 100;
    static constexpr int maxSpeechContextTerms = 250;
    static constexpr int maxRetryContextTerms = 120;

    // Created on first use on the main thread; lives for the whole process.
    static DictionaryStore& shared();
    // The application uses shared(); tests make their own. Starts reading the legacy file on its queue.
    DictionaryStore();
    ~DictionaryStore() override;

    QList<Word> words() const { return m_words; }
    bool isLoading() const { return m_isLoading; }
    QString loadingError() const { return m_loadingError; }

    // The term lists, built from the current words on every call; callable from any thread.
    QStringList manualTerms() const;
    QStringList speechContextTerms() const;
    QStringList retryContextTerms() const;

    // Driven by the account binding, all on the main thread.
    void beginLoading();
    void switchOwner(const QString& owner);
    void failLoading(const QString& message);
    void applySynced(const QList<PersonalRecord>& records, bool loaded, const std::optional<QString>& owner,
                     std::function<void()> completion = {});

    // Asks the account binding to verify itself (and so to sync); returns at once.
    void requestSync();
    // The application became active.
    void applicationBecameActive();

    // An edit that personal data cannot take yet: kept, tagged with the current Owner key, and run after the
    // next loaded projection when that key is still current and personal data can take changes.
    void queueEdit(std::function<void()> apply);
    // Whether personal data can take changes now; registered by the account binding. Unset: not yet.
    static void setReadyForChanges(std::function<bool()> ready);

    // "dictionary.json" and the owner's view file.
    static QString legacyFile();
    static QString viewFile(const QString& owner);

    // The JSON array of words of both files; decoding fails as a whole (Json::DecodeError).
    static QByteArray encodeWords(const QList<Word>& words);
    static QList<Word> decodeWords(const QByteArray& json);
    // A record or a learning row as a word, or none; the carried-over maps are by word key.
    static std::optional<Word> wordFromPersonalRecord(const PersonalRecord& record,
                                                      const QHash<QString, double>& dates,
                                                      const QHash<QString, QUuid>& ids);
    static std::optional<Word> wordFromLearningRow(const PersonalLearningRow& row);
    // Trimmed of white space and line breaks, lower-cased.
    static QString wordKey(const QString& text);

    // For tests: the store's queue, to wait for its work.
    SerialQueue& io() const { return *m_io; }

Q_SIGNALS:
    void wordsChanged();
    void isLoadingChanged();
    void loadingErrorChanged();

private:
    struct PendingEdit {
        QString owner;
        std::function<void()> apply;
    };

    void setWords(const QList<Word>& words);
    void setIsLoading(bool loading);
    void setLoadingError(const QString& error);
    void prunePendingEdits();
    void applyLegacyWords(const QUuid& ticket, const QList<Word>& words);
    void loadOwnerRows(const QString& owner, const QUuid& ticket);
    void projectRecords(const QList<Word>& shown, const QList<PersonalRecord>& records, bool loaded,
                        const std::optional<QString>& owner, const QString& active, const QUuid& ticket,
                        std::function<void()> completion);
    void applyProjection(const QUuid& ticket, const QString& active, bool loaded, const QList<Word>& list,
                         const std::function<void()>& completion);

    std::unique_ptr<SerialQueue> m_io;
    QList<Word> m_words;
    bool m_isLoading = true;
    QString m_loadingError;
    QUuid m_projectionTicket;
    QList<PendingEdit> m_pendingEdits;

    // The manual terms of the published words, for readers on other threads.
    mutable std::mutex m_termsLock;
    std::shared_ptr<const QStringList> m_manualTerms;
};

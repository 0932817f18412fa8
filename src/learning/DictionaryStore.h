#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class DictionaryUndo;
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
    // The same lists of the shared store, for the readers on other threads (recognition sessions, clean-up
    // requests, history retries), which must not make it: none until shared() has made it.
    static QStringList sharedManualTerms();
    static QStringList sharedSpeechContextTerms();
    static QStringList sharedRetryContextTerms();

    // Driven by the account binding, all on the main thread.
    void beginLoading();
    void switchOwner(const QString& owner);
    void failLoading(const QString& message);
    void applySynced(const QList<PersonalRecord>& records, bool loaded, const std::optional<QString>& owner,
                     std::function<void()> completion = {});

    // The user's edits, on the main thread. Each waits while personal data cannot take changes (queued for
    // the current Owner key and replayed after the next loaded projection), records the change before it
    // publishes the new list, keeps the discovery blocklist ("auto-discovery-blocked") in step, drops what
    // the contextual corrections learned and asks for a sync 1.5 s after the last edit.
    static constexpr int maxWordCharacters = 60;
    static constexpr int syncDelayMs = 1500;

    // One word typed by the user, trimmed; refused when empty, over 60 characters or equal to a word ignoring
    // case. True when the list changed.
    bool add(const QString& text);
    // One word per line, each trimmed; empty, too long and duplicate lines are skipped.
    void addLines(const QString& text);
    // Replaces the word's text with the trimmed text as a new word of the user's own, first in the list; the
    // new text is checked first (1 to 60 characters, no other word equal ignoring case) and the list goes
    // from the old to the new in one step, so the word is never lost on the way.
    void rename(const QUuid& id, const QString& text);
    // Removes the words with these ids, putting their keys on the blocklist. True when the list changed.
    bool remove(const QSet<QUuid>& ids);
    // Brings words back with their ids, texts, flags and dates (skipping texts already listed); the list is
    // then sorted newest first. True when the change was taken.
    bool restore(const QList<Word>& restored);
    // Removes the words and, when that changed the list and `undo` is given, registers the undo that brings
    // them back ("Delete Word" / "Delete Words"). A removal that has to wait registers nothing.
    void deleteWords(const QSet<QUuid>& ids, DictionaryUndo* undo);
    // The steps `deleteWords` registers; each registers its inverse when it changed the list.
    void undoDelete(const QList<Word>& words, DictionaryUndo* undo);
    void redoDelete(const QList<Word>& words, DictionaryUndo* undo);
    // The undo action's name for this many words, in the interface language.
    static QString deleteActionName(qsizetype count);
    // A stable sort by `added`, later first.
    static void sortNewestFirst(QList<Word>& words);

    // Records a change of the list as personal data (the account binding): false refuses the edit. Unset:
    // nothing records yet and every edit is taken.
    static void
    setChangeRecorder(std::function<bool(const QList<Word>& next, const QList<Word>& current)> record);
    // Hands a multi-line addition to the account binding, which records the words and projects them back.
    // Unset: the lines are added here, as `add` would one by one.
    static void setWordBatchRecorder(std::function<void(const QString& text)> record);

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
    bool deferIfNotReady(std::function<void()> replay);
    bool commit(const QList<Word>& next);
    void scheduleSync();
    // Adds the lines' words (trimmed, 1 to 60 characters, new ignoring case) in one step, each first in turn.
    bool addBatch(const QStringList& lines);
    // Applies `change` to the active owner's blocklist and saves it; false when it could not be read or
    // saved.
    static bool updateBlocklist(const std::function<void(QSet<QString>&)>& change);
    void applyProjection(const QUuid& ticket, const QString& active, bool loaded, const QList<Word>& list,
                         const std::function<void()>& completion);

    std::unique_ptr<SerialQueue> m_io;
    QList<Word> m_words;
    bool m_isLoading = true;
    QString m_loadingError;
    QUuid m_projectionTicket;
    QList<PendingEdit> m_pendingEdits;
    quint64 m_syncGeneration = 0;

    // The manual terms of the published words, for readers on other threads.
    mutable std::mutex m_termsLock;
    std::shared_ptr<const QStringList> m_manualTerms;
};

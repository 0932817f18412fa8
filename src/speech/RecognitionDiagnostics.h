#pragma once

#include "base/Error.h"
#include "base/Json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class SerialQueue;

// An encrypted journal, on this machine only, of what the recognizer saw and answered in each round: one file
// per round ("<begin ms>-<UUID>.asrd") holding a begin record, the context sent with each connection and
// every recognizer message that carried tokens. Kept for 7 days and 20 rounds at most; exported in plain JSON
// by runExportCommand. Callers only read the clock and queue work; every file and cipher call runs on the
// queue "velmora.recognition-diagnostics".
class RecognitionDiagnostics {
public:
    class Failure : public Error {
    public:
        enum class Kind { invalidJournal, cannotCreateOutput };
        explicit Failure(Kind kind, QString description = {})
            : Error(QStringLiteral("Velmora.RecognitionDiagnostics.Failure"), qint64(kind),
                    std::move(description))
            , m_kind(kind) {}
        Kind kind() const { return m_kind; }

    private:
        Kind m_kind;
    };

    // The at-rest envelope of the records (the history's local cipher under the label
    // "recognition-diagnostics", handed in by the composition root). Each call throws on failure.
    struct Cipher {
        std::function<QByteArray(const QByteArray& plain, const QString& kind, const QString& id)> seal;
        std::function<QByteArray(const QByteArray& envelope, const QString& kind, const QString& id)> open;
    };
    // Throws when the key cannot be had (missing without permission to create it, keychain locked).
    using CipherFactory = std::function<Cipher(bool mayCreate)>;
    // Seconds since 1970.
    using Now = std::function<double()>;

    static constexpr quint32 maxRecordBytes = 16'777'216;
    static constexpr int keptJournals = 20;
    static constexpr double keptSeconds = 604'800; // 7 days
    static constexpr int maintenanceIntervalMs = 60'000;
    static inline const QString extension = QStringLiteral("asrd");
    static inline const QString recordKind = QStringLiteral("recognition-diagnostic");
    static inline const QString cipherLabel = QStringLiteral("recognition-diagnostics");

    // The shared instance over Application Support / "Velmora/recognition-diagnostics" and the factory
    // installed with setSharedCipherFactory; maintenance starts with it.
    static RecognitionDiagnostics& shared();
    // Set by the composition root before the shared instance is first used.
    static void setSharedCipherFactory(CipherFactory factory);
    static QString defaultDirectory();

    RecognitionDiagnostics(QString directory, CipherFactory cipherFactory, Now now, bool startMaintenance);
    ~RecognitionDiagnostics();
    RecognitionDiagnostics(const RecognitionDiagnostics&) = delete;
    RecognitionDiagnostics& operator=(const RecognitionDiagnostics&) = delete;

    const QString& directory() const { return m_directory; }
    SerialQueue& queue() const { return *m_queue; }

    // Any thread. Starts a journal and returns its name (its handle) at once.
    QString beginTrace(const std::optional<QString>& trace = std::nullopt);
    // Any thread. Stamps "time" now and queues the record; dropped when the journal is gone.
    void append(const QString& journal, Json::Value record);
    // Any thread. The context sent when a connection opened (reused false) or an utterance began on an open
    // one (reused true); `text` absent when the configuration carried none.
    void recordContext(const QString& journal, const std::optional<QString>& text, bool connectionReused);

    // On the queue. Deletes journals 7 days old or more and all but the 20 newest. Throws PosixError.
    void prune();
    // The ".asrd" files of the folder in ascending name order; empty when it cannot be listed.
    QStringList journalFiles() const;
    // On the queue. Every journal, oldest first, as {"events", "id", "trace"}. Throws. Without `skipped` a
    // damaged journal fails the whole read; with it, damaged records are skipped and counted there.
    Json::Value readAll(int* skipped = nullptr);
    // One journal file read back whole. Throws Failure (invalidJournal) when anything in it is damaged.
    static Json::Value readJournal(const QString& path, const Cipher& cipher);
    // One journal file read as far as it goes: a record that does not open or parse is skipped (its length
    // still frames the next), a cut-off tail ends the read; each adds one to `skipped`. A journal without a
    // usable begin record is left out whole, its readable records counted as skipped too.
    static std::optional<Json::Value> readJournal(const QString& path, const Cipher& cipher, int& skipped);
    // Reads every journal on the queue and writes what can be read, pretty and sorted, to a new file at
    // `path` (0600, never over an existing file or through a link); returns the count of records skipped as
    // damaged. A failure leaves no output behind. Throws.
    int exportTo(const QString& path);
    int exportTo(const QByteArray& nativePath);

    // "--recognition-export <output.json>": the exit status (0, 1 also when records were skipped, 2);
    // messages on standard error only. The arguments as the process got them.
    static int runExportCommand(const QList<QByteArray>& arguments);

    // The length-prefixed sealed form of one record of `journal`. Throws Failure (invalidJournal) when too
    // large, or the cipher's failure.
    static QByteArray encodeRecord(const Json::Value& record, const QString& journal, const Cipher& cipher);

private:
    void writeBegin(const QString& journal, const Json::Value& record);
    void writeRecord(const QString& journal, const Json::Value& record);
    void scheduleMaintenance();
    static void logStorageFailure();
    double nowSeconds() const { return m_now(); }

    QString m_directory;
    CipherFactory m_cipherFactory;
    Now m_now;
    std::shared_ptr<std::atomic<bool>> m_alive;
    // Last, so queued work still finds every other member while the queue drains in the destructor.
    std::unique_ptr<SerialQueue> m_queue;
};

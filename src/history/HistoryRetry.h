#pragma once

#include "base/HookList.h"
#include "history/HistoryEntry.h"
#include "history/HistoryReclean.h"

#include <QCoro/QCoroFwd>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

class HistoryStore;
struct SonioxAccess;

// A second chance for a failed round: for a round that failed in recognition, ended as silence or was
// interrupted, streams its stored recording again through a new recognition session at real-time pace, cleans
// the new transcript up and writes both texts back; for a round whose clean-up failed, runs only the clean-up
// again on the stored raw text. Every step after an await checks that the owner, the session token and the
// entry are still the same, and writes nothing otherwise. Main thread.
class HistoryRetry : public QObject {
    Q_OBJECT

public:
    // What a retry needs of a real-time recognition session; the recognizer's session implements it. Every
    // call but finish() returns at once; the failure handler may run on the session's own thread.
    class Recognizer {
    public:
        virtual ~Recognizer() = default;
        virtual void setFailureHandler(std::function<void(const QString& reason)> handler) = 0;
        virtual void beginUtterance(const QString& trace) = 0;
        // Builds the configuration (terms under "terms") and connects.
        virtual void start(const SonioxAccess& access, const QJsonObject& context) = 0;
        virtual void sendAudio(const QByteArray& pcm) = 0;
        // The utterance's final text, empty when nothing was recognised. Never throws.
        virtual QCoro::Task<QString> finish() = 0;
        virtual void close() = 0;
    };
    using MakeRecognizer = std::function<std::unique_ptr<Recognizer>()>;

    struct Services {
        MakeRecognizer makeRecognizer;                           // none: no recognizer here
        std::function<QCoro::Task<SonioxAccess>()> speechAccess; // default: the backend's
        HistoryReclean::Cleanup cleanup;                         // default: the backend's
    };

    static constexpr int chunkBytes = 3200; // 100 ms of 16 kHz mono 16-bit audio
    static constexpr int chunkIntervalMs = 100;
    static constexpr int wavHeaderBytes = 44;

    // Over the shared history store; the recognizer comes from setRecognizerFactory.
    static HistoryRetry& shared();
    // The composition root installs the recognition session here once it exists.
    static void setRecognizerFactory(MakeRecognizer make);
    // Each reported attempt ("ok" or "fail", whole milliseconds); observability registers here.
    static HookList<const QString&, qint64>& attemptReported();

    HistoryRetry(HistoryStore& store, Services services, QObject* parent = nullptr);

    const QSet<QUuid>& running() const { return m_running; }

    // The new clean text when the attempt succeeded; nothing when it failed or was skipped.
    QCoro::Task<std::optional<QString>> retry(HistoryEntry entry, bool hasAudio);

    bool isStillValid(const QString& owner, const std::optional<QString>& token, const QUuid& id) const;
    static QString currentOwner() { return HistoryReclean::currentOwner(); }

Q_SIGNALS:
    void runningChanged();

private:
    enum class Outcome { done, failed, skipped };
    struct Attempt;
    struct Result {
        Outcome outcome = Outcome::skipped;
        QString clean;
    };
    QCoro::Task<Result> audioAttempt(Attempt& attempt);
    QCoro::Task<Result> cleanupAttempt(Attempt& attempt, QString text);
    QCoro::Task<std::optional<QByteArray>> readRecording(QUuid id);
    Result writeBack(Attempt& attempt, const QString& raw, std::optional<HistoryFailureStage> failure);
    void setRunning(const QUuid& id, bool running);

    HistoryStore& m_store;
    Services m_services;
    QSet<QUuid> m_running;
};

#pragma once

#include <QByteArray>
#include <QCoro/QCoroFwd>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <vector>

class Defaults;
class HttpSession;
class HttpTask;

// True when `text` has 1 to 40 characters, all digits, dots and hyphens.
bool isValidVersionString(const QString& text);
// The running build's value for a bundle key ("CFBundleShortVersionString", "CFBundleVersion") when it is a
// valid version text, else "0".
QString bundleInfoString(const QString& key);
// Tests: what bundleInfoString reads in place of the build's values (a key missing from the map is missing);
// none restores the build's.
void setBundleInfoForTesting(const std::optional<QVariantMap>& info);

// The user's opt-in log of named product events: a few bounded numbers and codes, never user text. It lives
// in one JSON file, goes to the backend in batches, and every change of consent throws it away and starts a
// new anonymous installation identity. Main thread only.
class Observability : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)

public:
    struct Event {
        QString id;
        QString name;
        qint64 at = 0; // ms since 1970
        std::optional<qint64> durationMs;
        std::optional<QString> code;
        std::optional<qint64> connectMs;
        std::optional<qint64> firstTextMs;
        std::optional<qint64> reconnects;
        bool operator==(const Event&) const = default;
    };
    struct Entry {
        QString version;
        QString build;
        Event event;
        bool operator==(const Entry&) const = default;
    };
    struct State {
        QString installation;
        std::optional<double> consentAt; // seconds since 1970
        std::vector<Entry> entries;
        QStringList diagnosticKeys;

        // None when the text is not JSON, lacks a required member or has one of the wrong type.
        static std::optional<State> decode(const QByteArray& json);
        QByteArray encode() const;
    };

    // One period's crash and hang reports of an earlier run.
    struct Diagnostic {
        QString version;
        QString build;
    };
    struct DiagnosticPayload {
        double begin = 0; // seconds since 1970
        double end = 0;
        QList<Diagnostic> crashes;
        QList<Diagnostic> hangs;
    };

    static constexpr int maxEntries = 100;
    static constexpr int maxDiagnosticKeys = 100;
    static constexpr qint64 maxDurationMs = 3'600'000;
    static constexpr qint64 maxReconnects = 50;
    static constexpr qint64 keepMs = 604'800'000; // seven days
    static constexpr int batchEvents = 20;
    static constexpr qsizetype maxBatchBytes = 24'576;
    static constexpr int uploadIntervalMs = 60'000;
    static inline const QString enabledKey = QStringLiteral("observability.enabled.v1");

    // The process's one store, over the standard defaults, "observability-v1.json" in the data folder, the
    // shared HTTP session and the backend's base URL; it observes the event notification and uploads every
    // minute. Made on first use.
    static Observability& shared();
    // With `subscribesToSystem` the store observes the event notification and runs the upload timer.
    Observability(Defaults& defaults, QString storagePath, HttpSession& session, QUrl endpoint,
                  bool subscribesToSystem, QObject* parent = nullptr);
    ~Observability() override;

    bool enabled() const { return m_enabled; }
    // A new value discards the log, renews the installation id and cancels an upload in flight.
    void setEnabled(bool enabled);

    // Records one event at `atMs` (now when absent); an event the rules refuse is dropped without a trace.
    void record(const QString& name, std::optional<qint64> durationMs = std::nullopt,
                const std::optional<QString>& code = std::nullopt, std::optional<qint64> atMs = std::nullopt);
    // The "speech_done" fields as the round logs them: "duration_ms", "code", "connect_ms", "first_text_ms",
    // "reconnects"; a value of another type counts as absent.
    void recordSpeechDone(const QVariantMap& fields);
    // The event notification's user info: "name", "at" (a date), "duration_ms", "code". Recorded on a later
    // turn of the event loop, with the time of posting.
    void handleEventNotification(const QVariantMap& info);
    // Crash and hang reports; each diagnostic counts once (by its key), and only from consent onward.
    void handleDiagnostics(const QList<DiagnosticPayload>& payloads);

    // Hands the crash and hang records earlier runs left in `folder` to handleDiagnostics, then removes them
    // (also when consent is off: they are never reported then).
    void takeCrashReports(const QString& folder);

    // Starts one telemetry request when consent is on, none is in flight and there is something to send.
    void upload();
    // The application became active or resigned active.
    void applicationActivationChanged();

    void prune();
    void save();

    static bool allowsCode(const QString& name, const std::optional<QString>& code);
    static const QStringList& allowedNames();
    // The stored form of a diagnostic's key: SHA-256 hex of "kind|begin|end|version|build|position".
    static QString diagnosticKey(const QString& kind, double begin, double end, const QString& version,
                                 const QString& build, int position);
    // The shortest decimal text that reads back as the same double, ".0" added to a whole value.
    static QString secondsText(double seconds);
    // The body of one batch (the oldest entries of one version and build) and the ids it carries; none when
    // there is nothing to send or it would be too large.
    std::optional<std::pair<QByteArray, QStringList>> nextBatch() const;

    const State& state() const { return m_state; }
    bool sending() const { return m_sending; }
    QString storagePath() const { return m_storagePath; }

Q_SIGNALS:
    void enabledChanged(bool enabled);
    // A telemetry request ended and its outcome was applied (tests wait for it).
    void uploadFinished(bool accepted);

private:
    void append(Entry entry);
    bool accepts(const QString& name, const QString& version, const QString& build,
                 const std::optional<QString>& code, qint64 atMs) const;
    State freshState() const;
    QCoro::Task<void> send(QByteArray body, QStringList ids, QUuid epoch);
    void scheduleTick();

    Defaults& m_defaults;
    QString m_storagePath;
    HttpSession& m_session;
    QUrl m_endpoint;
    bool m_subscribesToSystem;
    bool m_enabled = false;
    State m_state;
    QUuid m_epoch;
    bool m_sending = false;
    std::shared_ptr<HttpTask> m_request;
};

#pragma once

#include <QByteArray>
#include <QCoro/QCoroFwd>
#include <QJsonObject>
#include <QString>
#include <optional>

class Defaults;

// One piece of user feedback for the backend's "v1/support": the record, where it is kept as a draft, the
// sanitized diagnostics that go with it, the exchange with its one retry, and when a reply counts as
// accepted. Its caller is the feedback form.
namespace SupportFeedbackForm {

inline constexpr qsizetype maxMessageUnits = 2000;

struct Draft {
    QString id; // lower-case UUID
    QString message;
    QString platform = QStringLiteral("mac");
    QString version;
    QString build;
    std::optional<QString> diagnostics; // the export's JSON text, once collected

    bool operator==(const Draft&) const = default;

    // A record of this build for `id` and `message`, without diagnostics.
    static Draft make(const QString& id, const QString& message);
    // Stored form: compact JSON, "diagnostics" only when present.
    QByteArray encode() const;
    // None when a required key is missing or not a text.
    static std::optional<Draft> decode(const QByteArray& bytes);
};

// "support.draft.v1." and the SHA-256 hex of the owner (the signed-in account's owner key).
QString draftKey(const QString& owner);

// The sanitized export of the diagnostics log for this build and version, read on a thread of its own; "[]"
// when nothing could be collected. Never fails.
QCoro::Task<QString> collectDiagnostics(QString build, QString version);

// The wire body, keys sorted; "diagnostics" only when asked for and the record's text is a non-empty JSON
// array of objects.
std::optional<QByteArray> requestBody(const Draft& draft, bool includeDiagnostics);

struct Outcome {
    bool answered = false;            // a 200 with a JSON body
    std::optional<QJsonObject> reply; // when that body was an object
};
// POST "v1/support" with the token, 15 s; a 400 to a request with diagnostics is sent once more without.
QCoro::Task<Outcome> post(Draft draft, QString token);

// True when the reply says "ok" and echoes `id` (case aside); then the saved record under `draftKey` (when
// given) is removed from `defaults`.
bool isAccepted(const std::optional<QJsonObject>& reply, const QString& id,
                const std::optional<QString>& draftKey, Defaults& defaults);

} // namespace SupportFeedbackForm

#pragma once

#include <QCoroFwd>
#include <QString>
#include <optional>
#include <stop_token>

class QJsonObject;
struct HttpRequest;

// The small operations of the backend client that other components call directly.
namespace Backend {

// Posts "Velmora.observability" with "name", "at" (now, as a date), and "duration_ms" and "code" when given.
// Callable from any thread; observers run as the notification center delivers. Never fails.
void emitEvent(const QString& name, std::optional<qint64> durationMs = std::nullopt,
               const std::optional<QString>& code = std::nullopt);

// The recovery request of a clean-up request carries "X-Velmora-Recovery" "2" when the clean-up request had
// exactly "2", else "1".
void copyRecoveryHeader(const HttpRequest& cleanupRequest, HttpRequest& recoveryRequest);

// Uploads the learned domain profile to "v1/profile" (60 s). A 401 fails the upload and never signs out.
// Throws what Backend::send throws; a stop of `cancel` ends the transfer with its cancellation error.
QCoro::Task<QJsonObject> postProfile(QJsonObject body, std::stop_token cancel = {});

} // namespace Backend

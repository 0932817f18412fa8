/*
 * Three independent helpers around the request core: one turns a named event into a notification,
 * one carries a header value from one request to another, and one uploads a body through
 * authorizedRequest() and send().
 */
#include "backend/BackendEvents.h"

#include "backend/Backend.h"
#include "base/Clock.h"
#include "base/NotificationCenter.h"
#include "net/HttpSession.h"

#include <QCoroTask>
#include <QDateTime>
#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;

namespace Backend {

void emitEvent(const QString& name, std::optional<qint64> durationMs, const std::optional<QString>& code) {
    QVariantMap info{
        {u"name"_s, name},
        {u"at"_s, QDateTime::fromMSecsSinceEpoch(Clock::current().nowMs(), Qt::UTC)},
    };
    // An absent value leaves its key out, so an observer can tell a duration of 0 from none.
    if (durationMs) {
        info.insert(u"duration_ms"_s, *durationMs);
    }
    if (code) {
        info.insert(u"code"_s, *code);
    }
    NotificationCenter::instance().post(Notifications::observability, info);
}

void copyRecoveryHeader(const HttpRequest& cleanupRequest, HttpRequest& recoveryRequest) {
    const auto value = cleanupRequest.headers.value("X-Velmora-Recovery");
    // Anything but exactly "2", such as "3", becomes "1".
    recoveryRequest.headers.set("X-Velmora-Recovery", value == QByteArray("2") ? "2" : "1");
}

QCoro::Task<QJsonObject> postProfile(QJsonObject body, std::stop_token cancel) {
    HttpRequest request = authorizedRequest(u"v1/profile"_s, "POST", body);
    // Set after building, because authorizedRequest() starts the request with its own shorter
    // timeout.
    request.timeoutSeconds = 60;
    SendOptions options;
    options.signOutOnUnauthorized = false;
    options.cancel = std::move(cancel);
    co_return co_await send(std::move(request), options);
}

} // namespace Backend

#include "backend/BackendEvents.h"

#include "backend/HttpSession.h"
#include "base/Clock.h"
#include "base/NotificationCenter.h"

#include <QDateTime>

using namespace Qt::Literals::StringLiterals;

namespace Backend {

void emitEvent(const QString& name, std::optional<qint64> durationMs, const std::optional<QString>& code) {
    QVariantMap info{
        {u"name"_s, name},
        {u"at"_s, QDateTime::fromMSecsSinceEpoch(Clock::current().nowMs(), Qt::UTC)},
    };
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
    recoveryRequest.headers.set("X-Velmora-Recovery", value == QByteArray("2") ? "2" : "1");
}

} // namespace Backend

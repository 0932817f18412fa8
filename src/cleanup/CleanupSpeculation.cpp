/*
 * Provides a lock-guarded flag that tasks can share, and two stateless helpers that turn a time
 * span into milliseconds and a health answer into a yes or no.
 */
#include "cleanup/CleanupSpeculation.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace CleanupSpeculation {

bool Outcome::value() const {
    std::lock_guard lock(m_lock);
    return m_value;
}

void Outcome::setValue(bool used) {
    std::lock_guard lock(m_lock);
    m_value = used;
}

std::optional<qint64> elapsedMilliseconds(std::optional<double> startSeconds, double endSeconds) {
    if (!startSeconds) {
        return std::nullopt;
    }
    const double ms = std::round((endSeconds - *startSeconds) * 1000.0);
    // A span of 0.2346 s gives 235, and an end before the start gives 0. Values that are not
    // finite also give 0, since casting them would be undefined.
    return std::isfinite(ms) && ms >= 1 ? qint64(ms) : 0;
}

bool readServerFlag(const std::optional<QByteArray>& body, int status) {
    if (status != 200 || !body) {
        return false;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return false;
    }
    const QJsonValue flag = document.object().value(u"cleanup_speculative"_s);
    // The type check keeps a number 1 or a string "true" from switching speculation on.
    return flag.isBool() && flag.toBool();
}

} // namespace CleanupSpeculation

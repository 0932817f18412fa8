#pragma once

#include "base/Error.h"

#include <QJsonObject>

namespace Backend {

// The failure of the backend's account and personal-data requests: the HTTP status (0 when the answer was not
// an HTTP answer), the answer's "error" text (else "network") and the answer's JSON object (empty when the
// body was not one).
class PersonalFailure : public Error {
public:
    PersonalFailure(int status, QString code, QJsonObject details = {})
        : Error(QStringLiteral("Backend.PersonalFailure"), status, code)
        , m_status(status)
        , m_code(std::move(code))
        , m_details(std::move(details)) {}

    int status() const { return m_status; }
    const QString& serverCode() const { return m_code; }
    const QJsonObject& details() const { return m_details; }
    // "http_status" and the first 60 characters of the server's error text.
    QVariantMap logFields() const override;

private:
    int m_status;
    QString m_code;
    QJsonObject m_details;
};

} // namespace Backend

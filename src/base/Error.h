#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <exception>

// The base of the program's thrown errors. Like the platform error model of the design, every error has a
// domain (the error type's name, such as "Backend" or "PersonalCrypto.Failure") and an integer code; the
// diagnostics log records both. The description is for logs only, after redaction, never for users.
class Error : public std::exception {
public:
    Error(QString domain, qint64 code, QString description = {});

    const QString& domain() const { return m_domain; }
    qint64 code() const { return m_code; }
    const QString& description() const { return m_description; }
    const char* what() const noexcept override { return m_what.constData(); }

    // Fields an error type adds to its "error_domain" and "error_code" in the diagnostics log; values follow
    // the log's field rules.
    virtual QVariantMap logFields() const { return {}; }

private:
    QString m_domain;
    qint64 m_code;
    QString m_description;
    QByteArray m_what;
};

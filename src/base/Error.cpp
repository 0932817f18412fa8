/*
 * Formats the what() text once, as in "Backend 5: refused", so that what() merely returns a stored
 * pointer.
 */
#include "base/Error.h"

Error::Error(QString domain, qint64 code, QString description)
    : m_domain(std::move(domain))
    , m_code(code)
    , m_description(std::move(description)) {
    m_what = (m_domain + u' ' + QString::number(m_code) +
              (m_description.isEmpty() ? QString() : QStringLiteral(": ") + m_description))
                 .toUtf8();
}

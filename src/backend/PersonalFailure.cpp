/*
 * Builds the log fields of a failed request, capping the server's text to keep entries short.
 */
#include "backend/PersonalFailure.h"

#include "base/Text.h"

using namespace Qt::Literals::StringLiterals;

namespace Backend {

QVariantMap PersonalFailure::logFields() const {
    return {{u"http_status"_s, m_status}, {u"server_error"_s, Text::graphemePrefix(m_code, 60)}};
}

} // namespace Backend

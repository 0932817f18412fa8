#include "app/SupportDiagnostics.h"

#include "base/Paths.h"

// Placeholder until the log writer lands: records are accepted and not yet written.
namespace SupportDiagnostics {

void log(const QString&, const Fields&) {}
void log(const QString&, const std::optional<QString>&, const Fields&) {}
Fields errorFields(const std::exception&) {
    return {};
}
QString logFileURL() {
    return Paths::logs() + QStringLiteral("/diagnostics/mac.jsonl");
}
QString millisecondsText(const std::optional<QDateTime>&, const std::optional<QDateTime>&) {
    return QStringLiteral("-");
}
void flush() {}

} // namespace SupportDiagnostics

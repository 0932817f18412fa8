#pragma once

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QVariantMap>
#include <exception>
#include <optional>

// The program-wide diagnostics log and the small functions around it.
namespace SupportDiagnostics {

// Field values must be JSON-compatible: text, integers, finite doubles, booleans, and lists or maps of these.
// A record holding anything else is dropped.
using Fields = QVariantMap;

// Returns at once; the record is built and written on the log's own queue. Callable from any thread.
void log(const QString& event, const Fields& fields = {});
void log(const QString& event, const std::optional<QString>& traceId, const Fields& fields);

// "error_domain" and "error_code" of an error, plus "http_status" and "server_error" for backend failures.
Fields errorFields(const std::exception& error);

QString logFileURL();

// Whole milliseconds from `earlier` to `later` as text, or "-" when either is absent.
QString millisecondsText(const std::optional<QDateTime>& later, const std::optional<QDateTime>& earlier);

// Waits until every record logged so far is written; for tests, benchmarks and quitting.
void flush();

} // namespace SupportDiagnostics

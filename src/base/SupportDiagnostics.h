#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <exception>
#include <optional>

// The program-wide diagnostics log and the small functions around it. The log is a JSON Lines file (see
// logFileURL) with up to three rotated copies beside it; each line is one record with the caller's fields and
// "event", "timestamp", "session_id", "uptime_ms", "process", "version" and, when given, "trace_id".
namespace SupportDiagnostics {

// Field values must be JSON-compatible: text, integers, finite doubles, booleans, and lists or maps of these.
// A record holding anything else is dropped.
using Fields = QVariantMap;

// Returns at once; the record is built and written on the log's own queue ("velmora.diagnostics"). Callable
// from any thread; the records of one thread are written in call order. Failures drop the one record.
void log(const QString& event, const Fields& fields = {});
void log(const QString& event, const std::optional<QString>& traceId, const Fields& fields);

// "error_domain" and "error_code" of an error. An Error gives its own domain and code plus its logFields()
// (a Backend::PersonalFailure adds "http_status" and "server_error"); any other exception
// gives its C++ type name (such as "std::runtime_error") as the domain and 0 as the code, except a
// std::system_error, whose code is its error value.
Fields errorFields(const std::exception& error);
// The same for a caught exception; one that is no std::exception gives "unknown" and 0.
Fields errorFields(const std::exception_ptr& error);

// $XDG_STATE_HOME/Velmora/Logs/diagnostics/mac.jsonl.
QString logFileURL();

// Whole milliseconds from `earlier` to `later` as text (negative when reversed), or "-" when either is
// absent or invalid.
QString millisecondsText(const std::optional<QDateTime>& later, const std::optional<QDateTime>& earlier);

// Waits until every record logged so far is written; for tests, benchmarks and quitting.
void flush();

// The random upper-case UUID that marks this process's records, created on first use.
QString processSessionID();

} // namespace SupportDiagnostics

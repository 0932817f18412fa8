#pragma once

#include "base/Json.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <optional>
#include <vector>

namespace Text {
class Regex;
}

// The sanitized extract of the diagnostics log that goes with support feedback: only records of the running
// version whose event and fields are on fixed allow-lists, rebuilt from validated values, the latest rounds
// of each kind plus a few stand-alone records, at most 96 records and 24,000 bytes of JSON. No free text,
// identifier or personal data leaves the computer.
namespace SupportDiagnostics {

// One exported record: a JSON object with "event", "timestamp_ms", "uptime_ms", "build", an optional
// "trace_id" and the allow-listed fields that passed their checks.
using ExportRecord = Json::Value;

// The stand-alone records kept beside the chosen rounds, each the most recent ones in time order.
struct ExportTails {
    std::vector<ExportRecord> speechLanguage; // the last 6 "speech_language" records
    std::vector<ExportRecord> untraced;       // the last 8 other records without a trace id
    std::vector<ExportRecord> keyboard;       // the last 12 keyboard-engine records
};

inline constexpr int exportMaximumRecords = 96;
inline constexpr qsizetype exportMaximumBytes = 24'000;

// Reads the "*.jsonl*" files of `folder` and returns the extract as a JSON array with sorted keys, or "[]"
// when nothing survives. Never fails; reads only. (`export` itself is a C++ keyword.)
QString exportDiagnostics(const QString& folder, const QString& build, const QString& version);

// One log line (UTF-8) as an exported record, or none when the line is too long, malformed, of an event not
// on the lists, or of another build or version.
std::optional<ExportRecord> sanitizeRecord(const QByteArray& line, const QString& build,
                                           const QString& version, bool keyboardEventsAccepted);

// Picks the records to send from the exported records sorted by time.
std::vector<ExportRecord> selectForExport(const std::vector<ExportRecord>& records);
// The records of the chosen traced rounds plus the tails, each distinct record once, sorted by time.
std::vector<ExportRecord> assembleExport(const std::vector<ExportRecord>& tracedRecords,
                                         const QSet<QString>& chosenTraceIds, const ExportTails& tails);
// True when the list has at most 96 records and its JSON encoding at most 24,000 bytes.
bool exportFits(const std::vector<ExportRecord>& records);

// "translate", "rewrite", "cleanup" or "other", from the event names of one round's records.
QString roundKind(const QSet<QString>& eventNames);

// The allow-lists.
const QSet<QString>& exportEvents();
const QSet<QString>& keyboardEvents();
const QSet<QString>& numericFields();
const QSet<QString>& flagFields();
const QSet<QString>& textFields();

// The checks of exported values, matched against the whole value.
const Text::Regex& buildPattern();     // ^[0-9]{1,20}$
const Text::Regex& traceIDPattern();   // ^[-A-Za-z0-9._]{1,96}$
const Text::Regex& textFieldPattern(); // ^[-A-Za-z0-9_.>:]{1,100}$

} // namespace SupportDiagnostics

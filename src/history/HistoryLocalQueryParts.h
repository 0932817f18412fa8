#pragma once

// What the query and export commands share with the reading of a history database; not for other callers.

#include "history/HistoryLocalCipher.h"
#include "history/HistoryLocalQuery.h"

#include <sqlite3.h>

#include <QByteArray>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace HistoryLocalQuery {

extern const QString unavailable;

// The local cipher of `owner`'s history, as installed by `setMakeCipher` (the keychain's by default).
HistoryLocalCipher accountCipher(const QString& owner);

// One row of a scan, opened off the scanning thread.
struct ScanRow {
    enum class Kind { candidate, nullId, stepError };
    Kind kind = Kind::candidate;
    QString id;
    qint64 date = 0;
    bool cancelled = false;
    QByteArray sealed;
    // Filled by open():
    std::optional<QString> failure; // a Failure message
    std::exception_ptr error;       // any other error (catch-all)
    QByteArray line;                // the export's line, without its newline
    bool lineFailed = false;        // the line could not be written: the export fails as a whole
    std::string raw, clean;         // the query's fields
    std::optional<std::string> app;
    bool matches = true;
};

// A JSON value in its compact form; a value that cannot be encoded fails with `unavailable`.
QByteArray encodeCompact(const Json::Value& value);

// Scans the records in `sql`'s order in batches and hands every candidate, opened, to `take` in order until
// it answers false. `candidate` filters on the plain columns.
// With `damaged` given, a row that does not open or parse is counted there and skipped instead of failing
// the scan.
void scan(sqlite3* db, const char* sql, const HistoryLocalCipher& cipher,
          const std::optional<std::string>& needle, bool requireRaw, size_t firstBatch,
          const std::function<bool(const ScanRow&)>& isCandidate, const std::function<bool(ScanRow&)>& take,
          qint64* damaged = nullptr);

// The earliest date a retention of `days` keeps (0 keeps everything), saturated for hostile values.
qint64 retentionCutoff(qint64 days);

// Writes and flushes `bytes`; false when any of it could not be written.
bool writeStream(FILE* stream, const QByteArray& bytes);

} // namespace HistoryLocalQuery

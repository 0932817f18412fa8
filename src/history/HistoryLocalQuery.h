#pragma once

#include "base/Error.h"
#include "base/Json.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

struct sqlite3;
class HistoryLocalCipher;

// The command-line readers of one account's history database: "--history-query" answers one JSON request
// from standard input on standard output, "--history-export" writes every live record to a new JSON Lines
// file. Both open the file read-only in one snapshot, never take the history lock, never create a key and
// never change the database. Outside text (the request, a search) never reaches SQL.
namespace HistoryLocalQuery {

// A failure with the message the tools print.
class Failure : public Error {
public:
    explicit Failure(QString message)
        : Error(QStringLiteral("Velmora.HistoryLocalQuery.Failure"), 0, message)
        , m_message(std::move(message)) {}
    const QString& message() const { return m_message; }

private:
    QString m_message;
};

inline constexpr qint64 requestLimit = 16'384;
inline constexpr qint64 answerLimit = 8'388'608;
inline constexpr qint64 recordsLimit = 8'387'584;
inline constexpr qint64 sealedLimit = 8'388'608;
inline constexpr int busyTimeoutMs = 1000;

// A read-only connection inside one read transaction, and the whole `meta` table; closed when it goes.
struct ReadOnlyDatabase {
    ReadOnlyDatabase() = default;
    ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
    ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;
    ~ReadOnlyDatabase();
    sqlite3* db = nullptr;
    QMap<QString, QString> meta;
};

struct OwnerAndRetention {
    QString owner;
    qint64 days = 0;
};

// Makes the account's cipher without permission to create a key; the keychain one unless a test sets it.
using MakeCipher = std::function<HistoryLocalCipher(const QString& owner)>;
void setMakeCipher(MakeCipher makeCipher);

std::unique_ptr<ReadOnlyDatabase> openReadOnly(const QString& path);
// The same for a path of the file system's own bytes (which need not be UTF-8).
std::unique_ptr<ReadOnlyDatabase> openReadOnly(const QByteArray& nativePath);
OwnerAndRetention ownerAndRetention(const QMap<QString, QString>& meta);

// The result object of one request. Throws Failure, or another error for the catch-all message.
Json::Value execute(const QString& command, const Json::Value& arguments, const QByteArray& nativePath);

// Small operations of the request reader. Throw Failure.
qint64 integerArgument(const Json::Value& arguments, const char* key, qint64 fallback, qint64 lowest,
                       qint64 highest);
std::optional<qint64> dateArgument(const Json::Value& arguments, const char* key);
QString asciiLowercased(const QString& text);
// "yyyy-MM-ddTHH:mm:ss.zzzZ" in UTC.
QString isoMilliseconds(qint64 ms);

// What a query reads of a record's plain JSON: whether it is an object, and its top-level "raw", "clean"
// and "app" where they are text (a repeated member counts with its last value).
struct RecordText {
    bool isObject = false;
    std::optional<std::string> raw;
    std::optional<std::string> clean;
    std::optional<std::string> app;
    bool operator==(const RecordText&) const = default;
};
// Empty when the bytes are no JSON or nest too deeply. A quick reader takes the flat records and leaves the
// rest to a SAX parse; `quick` off uses only the latter, for tests that compare the two.
std::optional<RecordText> recordText(const QByteArray& plain, bool quick = true);

// The export's line (without its newline) of a record's plain JSON and its row's id, date and cancelled
// column; empty when the JSON is no object with a text "clean". Throws Json::DecodeError when the bytes are
// no JSON and Failure when the line cannot be written. A quick writer takes the flat records and leaves the
// rest to a JSON tree; `quick` off uses only the latter, for tests that compare the two.
std::optional<QByteArray> exportLine(const QByteArray& plain, const QString& id, qint64 date, bool cancelled,
                                     bool quick = true);
// The quick writer alone: false where it gives up.
bool quickExportLine(const QByteArray& plain, const QString& id, qint64 date, bool cancelled,
                     QByteArray& line);

// The answer line of a request read from `input`, and the exit status (0 or 1).
struct Answer {
    QByteArray line; // JSON and "\n"
    int status = 1;
};
Answer answer(const QStringList& arguments, const QByteArray& input);
// The same over the process's own argument bytes, so a path that is not UTF-8 names the file it names.
Answer answer(const QList<QByteArray>& arguments, const QByteArray& input);

// "--history-query <database>": reads standard input, writes the answer to standard output. The arguments
// as the process got them.
int runQuery(const QList<QByteArray>& arguments);

// "--history-export <output.jsonl>": messages on standard error; 0 exported, 1 failed or records skipped,
// 2 wrong arguments. The arguments as the process got them.
int runExport(const QList<QByteArray>& arguments);
// VELMORA_HISTORY_DB when set and not empty, else every accounts/<name>/history-v2.sqlite that exists.
QStringList locateDatabase();
// The one of several located databases that the export means: the signed-in owner's (none when nobody is
// known to be signed in), else the only one that holds a record (one that cannot be read may); empty when
// that does not decide.
QString pickDatabase(const QStringList& databases, const std::optional<QString>& signedInOwner);
// The owners (e-mail addresses; "local" left out) of the account databases below Application Support whose
// folder is named after the owner they record, the most recently written first. A database that cannot be
// read is left out.
QStringList accountOwners();
// Writes every live record that opens and parses; a damaged one is skipped and counted. The output is written
// whenever the database could be read. Throws Failure or another error.
struct ExportResult {
    qint64 exported = 0;
    qint64 damaged = 0;
};
ExportResult exportJSONL(const QByteArray& nativeDatabasePath, const QByteArray& nativeOutputPath);
ExportResult exportJSONL(const QString& databasePath, const QString& outputPath);
// "skipped 1 damaged record", "skipped 2 damaged records".
QString damagedRecords(qint64 count);

} // namespace HistoryLocalQuery

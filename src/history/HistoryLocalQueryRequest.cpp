/*
 * Answers one history query: a JSON request on standard input, one JSON line on standard output,
 * and exit status 0 or 1. runQuery reads the request and hands it to answer, which checks its
 * form, calls execute and turns failures into an error line. execute opens the database read-only,
 * checks the AI permission stored in it and validates the arguments, then lets scan feed rows
 * through a filter and a collector that builds the page. The permission check has to stay ahead of
 * the scan.
 */
#include "history/HistoryLocalQuery.h"

#include "base/AtomicFile.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Paths.h"
#include "history/HistoryDatabase.h"
#include "history/HistoryFlatJson.h"
#include "history/HistoryLocalCipher.h"
#include "history/HistoryLocalQueryParts.h"

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace HistoryLocalQuery {

namespace {

const QString catchAllQuery =
    QStringLiteral("Encrypted history unavailable. Open Velmora and check local history access.");

} // namespace

// ---- Query

Json::Value execute(const QString& command, const Json::Value& arguments, const QByteArray& nativePath) {
    const std::unique_ptr<ReadOnlyDatabase> database = openReadOnly(nativePath);
    const bool aiAllowed = database->meta.value(QStringLiteral("aiAllowed")) == QStringLiteral("1");
    // Answered before the permission check, so a caller can learn that access is off: ai_allowed
    // is then false while available stays true. A database that does not open throws above and
    // gets no status.
    if (command == QStringLiteral("status")) {
        return {{"ai_allowed", aiAllowed}, {"available", true}};
    }
    if (!aiAllowed) {
        throw Failure(QStringLiteral("AI history access is disabled in Velmora"));
    }
    const OwnerAndRetention account = ownerAndRetention(database->meta);
    const std::optional<qint64> from = dateArgument(arguments, "from");
    const std::optional<qint64> to = dateArgument(arguments, "to");
    if (from && to && *to < *from) {
        throw Failure(QStringLiteral("from must precede to"));
    }
    qint64 limit = 1;
    qint64 offset = 0;
    QString id;
    std::optional<std::string> needle;
    const bool isGet = command == QStringLiteral("get");
    if (isGet) {
        const auto it = arguments.find("id");
        if (it != arguments.end() && it->is_string()) {
            id = QString::fromStdString(it->get<std::string>());
        }
        // A missing or non-string id is still empty here and fails the same way. The length counts
        // UTF-16 units: 256 pass, 257 do not.
        if (id.isEmpty() || id.size() > 256) {
            throw Failure(QStringLiteral("A record id is required"));
        }
    } else if (command == QStringLiteral("search") || command == QStringLiteral("list")) {
        if (command == QStringLiteral("search")) {
            const auto it = arguments.find("query");
            QString query;
            if (it != arguments.end() && it->is_string()) {
                query = QString::fromStdString(it->get<std::string>());
            }
            // Trimming is just the test for a blank query; surrounding spaces stay in the needle.
            if (query.trimmed().isEmpty() || query.size() > 1000) {
                throw Failure(QStringLiteral("A search query of 1–1000 characters is required"));
            }
            needle = asciiLowercased(query).toStdString();
        }
        limit = integerArgument(arguments, "limit", 20, 1, 100);
        offset = integerArgument(arguments, "offset", 0, 0, 100'000);
    } else {
        throw Failure(QStringLiteral("Unknown command"));
    }
    const auto includeIt = arguments.find("include_cancelled");
    const bool includeCancelled =
        includeIt != arguments.end() && includeIt->is_boolean() && includeIt->get<bool>();

    const HistoryLocalCipher cipher = accountCipher(account.owner);
    const qint64 cutoff = retentionCutoff(account.days);

    // The filter applies to get as well: a stored id yields a null record when it is cancelled and
    // include_cancelled is not true, or when it falls outside the retention or the dates. Both
    // date bounds are inclusive.
    const auto isCandidate = [&](const ScanRow& row) {
        return row.date >= cutoff && (!row.cancelled || includeCancelled) && (!from || row.date >= *from) &&
               (!to || row.date <= *to) && (!isGet || row.id == id);
    };
    Json::Value records = Json::Value::array();
    qint64 skipped = 0;
    qint64 total = 0;
    // One record more than the page tells whether another page follows. With limit 20 and offset
    // 40, collecting stops at 21 records; the last is dropped and next_offset becomes 60. With 20
    // or fewer, next_offset is null.
    const size_t wanted = size_t(isGet ? 1 : limit + 1);
    // Returns true to go on and false once enough records are held. Skipping counts matching rows,
    // so offset is a position among matches, not among stored rows.
    const auto take = [&](ScanRow& row) {
        if (!row.matches) {
            return true;
        }
        if (skipped < offset) {
            ++skipped;
            return true;
        }
        Json::Value record = {
            {"app", row.app ? Json::Value(*row.app) : Json::Value(nullptr)},
            {"clean", row.clean},
            {"date", Json::fromString(isoMilliseconds(row.date))},
            {"id", Json::fromString(row.id)},
            {"raw", row.raw},
            {"status", row.cancelled ? "cancelled" : "insertion_unverified"},
        };
        // Measured while the page grows, so an oversized page fails early instead of being built
        // in full. The extra look-ahead record counts too.
        total += encodeCompact(record).size();
        if (total > recordsLimit) {
            throw Failure(QStringLiteral("History result too large; reduce the page size"));
        }
        records.push_back(std::move(record));
        return records.size() < wanted;
    };
    // The id breaks ties between equal dates; without it, offsets could repeat or miss records
    // from one page to the next. A plain list passes the number of rows its page needs, capped at
    // 4096: 21 by default. A search cannot know how many rows will match and passes 1024.
    scan(database->db, "SELECT id,date,cancelled,expiresAt,json FROM records ORDER BY date DESC,id ASC",
         cipher, needle, true, needle ? 1024 : std::min<size_t>(4096, size_t(offset) + wanted), isCandidate,
         take);

    if (isGet) {
        return {{"record", records.empty() ? Json::Value(nullptr) : records[0]}};
    }
    Json::Value nextOffset = nullptr;
    if (records.size() > size_t(limit)) {
        records.erase(records.begin() + limit, records.end());
        nextOffset = offset + limit;
    }
    return {{"next_offset", nextOffset}, {"records", std::move(records)}};
}

Answer answer(const QStringList& arguments, const QByteArray& input) {
    QList<QByteArray> native;
    for (const QString& argument : arguments) {
        // Encoded as file names because the third argument is the database path, which the other
        // overload takes as native bytes.
        native.append(QFile::encodeName(argument));
    }
    return answer(native, input);
}

Answer answer(const QList<QByteArray>& arguments, const QByteArray& input) {
    const auto failed = [](const QString& message) {
        return Answer{encodeCompact({{"error", Json::fromString(message)}}) + '\n', 1};
    };
    if (arguments.size() != 3 || arguments[1] != "--history-query") {
        return failed(QStringLiteral("Invalid history query invocation"));
    }
    if (input.size() > requestLimit) {
        return failed(QStringLiteral("Invalid history query request"));
    }
    try {
        // Input that is no JSON says nothing about the history: the request is what is wrong.
        const std::optional<Json::Value> request = Json::parse(input);
        if (!request) {
            return failed(QStringLiteral("Invalid history query request"));
        }
        const auto command = request->find("command");
        const auto args = request->find("args");
        // args may be absent and then counts as an empty object; present with another type, it is
        // rejected.
        if (!request->is_object() || command == request->end() || !command->is_string() ||
            (args != request->end() && !args->is_object())) {
            return failed(QStringLiteral("Invalid history query request"));
        }
        const Json::Value result =
            execute(QString::fromStdString(command->get<std::string>()),
                    args != request->end() ? *args : Json::Value::object(), arguments[2]);
        const QByteArray bytes = encodeCompact(result);
        if (bytes.size() > answerLimit) {
            return failed(QStringLiteral("History result too large; reduce the page size"));
        }
        return {bytes + '\n', 0};
    } catch (const Failure& failure) {
        return failed(failure.message());
    } catch (...) {
        return failed(catchAllQuery);
    }
}

int runQuery(const QList<QByteArray>& arguments) {
    // A reader that went away ends the tool with status 1, not with a signal.
    std::signal(SIGPIPE, SIG_IGN);
    QByteArray input;
    // A wrong invocation is rejected without waiting for input that may never come.
    if (arguments.size() == 3 && arguments[1] == "--history-query") {
        char buffer[4096];
        // Reads past the limit on purpose, by at most one buffer, so that answer sees an oversized
        // request and rejects it instead of parsing a truncated one.
        while (input.size() <= requestLimit) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            input.append(buffer, qsizetype(n));
        }
    }
    const Answer result = answer(arguments, input);
    if (!writeStream(stdout, result.line)) {
        return 1;
    }
    return result.status;
}

} // namespace HistoryLocalQuery

/*
 * Reads an encrypted history database without changing it, for queries and for the export.
 * openReadOnly starts a read transaction and loads the metadata, ownerAndRetention checks it, and
 * accountCipher supplies the key. scan then steps through the rows on the calling thread,
 * openBatch spreads decryption and parsing over workers, and the results reach the caller in the
 * order of the SQL. A record is first tried with a quick flat reader, which gives up on anything
 * unusual and leaves it to the full parser; both must give the same result. The argument and time
 * helpers at the end serve the callers of these scans.
 */
#include "history/HistoryLocalQuery.h"

#include "history/HistoryLocalQueryParts.h"

#include "base/AtomicFile.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Paths.h"
#include "history/HistoryDatabase.h"
#include "history/HistoryFlatJson.h"
#include "history/HistoryLocalCipher.h"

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

const QString unavailable = QStringLiteral("History unavailable");

namespace {

const QString badPagination = QStringLiteral("Invalid pagination value");
const QString badDate = QStringLiteral("Invalid date; use ISO 8601");
const QString recordKind = QStringLiteral("record");
// The latest time dateArgument accepts: 100,000,000 days of 86,400,000 ms. It lies below 2^53, so
// a double holds it exactly.
constexpr qint64 maxDateMs = 8'640'000'000'000'000;
// 2^53 - 1: up to here a double holds each whole number exactly, so the later cast to qint64 loses
// nothing.
constexpr double maxRetentionDays = 9'007'199'254'740'991.0;

// Function-local, like the factory below, so both are built on first use whatever the order of
// static initialization.
std::mutex& cipherMutex() {
    static std::mutex mutex;
    return mutex;
}
MakeCipher& installedCipher() {
    static MakeCipher make;
    return make;
}

} // namespace

HistoryLocalCipher accountCipher(const QString& owner) {
    MakeCipher make;
    {
        // The factory is copied under the lock and called after it is released, so a slow key
        // fetch does not hold up other callers.
        std::lock_guard lock(cipherMutex());
        make = installedCipher();
    }
    // Reading must never create a key: with create false, a missing key throws instead of being
    // replaced by one that opens nothing.
    return make ? make(owner) : HistoryLocalCipher(owner, false);
}

namespace {

// Serves mostly as the test for a whole number: a value that differs from its rounding has a
// fraction.
double roundHalfAway(double value) {
    return std::round(value); // std::round rounds halves away from zero
}

// The whole string as a decimal floating-point number, no white space around it. Hexadecimal ("0x10"),
// "inf" and "nan", which strtod takes as well, are no numbers here.
std::optional<double> parseDouble(const std::string& text) {
    static const QRegularExpression decimal(
        QStringLiteral("^[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?$"));
    if (!decimal.match(QString::fromStdString(text)).hasMatch()) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    // A number too large, such as "1e999", comes back as infinity and not as nullopt; the callers
    // refuse it with isfinite.
    const double value = std::strtod(text.c_str(), &end);
    // The pattern's $ also matches before a final newline. strtod stops at that newline, so "5\n"
    // is refused here.
    if (end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
qint64 daysFromCivil(qint64 y, qint64 m, qint64 d) {
    // Years are counted from March, which puts the leap day at the end: January and February
    // belong to the year before. 1970-01-01 becomes y 1969, era 4, yoe 369, doy 306 and doe
    // 135080, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Division truncates towards zero; the 399 turns it into a floor for negative years. January
    // of year 0000 gives y -1, era -1 and yoe 399.
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const qint64 yoe = y - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m, with March as 0: 31 for April, 61
    // for May.
    const qint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool isLeap(qint64 y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// An internet date-time ("2024-05-01T08:30:00.250Z", "2024-05-01T08:30:00+08:00") as seconds since 1970.
std::optional<double> parseInternetDate(const QString& text) {
    // Checked before the pattern runs, since the fraction may have any number of digits.
    if (text.size() > 64) {
        return std::nullopt;
    }
    static const QRegularExpression pattern(QStringLiteral(
        R"(^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})$)"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const qint64 year = match.captured(1).toLongLong();
    const qint64 month = match.captured(2).toLongLong();
    const qint64 day = match.captured(3).toLongLong();
    const qint64 hour = match.captured(4).toLongLong();
    const qint64 minute = match.captured(5).toLongLong();
    const qint64 second = match.captured(6).toLongLong();
    static const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Must come before the table lookup below, which is indexed by the month. A leap second,
    // written as 60, is refused.
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    if (day > monthDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0)) {
        return std::nullopt;
    }
    qint64 offset = 0;
    const QString zone = match.captured(8);
    if (zone != QStringLiteral("Z")) {
        const qint64 zh = zone.mid(1, 2).toLongLong();
        const qint64 zm = zone.mid(4, 2).toLongLong();
        if (zh > 23 || zm > 59) {
            return std::nullopt;
        }
        // The offset is what local time is ahead of UTC, and it is subtracted below:
        // 08:30:00+08:00 has offset 28800 and becomes 00:30:00 UTC.
        offset = (zh * 3600 + zm * 60) * (zone.startsWith(u'-') ? -1 : 1);
    }
    const qint64 whole =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    double fraction = 0;
    if (match.hasCaptured(7)) {
        // The captured group begins with the dot, so ".250" is read as "0.250".
        fraction = QString(u'0' + match.captured(7)).toDouble();
    }
    return double(whole) + fraction;
}

// Reads the top-level "raw", "clean" and "app" of a record's plain JSON without building it, while the
// parser still checks the whole text. Anything nested deeper than the project's limit is refused.
struct RecordFields : nlohmann::json_sax<Json::Value> {
    // How many objects and arrays are open; 1 means directly inside the outermost one.
    int depth = 0;
    bool topIsObject = false;
    std::string member;
    std::optional<std::string> raw;
    std::optional<std::string> clean;
    std::optional<std::string> app;

    // Where the string now being read belongs, or null when it is nested, stands in a top-level
    // array or follows a key nobody asked for.
    std::optional<std::string>* field() {
        if (depth != 1 || !topIsObject) {
            return nullptr;
        }
        return member == "raw" ? &raw : member == "clean" ? &clean : member == "app" ? &app : nullptr;
    }
    // Values that are no text leave their slot empty. As key() has reset it, {"raw":"a","raw":3}
    // ends with no raw at all.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool string(string_t& value) override {
        if (std::optional<std::string>* target = field()) {
            *target = std::move(value);
        }
        return true;
    }
    bool key(string_t& name) override {
        // Keys of nested objects are ignored, so they cannot redirect a value of the top level.
        if (depth == 1) {
            member = name;
            // A repeated member counts with its last value, as in the parsed document.
            if (std::optional<std::string>* target = field()) {
                target->reset();
            }
        }
        return true;
    }
    bool start_object(std::size_t) override {
        // Tested before depth grows, so it is set only when the outermost value is itself an
        // object.
        topIsObject = topIsObject || depth == 0;
        // Returning false makes the parser stop, and recordText then answers nullopt:
        // Json::maxDepth levels pass and the next one is refused.
        return ++depth <= Json::maxDepth;
    }
    bool start_array(std::size_t) override { return ++depth <= Json::maxDepth; }
    bool end_object() override {
        --depth;
        return true;
    }
    bool end_array() override {
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // Ends the parse with false instead of an exception.
        return false;
    }
};

// The flat records of RecordFields, read without the parser; false where it gives up (nesting, a repeated
// or non-text "raw", "clean" or "app", escaped keys, anything the parser would refuse) and the parser
// decides.
class FlatRecordFields : private FlatJsonCursor {
public:
    // The cursor keeps pointers into `plain`, which must outlive it.
    explicit FlatRecordFields(const QByteArray& plain)
        : FlatJsonCursor(plain.constBegin(), plain.constEnd()) {}

    // On false, `fields` may be half filled; recordText drops it and starts again with the parser.
    bool read(RecordText& fields) {
        const bool read = readObject([&](std::string_view key) {
            std::optional<std::string>* target = key == "raw"     ? &fields.raw
                                                 : key == "clean" ? &fields.clean
                                                 : key == "app"   ? &fields.app
                                                                  : nullptr;
            return readValue(target);
        });
        if (!read) {
            return false;
        }
        fields.isObject = true;
        // Anything left after the object makes the quick reader give up.
        return atEnd();
    }

private:
    bool readValue(std::optional<std::string>* target) {
        if (atEnd()) {
            return false;
        }
        const char c = peek();
        if (c == '"') {
            std::string_view text;
            // A wanted member that already has its value is a repeat, which the parser settles.
            // Other members may repeat, as their values are dropped.
            if (!readUtf8(text, m_buffer) || (target && *target)) {
                return false;
            }
            if (target) {
                // Copied, because the view may point into m_buffer, which the next string reuses.
                target->emplace(text);
            }
            return true;
        }
        // A wanted member that is null, a boolean, a number or nested goes to the parser, which
        // leaves it empty.
        if (target) {
            return false;
        }
        if (c == 'n') {
            return readLiteral("null");
        }
        if (c == 't') {
            return readLiteral("true");
        }
        if (c == 'f') {
            return readLiteral("false");
        }
        std::string_view token;
        bool integral = false;
        double number = 0;
        // A nested value starts with '{' or '[' and fails the first test, which is how it reaches
        // the parser.
        return (c == '-' || (c >= '0' && c <= '9')) && readNumber(token, integral) &&
               finiteNumber(token, number);
    }

    std::string m_buffer;
};

// The export's line of a flat record, read and written without JSON trees. It gives up (and the tree
// decides) on nesting, a repeated member the line takes, a "clean" that is no text, a "shared" that is a
// number (the tree writes numbers in its own form), escaped keys and anything the parser would refuse.
class FlatExportLine : private FlatJsonCursor {
public:
    explicit FlatExportLine(const QByteArray& plain)
        : FlatJsonCursor(plain.constBegin(), plain.constEnd()) {}

    // Appends to `line` only after the whole record has been read, so on false the line is as it
    // was.
    bool write(const QString& id, qint64 date, bool cancelled, QByteArray& line) {
        if (!read()) {
            return false;
        }
        const auto text = [&line](std::string_view value) {
            line += '"';
            Json::appendEscapedUtf8(line, value.data(), value.data() + value.size());
            line += '"';
        };
        // A member after the first: its comma, key and value.
        const auto member = [&](const char* key, const Value& value) {
            // The keys passed in are plain ASCII literals and need no escaping. The leading comma
            // relies on "cancelled" having been written before.
            line += ",\"";
            line += key;
            line += "\":";
            switch (value.kind) {
            case Kind::text:
                text(value.text);
                break;
            case Kind::yes:
                line += "true";
                break;
            case Kind::no:
                line += "false";
                break;
            case Kind::null:
            // Of these three only null is met: the callers test for text, a boolean or presence
            // first, and readValue refuses a number in "shared".
            case Kind::absent:
            case Kind::other:
                line += "null";
                break;
            }
        };
        // The members in the byte order of their keys, as the tree's map writes them.
        line.reserve(qsizetype(m_size) + 160);
        line += '{';
        // "app" sorts before "cancelled", the first member that is always there, so it carries its
        // comma behind it.
        if (m_values[app].kind == Kind::text) {
            line += "\"app\":";
            text(m_values[app].text);
            line += ',';
        }
        line += cancelled ? "\"cancelled\":true" : "\"cancelled\":false";
        member("clean", m_values[clean]);
        line += ",\"id\":";
        Json::appendString(line, id);
        if (m_values[original].kind == Kind::text) {
            member("original", m_values[original]);
        }
        if (m_values[raw].kind == Kind::text) {
            member("raw", m_values[raw]);
        }
        // Unlike the text members, "shared" is kept whenever it is present, even as null.
        if (m_values[shared].kind != Kind::absent) {
            member("shared", m_values[shared]);
        }
        // A value that is no boolean is left out, as treeExportLine does.
        if (isBoolean(m_values[synthetic])) {
            member("synthetic", m_values[synthetic]);
        }
        line += ",\"time\":";
        Json::appendString(line, isoMilliseconds(date));
        if (isBoolean(m_values[translated])) {
            member("translated", m_values[translated]);
        }
        line += '}';
        return true;
    }

private:
    // The first seven stand in the order of `names` in memberOf, which casts an index to Member.
    // `none` doubles as their count and as the index of the spare buffer, so it must stay last.
    enum Member { app, clean, original, raw, shared, synthetic, translated, none };
    enum class Kind { absent, text, yes, no, null, other };
    struct Value {
        // Starts as absent, which is how read() tells a repeated member from a first one.
        Kind kind = Kind::absent;
        std::string_view text;
    };

    static bool isBoolean(const Value& value) { return value.kind == Kind::yes || value.kind == Kind::no; }

    static Member memberOf(std::string_view key) {
        static constexpr std::string_view names[] = {"app",    "clean",     "original",  "raw",
                                                     "shared", "synthetic", "translated"};
        for (int i = 0; i < int(std::size(names)); ++i) {
            if (names[i] == key) {
                return Member(i);
            }
        }
        return none;
    }

    bool read() {
        // Taken before reading moves the cursor; write() sizes its line by it.
        m_size = size_t(m_end - m_p);
        const bool read = readObject([&](std::string_view key) {
            const Member member = memberOf(key);
            if (member != none && m_values[member].kind != Kind::absent) {
                return false; // the tree keeps the last of them
            }
            return readValue(member);
        });
        if (!read) {
            return false;
        }
        // Without a text "clean" the tree path decides, and exportLine answers nullopt there.
        return atEnd() && m_values[clean].kind == Kind::text;
    }

    bool readValue(Member member) {
        if (atEnd()) {
            return false;
        }
        // Members the line does not take share one slot and one buffer; their values are still
        // checked but never written.
        Value& value = member == none ? m_ignored : m_values[member];
        const char c = peek();
        if (c == '"') {
            // Each member unescapes into its own buffer, so the views stay valid until the line is written.
            if (!readUtf8(value.text, m_buffers[member])) {
                return false;
            }
            value.kind = Kind::text;
            return true;
        }
        if (c == 'n') {
            // The kind is set before the literal is verified; if the literal is wrong, read()
            // fails and nothing uses it.
            value.kind = Kind::null;
            return readLiteral("null");
        }
        if (c == 't') {
            value.kind = Kind::yes;
            return readLiteral("true");
        }
        if (c == 'f') {
            value.kind = Kind::no;
            return readLiteral("false");
        }
        if (member == shared) {
            return false;
        }
        value.kind = Kind::other;
        std::string_view token;
        bool integral = false;
        double number = 0;
        return (c == '-' || (c >= '0' && c <= '9')) && readNumber(token, integral) &&
               finiteNumber(token, number);
    }

    Value m_values[none];
    Value m_ignored;
    // One more than the wanted members: the last serves the ignored ones.
    std::string m_buffers[none + 1];
    size_t m_size = 0;
};

} // namespace

QByteArray encodeCompact(const Json::Value& value) {
    const std::optional<QByteArray> bytes = Json::encode(value);
    if (!bytes) {
        // exportLine lets this through, and openRow records it as lineFailed rather than as a
        // damaged record.
        throw Failure(unavailable);
    }
    return *bytes;
}

namespace {

// One line of the export through a JSON tree: the entry's members people read, the row's id, time and state.
QByteArray treeExportLine(const Json::Value& entry, const QString& id, qint64 date, bool cancelled) {
    // entry["clean"] on a const value requires the member to exist; exportLine has checked that
    // before calling.
    Json::Value line = {
        {"cancelled", cancelled},
        {"clean", entry["clean"]},
        {"id", Json::fromString(id)},
        {"time", Json::fromString(isoMilliseconds(date))},
    };
    // Members of another type are dropped, not converted. The flat writer must keep to the same
    // choices, or a line would depend on which path wrote it.
    for (const char* key : {"raw", "original", "app"}) {
        if (const auto it = entry.find(key); it != entry.end() && it->is_string()) {
            line[key] = *it;
        }
    }
    if (const auto it = entry.find("shared"); it != entry.end()) {
        line["shared"] = *it;
    }
    for (const char* key : {"translated", "synthetic"}) {
        if (const auto it = entry.find(key); it != entry.end() && it->is_boolean()) {
            line[key] = *it;
        }
    }
    return encodeCompact(line);
}

// Opens, parses and checks one candidate; `needle`, when given, decides `matches`.
void openRow(ScanRow& row, HistoryLocalCipher::Opener& opener, const std::optional<std::string>& needle,
             bool requireRaw) {
    try {
        // scan leaves `sealed` empty for a blob that is empty or over the limit, so both cases end
        // here as a failure of this row alone.
        if (row.sealed.isEmpty() || row.sealed.size() > sealedLimit) {
            row.failure = unavailable;
            return;
        }
        // The sealed bytes stay for the scanning thread to free: freeing here, while it allocates the next
        // rows, made the threads fight over the allocator's lock.
        const QByteArray plain = opener.open(row.sealed, recordKind, row.id);
        if (requireRaw) {
            // The query tool: only three members matter, read without building the document.
            std::optional<RecordText> fields = recordText(plain);
            if (!fields) {
                // Caught below and kept in row.error, while valid JSON without the needed texts
                // sets row.failure. scan treats both as a damaged row when it is counting those.
                throw Json::DecodeError("record is no JSON");
            }
            if (!fields->isObject || !fields->raw || !fields->clean) {
                row.failure = unavailable;
                return;
            }
            row.raw = std::move(*fields->raw);
            row.clean = std::move(*fields->clean);
            row.app = std::move(fields->app);
        } else {
            // Written here, on the worker, so the export's writing is spread like its opening.
            std::optional<QByteArray> line;
            try {
                line = exportLine(plain, row.id, row.date, row.cancelled);
            } catch (const Failure&) {
                // Only a failed encoding lands here. A record that is no JSON throws a
                // DecodeError, which goes on to the outer catch.
                row.lineFailed = true;
                return;
            }
            if (!line) {
                row.failure = unavailable;
                return;
            }
            row.line = std::move(*line);
        }
        // Looks at raw and clean, which only the requireRaw branch fills.
        if (needle) {
            // ASCII letters fold to lower case as the needle did; nothing else changes.
            const auto contains = [&](const std::string& text) {
                // An empty needle makes std::search return the beginning, which for an empty text
                // is also its end and would look like no match; the last test covers that. Bytes
                // outside A to Z are compared as they are, so "É" does not find "é".
                return std::search(text.begin(), text.end(), needle->begin(), needle->end(),
                                   [](char c, char wanted) {
                                       return (c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) == wanted;
                                   }) != text.end() ||
                       needle->empty();
            };
            row.matches = contains(row.raw) || contains(row.clean);
            // The row still goes to the caller, with `matches` false; only its texts are released
            // early.
            if (!row.matches) {
                row.raw = std::string();
                row.clean = std::string();
                row.app.reset();
            }
        }
    } catch (...) {
        // An exception leaving a thread function would end the process, so it is stored and scan
        // decides about it in row order.
        row.error = std::current_exception();
    }
}

// Opens a batch over a few short-lived workers; the rows are disjoint and the cipher immutable.
// `meanwhile` (reading the next batch) runs on the calling thread while the workers open this one.
void openBatch(std::vector<ScanRow>& rows, const HistoryLocalCipher& cipher,
               const std::optional<std::string>& needle, bool requireRaw,
               const std::function<void()>& meanwhile) {
    const auto range = [&](size_t begin, size_t end) {
        // Each range has its own opener, because an opener must not be shared between threads. It
        // is made at the first candidate, and if that fails the error goes to that row and the
        // next one tries again.
        std::optional<HistoryLocalCipher::Opener> opener;
        for (size_t i = begin; i < end; ++i) {
            // Marker rows for a read error have nothing to open; scan reports them.
            if (rows[i].kind != ScanRow::Kind::candidate) {
                continue;
            }
            if (!opener) {
                try {
                    opener.emplace(cipher);
                } catch (...) {
                    rows[i].error = std::current_exception();
                    continue;
                }
            }
            openRow(rows[i], *opener, needle, requireRaw);
        }
    };
    constexpr size_t rowsPerWorker = 256;
    // hardware_concurrency may answer 0 when it does not know; at least one worker is assumed
    // then.
    const unsigned available = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    // One worker for each 256 rows begun, up to the limit above: 1024 rows ask for 4, 4096 ask for
    // 16 and get at most 8.
    const size_t workers = std::min<size_t>(available, (rows.size() + rowsPerWorker - 1) / rowsPerWorker);
    // Also taken for an empty batch, where the worker count is 0 and the division below would
    // fail.
    if (workers <= 1) {
        range(0, rows.size());
        if (meanwhile) {
            meanwhile();
        }
        return;
    }
    // Rounded up so that no row is left over: 1025 rows over 5 workers make chunks of 205.
    const size_t chunk = (rows.size() + workers - 1) / workers;
    std::vector<std::thread> threads;
    // With `meanwhile` the calling thread is busy, so chunk 0 gets a thread as well; otherwise the
    // caller opens chunk 0 itself.
    for (size_t w = meanwhile ? 0 : 1; w < workers; ++w) {
        const size_t begin = w * chunk;
        const size_t end = std::min(rows.size(), begin + chunk);
        // `range` is captured by reference, which holds because the threads are joined before this
        // function returns.
        threads.emplace_back([&range, begin, end] {
            pthread_setname_np(pthread_self(), "velmora.hist.scan");
            range(begin, end);
        });
    }
    if (meanwhile) {
        meanwhile();
    } else {
        range(0, std::min(rows.size(), chunk));
    }
    // Only after the joins may the caller look at the rows.
    for (std::thread& thread : threads) {
        thread.join();
    }
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    // SQLite reports success with a null statement for SQL that holds no command, hence the second
    // test. Finalizing null does nothing.
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK || !statement) {
        sqlite3_finalize(statement);
        throw Failure(unavailable);
    }
    return statement;
}

// Finalizes on each way out, exceptions included. A copy would finalize the same statement twice,
// so it must not be copied.
struct StatementGuard {
    sqlite3_stmt* statement;
    ~StatementGuard() { sqlite3_finalize(statement); }
};

} // namespace

// Scans the records in `sql`'s order in batches and hands every candidate, opened, to `take` in order until
// it answers false. `candidate` filters on the plain columns.
// With `damaged` given, a row that does not open or parse is counted there and skipped instead of failing
// the scan.
void scan(sqlite3* db, const char* sql, const HistoryLocalCipher& cipher,
          const std::optional<std::string>& needle, bool requireRaw, size_t firstBatch,
          const std::function<bool(const ScanRow&)>& isCandidate, const std::function<bool(ScanRow&)>& take,
          qint64* damaged) {
    // The SQL must select id, date, cancelled, expiresAt and json in this order; the columns are
    // read by position.
    sqlite3_stmt* statement = prepare(db, sql);
    StatementGuard guard{statement};
    // Once set, the statement is not stepped again: SQLite would start it over from the first row.
    bool finished = false;
    // One instant for the whole scan decides which rows have expired.
    const qint64 now = Clock::current().nowMs();
    // Runs on the calling thread only, also as `meanwhile`, so a single thread touches the
    // statement.
    const auto read = [&](size_t size, std::vector<ScanRow>& batch) {
        batch.reserve(size);
        while (!finished && batch.size() < size) {
            const int step = sqlite3_step(statement);
            if (step == SQLITE_DONE) {
                finished = true;
                break;
            }
            ScanRow row;
            if (step != SQLITE_ROW) {
                // The error is queued as a row instead of thrown. The rows before it are still
                // delivered, and if `take` stops among them the error never surfaces; nor does an
                // exception pass through openBatch while its threads run.
                row.kind = ScanRow::Kind::stepError;
                batch.push_back(std::move(row));
                finished = true;
                break;
            }
            // A record without an id cannot be opened, as the id is part of what the cipher
            // authenticates. It ends the scan like a read error.
            if (sqlite3_column_type(statement, 0) == SQLITE_NULL) {
                row.kind = ScanRow::Kind::nullId;
                batch.push_back(std::move(row));
                finished = true;
                break;
            }
            const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            row.id = QString::fromUtf8(id, sqlite3_column_bytes(statement, 0));
            row.date = sqlite3_column_int64(statement, 1);
            row.cancelled = sqlite3_column_int64(statement, 2) != 0;
            const qint64 expiresAt = sqlite3_column_int64(statement, 3);
            // Decided before the blob is touched, so rows filtered out cost no copy. An expiresAt
            // of 0 means no expiry; one equal to `now` has expired.
            if (!isCandidate(row) || !(expiresAt == 0 || expiresAt > now)) {
                continue;
            }
            const int bytes = sqlite3_column_bytes(statement, 4);
            if (bytes > 0 && bytes <= sealedLimit) {
                // Must be a copy: SQLite's pointer is good only until the next step.
                row.sealed = QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, 4)), bytes);
            }
            batch.push_back(std::move(row));
        }
    };
    constexpr size_t laterBatch = 4096;
    std::vector<ScanRow> batch;
    read(std::max<size_t>(1, firstBatch), batch);
    bool first = true;
    for (;;) {
        // After the first batch the page is evidently not filling fast: read ahead while the workers open.
        std::vector<ScanRow> next;
        // Kept in a variable because reading ahead can set `finished` while the batch is being
        // opened; the test after the loop must know whether `next` was already read.
        const bool ahead = !first && !finished;
        openBatch(batch, cipher, needle, requireRaw,
                  ahead ? std::function<void()>([&] { read(laterBatch, next); }) : std::function<void()>());
        for (ScanRow& row : batch) {
            // Markers fail the scan even when damaged rows are being counted: the rest of the
            // table is unread, and skipping on would pass for a complete result.
            if (row.kind != ScanRow::Kind::candidate) {
                throw Failure(unavailable);
            }
            // Leaves lineFailed alone; `take` has to look at that itself.
            if (damaged && (row.failure || row.error)) {
                ++*damaged;
                continue;
            }
            if (row.failure) {
                throw Failure(*row.failure);
            }
            if (row.error) {
                std::rethrow_exception(row.error);
            }
            // Rows already read ahead are dropped, and the guard finalizes the statement.
            if (!take(row)) {
                return;
            }
        }
        // After the first batch, more is read only once `take` has asked for it, so a page that
        // fills quickly costs a single batch.
        if (!ahead) {
            read(laterBatch, next);
        }
        // `finished` alone is not enough, since `next` may hold the last rows. With 1500 rows and
        // a first batch of 1024, the second read returns 476 and sets it; those are delivered, the
        // next read is empty and the scan ends.
        if (next.empty() && finished) {
            return;
        }
        batch = std::move(next);
        first = false;
    }
}

qint64 retentionCutoff(qint64 days) {
    // No limit on age: the cutoff is the start of 1970. Otherwise 30 days, say, give now minus
    // 2,592,000,000 ms.
    if (days == 0) {
        return 0;
    }
    // Days may be absurdly large in a hostile file; saturate instead of overflowing.
    const double cutoff = double(Clock::current().nowMs()) - 86'400'000.0 * double(days);
    // The bound lies just inside the qint64 range, which ends near -9.22e18, so the cast is
    // reached only by values that fit.
    return cutoff < -9.0e18 ? std::numeric_limits<qint64>::min() : qint64(cutoff);
}

bool writeStream(FILE* stream, const QByteArray& bytes) {
    // The flush brings out a write error, such as a full disk, while the caller can still report
    // it.
    return std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream) == size_t(bytes.size()) &&
           std::fflush(stream) == 0;
}

// ---- Shared reading

void setMakeCipher(MakeCipher makeCipher) {
    std::lock_guard lock(cipherMutex());
    // An empty function brings back the default, the keychain cipher of accountCipher.
    installedCipher() = std::move(makeCipher);
}

ReadOnlyDatabase::~ReadOnlyDatabase() {
    // Closing ends the read transaction.
    sqlite3_close_v2(db);
}

std::unique_ptr<ReadOnlyDatabase> openReadOnly(const QString& path) {
    return openReadOnly(QFile::encodeName(path));
}

std::unique_ptr<ReadOnlyDatabase> openReadOnly(const QByteArray& nativePath) {
    // Made before opening, because SQLite can hand out a connection even when opening fails and it
    // has to be closed; the destructor does that on each throw below.
    auto database = std::make_unique<ReadOnlyDatabase>();
    if (sqlite3_open_v2(nativePath.constData(), &database->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        throw Failure(unavailable);
    }
    // A writer holding the file (outside WAL mode) gets a moment, never an open-ended wait.
    sqlite3_busy_timeout(database->db, busyTimeoutMs);
    // BEGIN alone takes no snapshot; the first read does, here the SELECT on meta. Later reads on
    // this connection then see the same state, so the records match the owner and retention loaded
    // with them, even while another process writes.
    if (sqlite3_exec(database->db, "PRAGMA query_only=ON; BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw Failure(unavailable);
    }
    sqlite3_stmt* statement = prepare(database->db, "SELECT key,value FROM meta");
    // Declared after `database`, so on a throw the statement is finalized before the connection
    // closes.
    StatementGuard guard{statement};
    for (;;) {
        const int step = sqlite3_step(statement);
        if (step == SQLITE_DONE) {
            break;
        }
        if (step != SQLITE_ROW) {
            throw Failure(unavailable);
        }
        // A row with a null key or value is treated as absent, and ownerAndRetention then refuses
        // if it needed it.
        if (sqlite3_column_type(statement, 0) == SQLITE_NULL ||
            sqlite3_column_type(statement, 1) == SQLITE_NULL) {
            continue;
        }
        const auto text = [&](int column) {
            return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                                     sqlite3_column_bytes(statement, column));
        };
        database->meta.insert(text(0), text(1));
    }
    return database;
}

OwnerAndRetention ownerAndRetention(const QMap<QString, QString>& meta) {
    const auto days = meta.constFind(QStringLiteral("historyDays"));
    std::optional<double> value;
    if (days != meta.constEnd()) {
        value = parseDouble(days->toStdString());
    }
    // A missing or malformed retention is an error and does not fall back to 0, which would mean
    // no limit and show records that should be gone. "30" and "3e1" pass; "30.5" and "-1" do not.
    if (!value || !std::isfinite(*value) || *value < 0 || *value > maxRetentionDays ||
        roundHalfAway(*value) != *value) {
        throw Failure(QStringLiteral("Invalid history retention metadata"));
    }
    const QString owner = meta.value(QStringLiteral("owner"));
    // Only databases marked as encrypted are read; without an owner there is no key to look up.
    if (meta.value(QStringLiteral("localEncryption")) != QStringLiteral("1") || owner.isEmpty()) {
        throw Failure(QStringLiteral("Encrypted history unavailable"));
    }
    return {owner, qint64(*value)};
}

std::optional<RecordText> recordText(const QByteArray& plain, bool quick) {
    RecordText text;
    // `quick` false forces the parser, for comparing the two. The answer must not depend on it.
    if (quick && FlatRecordFields(plain).read(text)) {
        return text;
    }
    RecordFields fields;
    // The last argument makes the parser refuse anything that follows the value.
    if (!nlohmann::json::sax_parse(plain.constData(), plain.constData() + plain.size(), &fields,
                                   nlohmann::json::input_format_t::json, true)) {
        return std::nullopt;
    }
    // A valid document that is no object still gives a result, with isObject false; nullopt is
    // kept for text the parser refuses.
    return RecordText{fields.topIsObject, std::move(fields.raw), std::move(fields.clean),
                      std::move(fields.app)};
}

bool quickExportLine(const QByteArray& plain, const QString& id, qint64 date, bool cancelled,
                     QByteArray& line) {
    return FlatExportLine(plain).write(id, date, cancelled, line);
}

std::optional<QByteArray> exportLine(const QByteArray& plain, const QString& id, qint64 date, bool cancelled,
                                     bool quick) {
    // A quick attempt that gives up wrote nothing, and its line goes out of scope here.
    if (QByteArray line; quick && quickExportLine(plain, id, date, cancelled, line)) {
        return line;
    }
    const std::optional<Json::Value> value = Json::parse(plain);
    if (!value) {
        throw Json::DecodeError("record is no JSON");
    }
    const auto clean = value->find("clean");
    // nullopt tells a valid document without a text "clean" from broken JSON, which throws above.
    if (!value->is_object() || clean == value->end() || !clean->is_string()) {
        return std::nullopt;
    }
    return treeExportLine(*value, id, date, cancelled);
}

// ---- Arguments

qint64 integerArgument(const Json::Value& arguments, const char* key, qint64 fallback, qint64 lowest,
                       qint64 highest) {
    const auto it = arguments.find(key);
    // Only a missing key takes the fallback. An explicit null is present, converts to nothing
    // below and is refused.
    if (it == arguments.end()) {
        return fallback;
    }
    std::optional<double> value;
    if (it->is_boolean()) {
        value = it->get<bool>() ? 1.0 : 0.0;
    } else if (it->is_number()) {
        value = it->get<double>();
    } else if (it->is_string()) {
        value = parseDouble(it->get_ref<const std::string&>());
    }
    // 10, 10.0, "10" and "1e1" all give 10, and true gives 1; 10.5 is refused. A value out of
    // range is an error and is not clamped.
    if (!value || !std::isfinite(*value) || roundHalfAway(*value) != *value || *value < double(lowest) ||
        *value > double(highest)) {
        throw Failure(badPagination);
    }
    return qint64(*value);
}

std::optional<qint64> dateArgument(const Json::Value& arguments, const char* key) {
    const auto it = arguments.find(key);
    if (it == arguments.end()) {
        return std::nullopt;
    }
    std::optional<double> ms;
    // A number is taken as milliseconds since 1970 and text only as an internet date-time, so
    // digits in quotes are refused.
    if (it->is_number()) {
        ms = it->get<double>();
    } else if (it->is_string()) {
        if (const std::optional<double> seconds =
                parseInternetDate(QString::fromStdString(it->get<std::string>()))) {
            // Rounded because the product may miss the whole millisecond by a hair, and to drop
            // finer digits. "2024-05-01T08:30:00.250Z" gives 1714552200250.
            ms = roundHalfAway(*seconds * 1000.0);
        }
    }
    // For text the rounding has removed any fraction, so the whole-number test matters for
    // numbers: 1.5 is refused. Dates before 1970 are refused in both forms.
    if (!ms || !std::isfinite(*ms) || roundHalfAway(*ms) != *ms || *ms < 0 || *ms > double(maxDateMs)) {
        throw Failure(badDate);
    }
    return qint64(*ms);
}

QString asciiLowercased(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        // Must fold exactly as the comparison in openRow does. A full Unicode lower-casing would
        // change letters in the needle that stay unchanged in the records.
        if (c >= u'A' && c <= u'Z') {
            c = QChar(c.unicode() - u'A' + u'a');
        }
    }
    return out;
}

QString isoMilliseconds(qint64 ms) {
    // Years 1970 to 9999 by arithmetic: QDateTime's formatting was a quarter of an export line's cost. It
    // stays the writer of the rest, whose form (signs, wider years) it decides.
    constexpr qint64 year10000 = 253'402'300'800'000;
    // A negative time would also give a negative remainder below, which the digit arithmetic
    // cannot write.
    if (ms < 0 || ms >= year10000) {
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)
            .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
    }
    // For 1714552200250 this is day 19844 with 30,600,250 ms left over.
    const qint64 days = ms / 86'400'000;
    qint64 rest = ms % 86'400'000;
    // The inverse of daysFromCivil.
    const qint64 z = days + 719468;
    // Plain division is enough, without the floor correction of daysFromCivil, as the day count is
    // not negative here. Day 19844 gives z 739312, era 5 and doe 8827.
    const qint64 era = z / 146097;
    const qint64 doe = z - era * 146097;
    // Takes the leap days out before dividing by 365: for doe 8827, (8827 - 6) / 365 is 24,
    // leaving doy 61.
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and 61 gives 2, which is May; the day is then 61 - 61 + 1 = 1.
    const qint64 mp = (5 * doy + 2) / 153;
    const qint64 day = doy - (153 * mp + 2) / 5 + 1;
    const qint64 month = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted with the year before, so they get it back here.
    const qint64 year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[24];
    const auto put = [&text](int at, qint64 value, int width) {
        // Fills from the right, which supplies leading zeros. A value wider than `width` would
        // lose its front digits; the range check above keeps the year to four.
        for (int i = width - 1; i >= 0; --i) {
            text[at + i] = char('0' + value % 10);
            value /= 10;
        }
    };
    put(0, year, 4);
    text[4] = '-';
    put(5, month, 2);
    text[7] = '-';
    put(8, day, 2);
    text[10] = 'T';
    // The 30,600,250 ms of the example come out as 08, 30, 00 and 250.
    put(11, rest / 3'600'000, 2);
    rest %= 3'600'000;
    text[13] = ':';
    put(14, rest / 60'000, 2);
    rest %= 60'000;
    text[16] = ':';
    put(17, rest / 1000, 2);
    text[19] = '.';
    put(20, rest % 1000, 3);
    text[23] = 'Z';
    // The length is passed because the 24 characters have no terminating zero.
    return QString::fromLatin1(text, 24);
}

} // namespace HistoryLocalQuery

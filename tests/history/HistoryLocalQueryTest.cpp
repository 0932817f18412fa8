/*
 * Runs history queries and exports against a real database in a temporary home and checks the
 * exact answers. The fixture keeps its own handle open and writes records and meta values through
 * it, while the query opens the same file by path, as a second reader. A request goes as bytes
 * through ask, which checks the framing of the answer; ok and error build on it and also check the
 * status. The later tests compare the export and the record reader with simpler reference routes
 * over tables, random records and damaged copies.
 */
#include "HistoryTestSupport.h"

#include "base/Clock.h"
#include "history/HistoryLocalQuery.h"

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <random>
#include <string_view>

using namespace Qt::Literals::StringLiterals;
namespace Query = HistoryLocalQuery;

namespace {

const QString disabled = u"AI history access is disabled in Velmora"_s;
// Covers the cases where the key is missing, a record does not open, or its opened text is no
// JSON.
const QString catchAll = u"Encrypted history unavailable. Open Velmora and check local history access."_s;
const QString pagination = u"Invalid pagination value"_s;
const QString badDate = u"Invalid date; use ISO 8601"_s;

// An unreadable file and an empty one both give an empty array, so callers compare the size or the
// number of lines.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class HistoryLocalQueryTest : public HistoryTest {
protected:
    // Stays open during most tests, so the queries read beside a live writer. Tests that need the
    // file closed reset it.
    std::shared_ptr<HistoryDatabase> db = openDatabase();
    // Taken once per test, so that dates given as offsets from it keep their distances however
    // long the test runs.
    qint64 now = Clock::current().nowMs();

    HistoryLocalQueryTest() {
        // Without this permission list, search and get are refused before anything else is looked
        // at.
        db->setMeta(u"aiAllowed"_s, u"1"_s);
        // Zero days means no age limit, so a test sees its old records unless it sets a limit
        // itself.
        db->setMeta(u"historyDays"_s, u"0"_s);
    }

    // Saves a record and returns it, so that the test can use its id. An empty clean text stands
    // for the same text as raw, and an expiresAt of 0 means that the record does not expire.
    HistoryEntry add(qint64 date, const QString& raw, const QString& clean = {}, bool cancelled = false,
                     qint64 expiresAt = 0) {
        HistoryEntry made = entry(0, raw);
        made.date = date;
        made.clean = clean.isEmpty() ? raw : clean;
        // The member is left unset for other records instead of being set to false, so those have
        // the shape of an entry that says nothing about it.
        if (cancelled) {
            made.cancelled = true;
        }
        db->saveRecord(made, date, expiresAt);
        return made;
    }

    // The answer to `request` as (status, JSON).
    std::pair<int, Json::Value> ask(const QByteArray& request, const QString& path = {}) {
        // The arguments are a whole command line: program, flag, then path, in that order. An
        // empty path stands for the fixture's database.
        const Query::Answer answer = Query::answer(
            {u"velmora"_s, u"--history-query"_s, path.isEmpty() ? databasePath() : path}, request);
        EXPECT_TRUE(answer.line.endsWith('\n'));
        // The newline that ends the answer is cut off before parsing.
        const std::optional<Json::Value> parsed = Json::parse(answer.line.chopped(1));
        EXPECT_TRUE(parsed.has_value()) << answer.line.toStdString();
        // An answer that did not parse becomes a null value, so the test goes on and fails with
        // the text already printed.
        return {answer.status, parsed.value_or(Json::Value())};
    }
    Json::Value ok(const Json::Value& request, const QString& path = {}) {
        const auto [status, result] = ask(QByteArray::fromStdString(request.dump()), path);
        EXPECT_EQ(status, 0) << result.dump();
        return result;
    }
    // Takes bytes because some requests are no JSON or no UTF-8, which a JSON value could not be
    // dumped to. The overload below is for requests that are well formed.
    QString error(const QByteArray& request, const QString& path = {}) {
        const auto [status, result] = ask(request, path);
        EXPECT_EQ(status, 1);
        return Json::toQString(result.value("error", Json::Value()));
    }
    QString error(const Json::Value& request, const QString& path = {}) {
        return error(QByteArray::fromStdString(request.dump()), path);
    }
    // A braced list of pairs that start with a string becomes a JSON object, not an array of
    // arrays.
    static Json::Value list(Json::Value args = Json::Value::object()) {
        return {{"command", "list"}, {"args", std::move(args)}};
    }
    // Keeps the order of the answer, so comparing with a vector checks the sorting along with the
    // selection.
    static std::vector<std::string> raws(const Json::Value& result) {
        std::vector<std::string> out;
        for (const Json::Value& record : result["records"]) {
            out.push_back(record["raw"].get<std::string>());
        }
        return out;
    }
};

} // namespace

TEST_F(HistoryLocalQueryTest, StatusAnswersEvenWhenAccessIsOffAndTheRestIsBroken) {
    db->setMeta(u"aiAllowed"_s, u"0"_s);
    db->setMeta(u"historyDays"_s, u"soon"_s);
    db->setMeta(u"localEncryption"_s, u"0"_s);
    // The status must come from the permission alone: the retention value is no number and the
    // encryption flag is off, and both would stop a list.
    EXPECT_EQ(ok({{"command", "status"}}), Json::parse(R"({"ai_allowed":false,"available":true})"));
    EXPECT_EQ(error(list()), disabled);
    // Permission is checked before the command is recognised, so a caller without access does not
    // learn which commands exist.
    EXPECT_EQ(error(Json::Value{{"command", "drop table"}}), disabled);
    db->setMeta(u"aiAllowed"_s, u"1"_s);
    EXPECT_EQ(ok({{"command", "status"}})["ai_allowed"], true);
    // With access given, the next obstacle shows. The encryption flag is still off as well, so
    // this also fixes that retention is checked first.
    EXPECT_EQ(error(list()), u"Invalid history retention metadata"_s);
}

TEST_F(HistoryLocalQueryTest, ListPagesNewestFirstInTheRecordShape) {
    for (int i = 0; i < 20; ++i) {
        // The dates rise with i, so r19 is the newest and has to come first.
        add(now - day + i, u"r%1"_s.arg(i));
    }
    const Json::Value twenty = ok(list());
    EXPECT_EQ(twenty["records"].size(), 20u);
    // Exactly 20 records fill the default page. A next offset here would send the caller to an
    // empty page.
    EXPECT_TRUE(twenty["next_offset"].is_null());
    EXPECT_EQ(twenty["records"][0]["raw"], "r19");

    HistoryEntry newest = add(now, u"a \"quoted\" / text"_s, u"clean"_s);
    newest.app = u"org.gnome.gedit"_s;
    // Saved a second time under the same id to add the app. This replaces the record, so there are
    // 21 and not 22.
    db->saveRecord(newest, newest.date, 0);
    const Json::Value page = ok(list());
    // The 21st record is what makes a next page exist, and the offset is where that page begins.
    EXPECT_EQ(page["next_offset"], 20);
    const Json::Value expected = {{"app", "org.gnome.gedit"},
                                  {"clean", "clean"},
                                  {"date", Query::isoMilliseconds(now).toStdString()},
                                  {"id", newest.lowerId().toStdString()},
                                  {"raw", "a \"quoted\" / text"},
                                  {"status", "insertion_unverified"}};
    // Fixed examples for the form used in the expected record, since that one is built with the
    // same function.
    EXPECT_EQ(Query::isoMilliseconds(1'714'552'200'250), u"2024-05-01T08:30:00.250Z"_s);
    EXPECT_EQ(Query::isoMilliseconds(0), u"1970-01-01T00:00:00.000Z"_s);
    EXPECT_EQ(page["records"][0], expected);
    // A record without an app still has the member, as null, so the shape is the same for both.
    EXPECT_TRUE(page["records"][1]["app"].is_null());

    // The first page took the newest record and r19 down to r1, which leaves r0. The limit is
    // given as text on purpose.
    const Json::Value second = ok(list({{"offset", 20}, {"limit", "5"}}));
    EXPECT_EQ(raws(second), std::vector<std::string>{"r0"});
    EXPECT_TRUE(second["next_offset"].is_null());
}

TEST_F(HistoryLocalQueryTest, PaginationValuesAreWholeNumbersInBounds) {
    add(now, u"x"_s);
    // The limit runs from 1 to 100 and the offset from 0 to 100000, as numbers or as text. True
    // passes and false fails as a limit, just as 1 and 0 would. Text may have a plus sign or an
    // exponent ("1e1" is 10), but no surrounding spaces, no hex form and no "-0".
    const struct {
        const char* args;
        bool accepted;
    } cases[] = {
        {R"({"offset":100000})", true}, {R"({"offset":100001})", false},
        {R"({"limit":0})", false},      {R"({"limit":101})", false},
        {R"({"limit":"5"})", true},     {R"({"limit":5.0})", true},
        {R"({"limit":5.5})", false},    {R"({"limit":true})", true},
        {R"({"limit":false})", false},  {R"({"limit":" 5"})", false},
        {R"({"limit":"5 "})", false},   {R"({"limit":"1e1"})", true},
        {R"({"limit":"inf"})", false},  {R"({"limit":"nan"})", false},
        {R"({"limit":"0x10"})", false}, {R"({"limit":"0x1p4"})", false},
        {R"({"limit":"-0"})", false},   {R"({"limit":"+5"})", true},
        {R"({"limit":null})", false},   {R"({"limit":[5]})", false},
        {R"({"offset":-1})", false},    {R"({"offset":"0; DROP TABLE records"})", false},
    };
    for (const auto& c : cases) {
        // Built as text so that 5.0 or true reaches the query just as it is written in the table.
        const QByteArray request = QByteArray(R"({"command":"list","args":)") + c.args + "}";
        const auto [status, result] = ask(request);
        if (c.accepted) {
            EXPECT_EQ(status, 0) << c.args << result.dump();
        } else {
            EXPECT_EQ(Json::toQString(result.value("error", Json::Value())), pagination) << c.args;
        }
    }
}

TEST_F(HistoryLocalQueryTest, DatesBoundTheRecordsAndMustBeValid) {
    const qint64 at = 1'714'552'200'250; // 2024-05-01T08:30:00.250Z
    add(at - 1, u"before"_s);
    add(at, u"at"_s);
    add(at + 1, u"after"_s);
    // Both bounds are inclusive: with from and to equal, the record dated at that very millisecond
    // remains.
    EXPECT_EQ(raws(ok(list({{"from", at}, {"to", at}}))), std::vector<std::string>{"at"});
    // 16:30 at +08:00 is 08:30 in UTC, so the two texts name the same instant.
    EXPECT_EQ(raws(ok(list({{"from", "2024-05-01T08:30:00.250Z"}, {"to", "2024-05-01T16:30:00.250+08:00"}}))),
              std::vector<std::string>{"at"});
    // From is .000 and takes in the record at .249. The fourth decimal of .2504 is cut off, giving
    // .250; rounding up to .251 would let "after" in.
    EXPECT_EQ(raws(ok(list({{"from", "2024-05-01T08:30:00Z"}, {"to", "2024-05-01T08:30:00.2504Z"}}))),
              (std::vector<std::string>{"at", "before"}));
    EXPECT_EQ(error(list({{"from", at}, {"to", at - 1}})), u"from must precede to"_s);

    // Refused are a date without a time, a space for the T, a month 13, 29 February in a year
    // without one, an impossible offset and whatever lies before 1970. Unlike for pagination, true
    // is no number here. The largest number taken is 8640000000000000, and one more is refused.
    const Json::Value bad[] = {
        "2024-05-01",
        "2024-05-01 08:30:00Z",
        "2024-13-01T08:30:00Z",
        "2023-02-29T08:30:00Z",
        "yesterday",
        "2024-05-01T08:30:00+25:00",
        true,
        -1,
        8640000000000001.0,
        1.5,
        Json::Value::object(),
        "1969-12-31T23:59:59Z",
        std::string(10'000, '9'),
    };
    for (const Json::Value& value : bad) {
        EXPECT_EQ(error(list({{"from", value}})), badDate) << value.dump();
    }
    // The largest accepted value itself works as an upper bound and keeps all three records.
    EXPECT_EQ(ok(list({{"to", 8640000000000000.0}}))["records"].size(), 3u);
    // 29 February exists in 2024, the counterpart to the refused date of 2023. The upper bound
    // .249 is the date of "before", so "at" stays out.
    EXPECT_EQ(raws(ok(list({{"from", "2024-02-29T00:00:00Z"}, {"to", "2024-05-01T08:30:00.249Z"}}))),
              std::vector<std::string>{"before"});
}

TEST_F(HistoryLocalQueryTest, SearchMatchesLiterallyAndFoldsOnlyAsciiCase) {
    add(now - 5, u"hello World"_s);
    // The clean text differs, so a hit on this record has to come from raw. For "nothing" below it
    // is the other way round.
    add(now - 4, u"HELLO there"_s, u"x"_s);
    add(now - 3, u"caf\u00e9"_s);
    add(now - 2, u"100% of_it; DROP TABLE records; --'\""_s);
    add(now - 1, u"nothing"_s, u"but hello in clean"_s);
    // The literal suffix keeps the whole length, including what follows the null character.
    add(now, QString(u"nul\0here"_s));
    const auto search = [&](const Json::Value& query) {
        return raws(ok({{"command", "search"}, {"args", {{"query", query}}}}));
    };
    EXPECT_EQ(search("HeLLo"), (std::vector<std::string>{"nothing", "HELLO there", "hello World"}));
    // Case is folded for ASCII letters alone: the capital É does not find é.
    EXPECT_TRUE(search("CAF\u00c9").empty());
    EXPECT_EQ(search("caf\u00e9"), std::vector<std::string>{"caf\u00e9"});
    const std::vector<std::string> injection = {"100% of_it; DROP TABLE records; --'\""};
    // Each of these occurs in one record only. If % or _ worked as a wildcard, the answer would
    // hold the other records too; if a quote ended the text, the statement would fail.
    for (const char* hostile : {"%", "_", "'", "\"", "DROP TABLE", "; --'\"", "--'"}) {
        EXPECT_EQ(search(hostile), injection) << hostile;
    }
    // The length is passed because a plain C string would end at the null character and search for
    // "l".
    EXPECT_EQ(search(std::string("l\0h", 3)), std::vector<std::string>{std::string("nul\0here", 8)});
    // 1000 characters is the longest query taken, and finding nothing is an empty list, not an
    // error.
    EXPECT_TRUE(search(std::string(1000, 'x')).empty());
    EXPECT_EQ(search(" there"), std::vector<std::string>{"HELLO there"});

    const QString required = u"A search query of 1–1000 characters is required"_s;
    // Refused are the empty text, one of nothing but white space, one character above the limit, a
    // far longer one, a number and null.
    for (const Json::Value& query :
         {Json::Value(""), Json::Value(" \n\t"), Json::Value(std::string(1001, 'x')),
          Json::Value(std::string(10'000, '%')), Json::Value(5), Json::Value()}) {
        EXPECT_EQ(error(Json::Value{{"command", "search"}, {"args", {{"query", query}}}}), required)
            << query.dump();
    }
    EXPECT_EQ(error(Json::Value{{"command", "search"}}), required);
    // The table is still there.
    EXPECT_EQ(peek(databasePath(), u"SELECT count(*) FROM records"_s).toLongLong(), 6);
}

TEST_F(HistoryLocalQueryTest, CancelledExpiredAndOldRecordsFollowTheirRules) {
    // The three newest differ only in what hides them: this one is cancelled, the next ran out at
    // now - 10, and the third expires a day from now and stays visible.
    const HistoryEntry cancelled = add(now - 1, u"cancelled"_s, {}, true);
    const HistoryEntry expired = add(now - 2, u"expired"_s, {}, false, now - 10);
    add(now - 3, u"expires later"_s, {}, false, now + day);
    const HistoryEntry old = add(now - 8 * day, u"old"_s);
    // Set after saving, so the record that is 8 days old is hidden by the query's own cutoff and
    // not by anything done when it was saved.
    db->setMeta(u"historyDays"_s, u"7"_s);

    EXPECT_EQ(raws(ok(list())), std::vector<std::string>{"expires later"});
    const Json::Value with = ok(list({{"include_cancelled", true}}));
    EXPECT_EQ(raws(with), (std::vector<std::string>{"cancelled", "expires later"}));
    EXPECT_EQ(with["records"][0]["status"], "cancelled");
    // The switch has to be the JSON value true. The number 1 counts as not given, and cancelled
    // records stay hidden.
    EXPECT_EQ(raws(ok(list({{"include_cancelled", 1}}))), std::vector<std::string>{"expires later"});

    const auto get = [&](const QString& id, bool includeCancelled = false) {
        return ok({{"command", "get"},
                   {"args", {{"id", id.toStdString()}, {"include_cancelled", includeCancelled}}}});
    };
    // Get follows the same rules as list. A record that is hidden gives null and no error, just
    // like an id that does not exist.
    EXPECT_TRUE(get(expired.lowerId())["record"].is_null());
    EXPECT_TRUE(get(old.lowerId())["record"].is_null());
    EXPECT_TRUE(get(cancelled.lowerId())["record"].is_null());
    EXPECT_EQ(get(cancelled.lowerId(), true)["record"]["raw"], "cancelled");
    // Ids are compared with their case, and they are stored in lower case.
    EXPECT_TRUE(get(cancelled.upperId(), true)["record"].is_null());

    db->setMeta(u"historyDays"_s, u"0"_s);
    // With the limit gone the old record is back, so reading had hidden it without deleting it.
    EXPECT_EQ(get(old.lowerId())["record"]["raw"], "old");
    // The id must be text, not empty and not as long as 257 characters. Other values are an error
    // and not a record that was not found.
    for (const Json::Value& id :
         {Json::Value(""), Json::Value(std::string(257, 'a')), Json::Value(7), Json::Value()}) {
        EXPECT_EQ(error(Json::Value{{"command", "get"}, {"args", {{"id", id}}}}),
                  u"A record id is required"_s);
    }
}

// A request that is no JSON (or no JSON object) is named as the fault, never the history or its key.
TEST_F(HistoryLocalQueryTest, MalformedRequestsGetTheirMessagesBeforeAnyFileIsRead) {
    const QString badRequest = u"Invalid history query request"_s;
    const QString missing = home.file(u"missing.sqlite"_s);
    // White space after the object is valid JSON, so the length alone decides: 16384 bytes pass
    // and one more is refused.
    const QByteArray padded = R"({"command":"status"})" + QByteArray(16'384, ' ');
    // The path names no file, yet the message is about the request, so the length is checked
    // before the database is opened.
    EXPECT_EQ(error(padded.left(16'385), missing), u"Invalid history query request"_s);
    EXPECT_EQ(ask(padded.left(16'384)).first, 0);
    // The nested arrays stay below the length limit, so it is the parser that has to refuse them
    // without running out of stack. Command names are compared in full: another case or a trailing
    // null character makes them unknown.
    const struct {
        QByteArray request;
        QString message;
    } cases[] = {
        {"not json", badRequest},
        {"", badRequest},
        {"5", badRequest},
        {"\"status\"", badRequest},
        {"{\"command\":\"status\"", badRequest},
        {"{\"command\":\"st\xff\"}", badRequest},
        {"[]", u"Invalid history query request"_s},
        {"{}", u"Invalid history query request"_s},
        {R"({"command":5})", u"Invalid history query request"_s},
        {R"({"command":"list","args":[]})", u"Invalid history query request"_s},
        {R"({"command":"list","args":null})", u"Invalid history query request"_s},
        {QByteArray(4000, '[') + QByteArray(4000, ']'), badRequest},
        {QByteArray(10'000, '['), badRequest},
        {R"({"command":"LIST"})", u"Unknown command"_s},
        {R"({"command":"status\u0000"})", u"Unknown command"_s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error(c.request), c.message) << c.request.left(60).toStdString();
    }
    // The path and the flag are swapped. The request "{}" would be refused too, so this message
    // shows that the invocation is checked first.
    const Query::Answer wrong = Query::answer({u"velmora"_s, databasePath(), u"--history-query"_s}, "{}");
    EXPECT_EQ(wrong.line, "{\"error\":\"Invalid history query invocation\"}\n");
}

TEST_F(HistoryLocalQueryTest, UnusableDatabasesAndKeysAnswerWithoutCrashing) {
    add(now, u"x"_s);
    const Json::Value status = {{"command", "status"}};
    const QString unavailable = u"History unavailable"_s;

    // Status, which otherwise answers even without permission, is used here to show that the file
    // itself is what fails: missing, a folder, a database with other tables, and a file that is no
    // database.
    EXPECT_EQ(error(status, home.file(u"missing.sqlite"_s)), unavailable);
    EXPECT_EQ(error(status, home.path()), unavailable);
    const QString foreign = home.file(u"foreign.sqlite"_s);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(foreign).constData(), &other), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(other, "CREATE TABLE notes(x); INSERT INTO notes VALUES(1)", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(error(status, foreign), unavailable);
    const QString text = home.file(u"text.sqlite"_s);
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(8192, 'x'));
    file.close();
    EXPECT_EQ(error(status, text), unavailable);

    // The base link to the account's database is followed.
    const QString link = home.file(u"history.sqlite"_s);
    ASSERT_EQ(::symlink(QFile::encodeName(databasePath()).constData(), QFile::encodeName(link).constData()),
              0);
    EXPECT_EQ(raws(ok(list(), link)), std::vector<std::string>{"x"});

    // Meta values that do not add up.
    db->setMeta(u"historyDays"_s, u" 7"_s);
    // The value must be digits alone, so the leading space is refused and not trimmed.
    EXPECT_EQ(error(list()), u"Invalid history retention metadata"_s);
    db->setMeta(u"historyDays"_s, u"9007199254740992"_s);
    // This is 2 to the power of 53, the first value refused for being too large; one less is still
    // taken.
    EXPECT_EQ(error(list()), u"Invalid history retention metadata"_s);
    db->setMeta(u"historyDays"_s, u"9007199254740991"_s);
    // So many days in milliseconds do not fit into 64 bits. The cutoff must not overflow into the
    // future, or the record would disappear.
    EXPECT_EQ(ok(list())["records"].size(), 1u);
    db->setMeta(u"historyDays"_s, u"0"_s);
    db->setMeta(u"localEncryption"_s, u"0"_s);
    EXPECT_EQ(error(list()), u"Encrypted history unavailable"_s);
    db->setMeta(u"localEncryption"_s, u"1"_s);

    // Another owner's key is not there.
    db->setMeta(u"owner"_s, u"someone@example.com"_s);
    // The owner in the meta table decides which key is fetched, and the keychain holds none for
    // this one. The query must report that and not make a key.
    EXPECT_EQ(error(list()), catchAll);
    db->setMeta(u"owner"_s, u"local"_s);

    // Rows that are damaged in their own ways.
    const HistoryEntry victim = add(now + 1, u"victim"_s);
    const auto setJson = [&](const QString& sql) {
        ASSERT_TRUE(poke(databasePath(), sql.arg(victim.lowerId())));
    };
    setJson(u"UPDATE records SET json=zeroblob(0) WHERE id='%1'"_s);
    // One damaged record refuses the whole page here, whereas the export skips such a record and
    // counts it.
    EXPECT_EQ(error(list()), unavailable);
    setJson(
        u"UPDATE records SET json=x'564c484c31000000000000000000000000000000000000000000000000000000000000' WHERE id='%1'"_s);
    EXPECT_EQ(error(list()), catchAll);
    // Sealed with the real key and the record's own id, so it opens. What is wrong is the content:
    // an array where an object is needed, and further down a raw text that is a number.
    db->execute("UPDATE records SET json=? WHERE id=?",
                {db->cipher().seal("[1,2]", u"record"_s, victim.lowerId()), victim.lowerId()});
    EXPECT_EQ(error(list()), unavailable);
    db->execute(
        "UPDATE records SET json=? WHERE id=?",
        {db->cipher().seal("{\"raw\":1,\"clean\":\"c\"}", u"record"_s, victim.lowerId()), victim.lowerId()});
    EXPECT_EQ(error(list()), unavailable);
    db->execute("UPDATE records SET json=? WHERE id=?",
                {db->cipher().seal("not json", u"record"_s, victim.lowerId()), victim.lowerId()});
    EXPECT_EQ(error(list()), catchAll);
    // A damaged row past the page does not matter.
    EXPECT_EQ(ok(list({{"offset", 0}, {"limit", 1}, {"to", now}}))["records"].size(), 1u);
    // This has to be the last kind of damage, because the row can no longer be found by its id
    // afterwards.
    setJson(u"UPDATE records SET id=NULL WHERE id='%1'"_s);
    EXPECT_EQ(error(list()), unavailable);
}

TEST_F(HistoryLocalQueryTest, ReadsBesideTheRunningApplicationAndGivesUpOnALockedFile) {
    add(now, u"x"_s);
    // The application writes in WAL mode: a transaction it holds open does not stop the reader.
    db->exec("BEGIN IMMEDIATE");
    // Written inside the open transaction on the fixture's handle, so the query's own connection
    // must not see it yet.
    add(now + 1, u"uncommitted"_s);
    EXPECT_EQ(raws(ok(list())), std::vector<std::string>{"x"});
    db->exec("COMMIT");

    // A file in rollback mode held exclusively by a writer: a bounded wait, then the message.
    db.reset();
    // The copy is made after the last handle was closed. SQLite then moves the log into the main
    // file, so copying that one file takes both records along.
    const QString copy = home.file(u"rollback.sqlite"_s);
    ASSERT_TRUE(QFile::copy(databasePath(), copy));
    // The journal mode is stored in the file, so the connections opened below find it in rollback
    // mode.
    ASSERT_TRUE(poke(copy, u"PRAGMA journal_mode=DELETE"_s));
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(copy).constData(), &writer), SQLITE_OK);
    // In rollback mode an exclusive transaction keeps readers out as well, which it would not do
    // in WAL mode.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(error(list(), copy), u"History unavailable"_s);
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    // The same file reads normally once the lock is gone, so the refusal came from the lock and
    // not from the copy.
    EXPECT_EQ(raws(ok(list(), copy)), (std::vector<std::string>{"uncommitted", "x"}));

    // The closed application's file, with no WAL files beside it.
    EXPECT_FALSE(QFileInfo::exists(databasePath() + u"-wal"_s));
    // The reader has to manage without a log left by a running application.
    EXPECT_EQ(raws(ok(list())), (std::vector<std::string>{"uncommitted", "x"}));
}

TEST_F(HistoryLocalQueryTest, AnOversizedPageIsRefused) {
    // The text is stored as raw and as clean, so a record takes about 180,000 bytes in the answer:
    // 50 of them make 9 million and 40 make 7.2 million, on either side of the size limit.
    const QString big(90'000, u'w');
    // One transaction around the 50 saves spares a commit for each of them.
    db->exec("BEGIN");
    for (int i = 0; i < 50; ++i) {
        add(now - i, big);
    }
    db->exec("COMMIT");
    EXPECT_EQ(error(list({{"limit", 50}})), u"History result too large; reduce the page size"_s);
    EXPECT_EQ(ok(list({{"limit", 40}}))["records"].size(), 40u);
}

// ---- Export

TEST_F(HistoryLocalQueryTest, ExportWritesEveryLiveRecordOldestFirst) {
    db->setMeta(u"historyDays"_s, u"7"_s);
    HistoryEntry full = add(now - 2 * day, u"raw / text"_s, u"clean"_s);
    full.original = u"original"_s;
    full.app = u"org.kde.kate"_s;
    full.shared = true;
    full.translated = false;
    full.synthetic = true;
    // The second save replaces the first under the same id and adds the optional members that the
    // line is expected to show.
    db->saveRecord(full, full.date, 0);
    const HistoryEntry cancelled = add(now - day, u"cancelled"_s, {}, true);
    add(now - day, u"expired"_s, {}, false, now - 1);
    add(now - 8 * day, u"too old"_s);

    const QString out = home.file(u"out.jsonl"_s);
    // The full and the cancelled record are written; the expired one and the one beyond 7 days are
    // not. Unlike list, the export includes cancelled records without being asked.
    EXPECT_EQ(Query::exportJSONL(databasePath(), out).exported, 2);
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const QList<QByteArray> lines = bytes.split('\n');
    // Two lines, each ended by a newline, split into three parts with an empty one at the end.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[2].isEmpty());
    // Compared as bytes to fix the form: keys in alphabetical order, no spaces and an escaped
    // slash.
    EXPECT_EQ(
        lines[0],
        u"{\"app\":\"org.kde.kate\",\"cancelled\":false,\"clean\":\"clean\",\"id\":\"%1\",\"original\":"
        u"\"original\","
        "\"raw\":\"raw \\/ text\",\"shared\":true,\"synthetic\":true,\"time\":\"%2\",\"translated\":false}"_s
            .arg(full.lowerId(), Query::isoMilliseconds(full.date))
            .toUtf8());
    const Json::Value second = *Json::parse(lines[1]);
    EXPECT_EQ(second["cancelled"], true);
    EXPECT_EQ(second["id"], cancelled.lowerId().toStdString());
    // A member that the record lacks is left out of the line and not written as null.
    EXPECT_FALSE(second.contains("original"));
    struct stat info {};
    ::stat(QFile::encodeName(out).constData(), &info);
    // The output holds the history as plain text, so nobody but its owner may read it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A second run never touches the first file, nor a link's target.
    EXPECT_THROW(Query::exportJSONL(databasePath(), out), Query::Failure);
    QFile again(out);
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), bytes);
    const QString link = home.file(u"link.jsonl"_s);
    // The link points to nothing. A check that follows links would find no file there, and
    // creating the output would then write to the target.
    ASSERT_EQ(::symlink("missing.jsonl", QFile::encodeName(link).constData()), 0);
    try {
        Query::exportJSONL(databasePath(), link);
        ADD_FAILURE() << "exported through a link";
    } catch (const Query::Failure& failure) {
        EXPECT_EQ(failure.message(),
                  u"Cannot create output (exists or not writable); refusing to overwrite"_s);
    }
    // The refusal must also have left the target uncreated.
    EXPECT_FALSE(QFileInfo::exists(home.file(u"missing.jsonl"_s)));
}

TEST_F(HistoryLocalQueryTest, ExportOfNothingWritesAnEmptyFileAndDamagedRecordsAreSkipped) {
    const QString empty = home.file(u"empty.jsonl"_s);
    EXPECT_EQ(Query::exportJSONL(databasePath(), empty).exported, 0);
    // A history without records still gives a file, so a caller can tell an empty export from one
    // that failed.
    EXPECT_EQ(QFileInfo(empty).size(), 0);

    const HistoryEntry first = add(now - 3, u"first"_s);
    const HistoryEntry notSealed = add(now - 2, u"x"_s);
    const HistoryEntry otherId = add(now - 1, u"y"_s);
    const HistoryEntry last = add(now, u"last"_s);
    // A single byte is too short for an envelope, so this record fails on its form. The next one
    // has a good envelope but the wrong id, so it fails authentication.
    ASSERT_TRUE(
        poke(databasePath(), u"UPDATE records SET json=x'00' WHERE id='%1'"_s.arg(notSealed.lowerId())));
    // A record sealed for another id does not open under this one.
    ASSERT_TRUE(poke(databasePath(), u"UPDATE records SET json=(SELECT json FROM records WHERE id='%1') "
                                     u"WHERE id='%2'"_s.arg(first.lowerId(), otherId.lowerId())));
    const QString out = home.file(u"out.jsonl"_s);
    const Query::ExportResult result = Query::exportJSONL(databasePath(), out);
    EXPECT_EQ(result.exported, 2);
    EXPECT_EQ(result.damaged, 2);
    const QList<QByteArray> lines = contents(out).split('\n');
    // The damaged records lie between the two good ones, so the export has to carry on after them,
    // and they leave no line behind.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ((*Json::parse(lines[0]))["id"], first.lowerId().toStdString());
    EXPECT_EQ((*Json::parse(lines[1]))["id"], last.lowerId().toStdString());
    EXPECT_EQ(Query::damagedRecords(1), u"skipped 1 damaged record"_s);
    EXPECT_EQ(Query::damagedRecords(2), u"skipped 2 damaged records"_s);
}

TEST_F(HistoryLocalQueryTest, TheExportFindsTheOneAccountDatabase) {
    // Set but empty counts as not set, and the search goes over the accounts' databases.
    qputenv("VELMORA_HISTORY_DB", "");
    EXPECT_EQ(Query::locateDatabase(), QStringList{databasePath()});
    auto other = openDatabase(u"other@example.com"_s);
    const QStringList both = Query::locateDatabase();
    EXPECT_EQ(both.size(), 2);
    EXPECT_TRUE(both.contains(databasePath(u"other@example.com"_s)));
    qputenv("VELMORA_HISTORY_DB", "/nowhere/history-v2.sqlite");
    // A path from the environment is returned as it is, even though no such file exists, and the
    // databases that are there are left aside.
    EXPECT_EQ(Query::locateDatabase(), QStringList{u"/nowhere/history-v2.sqlite"_s});
    // The environment belongs to the process, so the value would otherwise reach the tests that
    // run after this one.
    qunsetenv("VELMORA_HISTORY_DB");
}

// Beside the database in use a start may have left another owner's (a keyring that answered late once opened
// the signed-out user's): the export takes the signed-in account's, or else the only one that holds a record,
// and refuses only when neither decides.
TEST_F(HistoryLocalQueryTest, TheExportPicksTheSignedInAccountsOrTheOnlyDatabaseThatHoldsRecords) {
    const QString ada = u"ada@example.com"_s;
    const QString bob = u"bob@example.com"_s;
    const QString local = databasePath();
    // The handle is dropped at once, but the file stays and serves as a database without records.
    openDatabase(ada); // empty
    const QString adaPath = databasePath(ada);
    const std::shared_ptr<HistoryDatabase> bobDb = openDatabase(bob);
    const QString bobPath = databasePath(bob);
    const HistoryEntry said = entry(0, u"held"_s);
    bobDb->saveRecord(said, said.date, 0);

    // The rules in their order: the signed-in account's database wins even when it is empty.
    // Without one, the single database that holds a record is taken. One alone is taken as it is.
    // An empty path means that nothing decides.
    const struct {
        const char* name;
        QStringList databases;
        std::optional<QString> signedIn;
        QString picked;
    } cases[] = {
        {"the signed-in account's, empty as it is", {local, adaPath, bobPath}, ada, adaPath},
        {"nobody known to be signed in: the one that holds a record", {local, adaPath, bobPath}, {}, bobPath},
        {"signed out: the one that holds a record", {local, bobPath}, u"local"_s, bobPath},
        {"the signed-in account has none here", {local, adaPath, bobPath}, u"carol@example.com"_s, bobPath},
        {"one alone, empty", {local}, {}, local},
        {"none holds a record", {local, adaPath}, {}, QString()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Query::pickDatabase(c.databases, c.signedIn), c.picked) << c.name;
    }

    // Two that hold records: only the signed-in account decides.
    const HistoryEntry more = entry(1, u"local"_s);
    db->saveRecord(more, more.date, 0);
    EXPECT_EQ(Query::pickDatabase({local, bobPath}, std::nullopt), QString());
    // "local" stands for being signed out, so it does not favour the local database and the choice
    // stays open.
    EXPECT_EQ(Query::pickDatabase({local, bobPath}, u"local"_s), QString());
    EXPECT_EQ(Query::pickDatabase({local, bobPath}, bob), bobPath);
}

TEST_F(HistoryLocalQueryTest, AccountOwnersComeNewestWrittenFirstWhateverReadsThemSince) {
    // Closes the fixture's own database, so that no handle of this test is open while the files
    // get their new times.
    db.reset();
    // Sets the times of a file to so many seconds ago, which makes the order of the writes
    // independent of how fast the test runs.
    const auto writtenAgo = [](const QString& path, time_t seconds) {
        const time_t when = ::time(nullptr) - seconds;
        const timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimes(QFile::encodeName(path).constData(), times), 0);
    };
    for (const QString& owner : {u"old@example.com"_s, u"new@example.com"_s}) {
        // The handle lives until the end of the statement, so the write is finished and the file
        // closed before its time is set below.
        openDatabase(owner)->setMeta(u"historyDays"_s, u"0"_s);
    }
    openDatabase(u"damaged@example.com"_s).reset();
    writtenAgo(databasePath(u"old@example.com"_s), 86'400);
    writtenAgo(databasePath(u"new@example.com"_s), 60);
    // This file is the newest of the three, yet its owner must be missing from the result, since
    // the owner cannot be read from it.
    QFile damaged(databasePath(u"damaged@example.com"_s));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("not a database");
    damaged.close();

    // Reading the databases (the export tool, this look-up) writes nothing of their own and must not move the
    // older account ahead, even when it was read last; "local" is nobody's address.
    EXPECT_EQ(Query::exportJSONL(databasePath(u"new@example.com"_s), home.file(u"new.jsonl"_s)).exported, 0);
    ::usleep(20'000); // the later read is the later one on the clock too
    EXPECT_EQ(Query::exportJSONL(databasePath(u"old@example.com"_s), home.file(u"old.jsonl"_s)).exported, 0);
    const QStringList expected{u"new@example.com"_s, u"old@example.com"_s};
    EXPECT_EQ(Query::accountOwners(), expected);
    // Asked twice, because the first look-up opens the databases too and must not change the order
    // itself.
    EXPECT_EQ(Query::accountOwners(), expected);

    // A write ahead of the older one's log takes it to the front.
    auto reopened = openDatabase(u"old@example.com"_s);
    // The handle is still open, so what it wrote may stand only in the log beside the database
    // file, whose own time is a day old.
    EXPECT_EQ(Query::accountOwners().value(0), u"old@example.com"_s);
}

namespace {

// The export's line as the writer made it before it moved onto the workers: one JSON tree per line, the
// time through QDateTime. The lines of today's export must be these bytes.
QByteArray referenceLine(const QString& id, qint64 date, bool cancelled, const Json::Value& entry) {
    Json::Value line = {
        {"cancelled", cancelled},
        {"clean", entry["clean"]},
        {"id", Json::fromString(id)},
        {"time",
         Json::fromString(
             QDateTime::fromMSecsSinceEpoch(date, Qt::UTC).toString(u"yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"_s))},
    };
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
    return Json::encodeOrThrow(line) + '\n';
}

} // namespace

TEST_F(HistoryLocalQueryTest, ExportLinesAreByteForByteThoseOfTheTreeWriter) {
    // Enough records for several workers and batches, in an order the dates alone do not decide.
    std::mt19937 random(5);
    struct Stored {
        QString id;
        qint64 date;
        bool cancelled;
        QByteArray json;
    };
    // Keeps what went into the database, so the expected file can be built without reading
    // anything back through the code under test.
    std::vector<Stored> stored;
    db->exec("BEGIN");
    for (int i = 0; i < 2500; ++i) {
        HistoryEntry made = oddEntry(random);
        // A fifth of the records, 500 in all, share one date, so a slip in the order by id cannot
        // pass unnoticed.
        if (i % 5 == 0) {
            made.date = now - 1000; // a run of equal dates, ordered by id
        }
        const QByteArray json = db->saveRecord(made, made.date, 0);
        // A cancelled member that is not set counts as false.
        stored.push_back({made.lowerId(), made.date, made.cancelled == true, json});
    }
    // Records written by other versions: members of other types, unknown and nested ones.
    for (const char* odd : {R"({"clean":"c","shared":{"deep":[1,{"x":"\/"}]},"translated":"no","raw":7})",
                            R"({"clean":"c","shared":"yes","synthetic":null,"app":"\u0000\ud83d\ude00"})",
                            R"({"clean":"","future":[[[]]],"original":"o","shared":1.5e300})",
                            R"( { "clean" : "a\u00e9\/b" , "raw" : null , "app" : 5 , "shared" : null } )",
                            R"({"clean":"first","clean":"last","translated":true,"translated":1})",
                            R"({"shared":false,"original":"\t","synthetic":true,"clean":"c","x":1,"x":2})",
                            R"({"clean":"c","shared":-0.0,"translated":false,"app":"\ud83d\ude00"})"}) {
        HistoryEntry made = entry(0);
        made.date = now - 500;
        db->saveRecord(made, made.date, 0);
        const QString id = made.lowerId();
        // Replaces the JSON saved just before with one the application would not write. It is
        // sealed for the same id, so the record still opens and counts as undamaged.
        db->execute("UPDATE records SET json=? WHERE id=?",
                    {db->cipher().seal(QByteArray(odd), u"record"_s, id), id});
        stored.push_back({id, made.date, false, QByteArray(odd)});
    }
    db->exec("COMMIT");
    // The order of the export: by date, then by the bytes of the id in UTF-8, which is how SQLite
    // compares text by default.
    std::sort(stored.begin(), stored.end(), [](const Stored& a, const Stored& b) {
        return a.date != b.date ? a.date < b.date : a.id.toUtf8() < b.id.toUtf8();
    });
    QByteArray expected;
    qint64 exported = 0;
    for (const Stored& row : stored) {
        if (row.date < 0) {
            continue; // before any cutoff: history days 0 keeps what is dated from 1970 on
        }
        ++exported;
        expected += referenceLine(row.id, row.date, row.cancelled, *Json::parse(row.json));
    }

    const QString out = home.file(u"out.jsonl"_s);
    const Query::ExportResult result = Query::exportJSONL(databasePath(), out);
    EXPECT_EQ(result.exported, exported);
    EXPECT_EQ(result.damaged, 0);
    const QByteArray written = contents(out);
    // The sizes are compared first, and the contents with EXPECT_TRUE, so that a difference does
    // not print two whole exports.
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
}

TEST(HistoryLocalQueryTimeTest, IsoMillisecondsIsQtsFormForEveryMillisecond) {
    const auto qt = [](qint64 ms) {
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(u"yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"_s);
    };
    // The values lie on both sides of the places where a calendar goes wrong: the end of a day,
    // the leap day of 2000, the end of the year 9999, and times before 1970, where a division that
    // rounds towards zero would give the wrong day.
    std::vector<qint64> cases = {0,
                                 1,
                                 999,
                                 86'399'999,
                                 86'400'000,
                                 951'782'400'000,   // 2000-02-29
                                 4'107'542'400'000, // 2100-03-01, after a February without a leap day
                                 253'402'300'799'999,
                                 253'402'300'800'000,
                                 -1,
                                 -86'400'001,
                                 -62'135'596'800'000,
                                 8'640'000'000'000'000};
    std::mt19937_64 random(3);
    for (int i = 0; i < 20'000; ++i) {
        // The remainder keeps the random times between 1970 and the end of the year 9999.
        cases.push_back(qint64(random() % 253'402'300'800'000));
    }
    for (const qint64 ms : cases) {
        ASSERT_EQ(Query::isoMilliseconds(ms), qt(ms)) << ms;
    }
}

namespace {

// What the export makes of one record: its line, or how it fails.
std::string exportOutcome(const QByteArray& plain, bool quick) {
    try {
        const std::optional<QByteArray> line = Query::exportLine(
            plain, u"0f0e0d0c-0b0a-0908-0706-050403020100"_s, 1'700'000'000'123, true, quick);
        return line ? "line " + line->toStdString() : "not an entry";
    } catch (const Json::DecodeError&) {
        return "no JSON";
    } catch (const Query::Failure&) {
        return "cannot be written";
    }
}

// Appends 20,000 damaged copies of the 3,000 documents from `first` on: one byte replaced by one of
// `replacements`, or one to three bytes removed.
void appendDamagedCopies(std::vector<QByteArray>& documents, size_t first, std::mt19937& random,
                         std::string_view replacements) {
    for (int i = 0; i < 20'000; ++i) {
        // A copy of one of the 3,000 originals, cut to 2000 bytes. The index never reaches the
        // copies appended here, so damage does not pile up. The originals must not be empty, as
        // the next line divides by the size.
        QByteArray json = documents[first + size_t(random() % 3000)].left(2000);
        const qsizetype at = qsizetype(random() % quint32(json.size()));
        // Half of the copies keep their length and the rest become shorter. A replacement can
        // happen to equal the byte it replaces; such a copy is simply intact, which does no harm
        // in a comparison.
        if (random() % 2) {
            json[at] = replacements[random() % replacements.size()];
        } else {
            // Near the end fewer bytes may be left than are to be removed; the array then just
            // ends there.
            json.remove(at, 1 + qsizetype(random() % 3));
        }
        documents.push_back(json);
    }
}

} // namespace

TEST(HistoryLocalQueryRecordTest, TheQuickExportLineIsTheTreeWritersLine) {
    // Written to reach the places where a hand-made reader could part from the parser: repeated
    // and escaped keys, members of the wrong type, lone surrogates, a byte order mark, invalid
    // UTF-8, numbers too large or too small for a double, trailing text and deep nesting.
    std::vector<QByteArray> documents = {
        R"({"clean":"c"})",
        R"({"app":"a","clean":"c","original":"o","raw":"r","shared":true,"synthetic":false,"translated":true})",
        R"( {"clean" : "c" ,"raw":"r"} )",
        R"({"clean":"c","shared":null,"translated":null,"synthetic":"yes","app":null,"raw":1,"original":false})",
        R"({"clean":"c","shared":"\/\"\\\b\f\n\r\t\u0001\u001f\u007f\u00e9"})",
        R"({"clean":"c","shared":7})",
        R"({"clean":"c","shared":1e400})",
        R"({"clean":"c","shared":[true]})",
        R"({"clean":"c","other":{"deep":[]}})",
        R"({"clean":"first","clean":"second"})",
        R"({"clean":"c","raw":"first","raw":2})",
        R"({"clean":"c","unknown":1,"unknown":"twice"})",
        R"({"clean":7})",
        R"({"clean":null})",
        R"({"raw":"no clean"})",
        R"({"cl\u0065an":"escaped key"})",
        R"({"clean":"\ud83d\ude00 pair","raw":"\ud83d lone"})",
        R"({"clean":"\udc00"})",
        R"({"clean":"c","date":1e308,"audioMs":-0,"flagged":true,"failure":"cleanup","cancelled":false})",
        R"({"clean":"c","n":2e-400})",
        "\xEF\xBB\xBF{\"clean\":\"c\"}",
        "{\"clean\":\"\xC3\x28\"}",
        "{\"clean\":\"\xED\xA0\x80\"}",
        "{\"clean\":\"\xF4\x90\x80\x80\"}",
        "{\"clean\":\"tab\tinside\"}",
        R"({"clean":"c"} x)",
        R"({"clean":"c",})",
        R"({})",
        R"([])",
        R"("clean")",
        "",
        QByteArray(600, '[') + QByteArray(600, ']'),
        R"({"clean":"c","deep":)" + QByteArray(600, '[') + QByteArray(600, ']') + "}",
    };
    // Marks where the generated records begin, so rows can be added to the table without changing
    // the calls below.
    const size_t table = documents.size();
    std::mt19937 random(13);
    for (int i = 0; i < 3000; ++i) {
        documents.push_back(oddEntry(random).encoded());
    }
    // A plain array without a terminating null, so sizeof is exactly the number of bytes to choose
    // from. Most of them carry meaning in JSON; the others break the text or its UTF-8.
    static const char replacements[] = {'"', '\\', '{', '}', '[',    ']',    ',',    ':', '0', '-',
                                        'e', ' ',  'n', 't', '\x01', '\x80', '\xC3', 'u', '/', '1'};
    appendDamagedCopies(documents, table, random, {replacements, sizeof replacements});
    for (const QByteArray& json : documents) {
        ASSERT_EQ(exportOutcome(json, true), exportOutcome(json, false)) << json.left(300).toStdString();
    }
    // The records the application writes never need the tree.
    for (size_t i = table; i < table + 3000; ++i) {
        QByteArray line;
        // Called directly, without the way back to the tree. The comparison above would also pass
        // if the quick route gave up on each record, and this check rules that out.
        ASSERT_TRUE(Query::quickExportLine(documents[i], u"id"_s, 0, false, line))
            << documents[i].left(300).toStdString();
    }
}

TEST(HistoryLocalQueryRecordTest, TheQuickReaderReadsRecordsAsTheParserDoes) {
    // Repeated keys come in two forms: one where the later value is text as well, and one where it
    // is a number and spoils a member that was good before.
    std::vector<QByteArray> documents = {
        R"({"raw":"r","clean":"c"})",
        R"( {"raw" : "r" , "clean":"c","app":"a"} )",
        R"({"raw":"first","clean":"c","raw":"second"})",
        R"({"raw":"r","clean":"c","raw":7})",
        R"({"raw":"r","clean":{"nested":true}})",
        R"({"raw":"r","clean":"c","other":[1,{"x":null}]})",
        R"({"raw":"r","clean":"c","other":1e400})",
        R"({"raw":"r","clean":"c","other":2e-400})",
        R"({"raw":"r","clean":"c","app":null})",
        R"({"r\u0061w":"escaped key","clean":"c"})",
        R"({"raw":"\ud83d\ude00\u0000\/\"","clean":"\ud83d"})",
        "\xEF\xBB\xBF{\"raw\":\"r\",\"clean\":\"c\"}",
        "{\"raw\":\"\xC3\x28\",\"clean\":\"c\"}",
        R"({"raw":"r","clean":"c"} x)",
        R"({"raw":"r","clean":"c",})",
        R"(["raw","clean"])",
        R"("raw")",
        "",
        QByteArray(600, '[') + QByteArray(600, ']'),
        R"({"clean":"c","deep":)" + QByteArray(600, '[') + QByteArray(600, ']') + "}",
    };
    std::mt19937 random(9);
    for (int i = 0; i < 3000; ++i) {
        documents.push_back(oddEntry(random).encoded());
    }
    static const char replacements[] = {'"', '\\', '{', '}', '[',    ']',    ',',    ':', '0',
                                        '-', 'e',  ' ', 'n', '\x01', '\x80', '\xC3', 'u', '/'};
    // 20 is the number of documents in the table above, where the generated records begin. It has
    // to change along with the table.
    appendDamagedCopies(documents, 20, random, {replacements, sizeof replacements});
    for (const QByteArray& json : documents) {
        // The call without a second argument takes the quick route, and false asks for the parser.
        // What the two return must be equal for damaged text too.
        ASSERT_EQ(Query::recordText(json), Query::recordText(json, false)) << json.left(300).toStdString();
    }
}

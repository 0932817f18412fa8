/*
 * Checks how diagnostics log lines become one compact JSON array, from three sides: whole folders
 * through exportDiagnostics, single lines through sanitizeRecord, and ready records through
 * selectForExport and exportFits. The helpers make the input: logLine writes raw text as a log
 * holds it, while record builds the form a line has after sanitizing, so the selection tests need
 * no files. The rules covered are which lines and fields qualify, which rounds and tails are
 * chosen, and what goes when the choice exceeds 96 records or 24000 bytes.
 */
#include "diagnostics/DiagnosticsExport.h"

#include "support/TempHome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using SupportDiagnostics::ExportRecord;
using Records = std::vector<ExportRecord>;

namespace {

// The identity of the running app in these tests. Lines from logLine carry the version but no
// build unless a case adds one, so by default it is the version that admits them.
const QString build = u"42"_s;
const QString version = u"1.2.3"_s;

// A log line of the running version at 2026-03-01T08:00:00Z plus `ms`, with extra members.
QByteArray logLine(const char* event, qint64 ms, Json::Value extra = Json::Value::object()) {
    // Event and timestamp are set after the extra members were passed in, so a case cannot
    // override them through `extra`. A test that needs an odd timestamp has to build its line by
    // hand.
    extra["event"] = event;
    // The UTC time spec makes the text end in "Z": 100 ms gives 2026-03-01T08:00:00.100Z. Without
    // a zone the sanitizer would refuse the line.
    extra["timestamp"] = QDateTime::fromMSecsSinceEpoch(1'772'352'000'000 + ms, Qt::UTC)
                             .toString(Qt::ISODateWithMs)
                             .toStdString();
    // A member that is present but null also counts as contained, so the null version of
    // VersionGate reaches the log line instead of being replaced by the default.
    if (!extra.contains("version")) {
        extra["version"] = version.toStdString();
    }
    return QByteArray::fromStdString(extra.dump());
}

// Turning `keyboard` off makes the sanitizer refuse keyboard events such as pinyin_dead_key; an
// empty result means the whole line was refused, not just a field.
std::optional<ExportRecord> sanitize(const QByteArray& line, bool keyboard = true) {
    return SupportDiagnostics::sanitizeRecord(line, build, version, keyboard);
}

// Returns void because ASSERT_TRUE needs that. A failed open leaves only this helper, so the
// calling test runs on, already marked as failed.
void writeFile(const QString& path, const QList<QByteArray>& lines) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const QByteArray& line : lines) {
        file.write(line + '\n');
    }
}

// `count` tells apart records of the same event, so a test can see which of them survived. An
// empty `trace` leaves trace_id out altogether, which makes the record a stand-alone one that
// belongs to no round.
ExportRecord record(const std::string& event, qint64 ms, const std::string& trace = {}, int count = 0) {
    ExportRecord r = {
        {"event", event}, {"timestamp_ms", ms}, {"uptime_ms", 0}, {"build", "42"}, {"count", count}};
    if (!trace.empty()) {
        r["trace_id"] = trace;
    }
    return r;
}

std::set<std::string> traceIds(const Records& records) {
    std::set<std::string> ids;
    for (const ExportRecord& r : records) {
        // The check must come first, since a const record may not be indexed with a key it lacks.
        // The set folds the many records of a round into one id.
        if (r.contains("trace_id")) {
            ids.insert(r["trace_id"].get<std::string>());
        }
    }
    return ids;
}

qsizetype countOf(const Records& records, const std::string& event) {
    return std::count_if(records.begin(), records.end(),
                         [&](const ExportRecord& r) { return r["event"] == event; });
}

} // namespace

// Follows a folder with two log files and a stranger through the whole export. The eleven log
// lines and fragments below leave five records, and each of the others breaks one rule.
TEST(DiagnosticsExport, GoldenOutput) {
    TempHome home;
    const QString folder = home.file(u"diagnostics"_s);
    QDir().mkpath(folder);
    // Written twice below but expected once in the output. The status 1e3 is a floating-point
    // number in the log and comes out as the integer 1000.
    const QByteArray untraced = logLine("history_append", 3'000, {{"history_size", 3}, {"status", 1e3}});
    // Of these four, two survive. The first loses session_id, process and path. The third has
    // 09:00+01:00, which is 08:00Z or offset 0, so it is sorted ahead of the first at offset 100;
    // its uptime of -4 becomes 0, and total_ms of -1 and the engine with a space are left out.
    writeFile(folder + u"/mac.jsonl.1"_s,
              {
                  logLine("record_stop", 100,
                          {{"uptime_ms", 5000},
                           {"session_id", "6F1C"},
                           {"process", "mac"},
                           {"trace_id", "round-1"},
                           {"duration_ms", 1234},
                           {"audio_ms", 12.5},
                           {"silent", false},
                           {"reason", "user_stop"},
                           {"path", "/home/someone"}}),
                  logLine("diagnostic", 200, {{"message", "the user's own words"}}),
                  // An offset time, earlier than the line above once in UTC.
                  R"({"event":"cleanup_timing","timestamp":"2026-03-01T09:00:00+01:00","version":"1.2.3",)"
                  R"("uptime_ms":-4,"trace_id":"round-1","total_ms":-1,"ok":true,"engine":"backend api"})",
                  R"({"event":"record_stop","timest)", // caught half-written
              });
    // The 97-character trace id costs the first record only that field. The second has a foreign
    // version and no build, so it is dropped; the array is no object, and the last line is longer
    // than 4096 bytes.
    writeFile(folder + u"/mac.jsonl"_s, {
                                            // Another version, but the build matches.
                                            logLine("speech_language", 1'500,
                                                    {{"version", "0.9"},
                                                     {"build", "42"},
                                                     {"first_lang", "en"},
                                                     {"trace_id", std::string(97, 't')}}),
                                            logLine("cleanup_timing", 2'000, {{"version", "0.9"}}),
                                            untraced,
                                            untraced,
                                            logLine("pinyin_degraded", 4'250, {{"kind", "a>b:c"}}),
                                            "[1,2]",
                                            logLine("record_stop", 5'000, {{"pad", std::string(4'100, 'p')}}),
                                        });
    // This line would qualify by its content, yet nothing at offset 6000 is expected: the name of
    // the file keeps it out.
    writeFile(folder + u"/notes.txt"_s, {logLine("record_stop", 6'000)});

    // Compared as exact text, so this also fixes the alphabetical key order, the lack of
    // whitespace and the order by timestamp across both files.
    EXPECT_EQ(
        SupportDiagnostics::exportDiagnostics(folder, build, version),
        uR"([{"build":"42","event":"cleanup_timing","ok":true,"timestamp_ms":1772352000000,)"
        uR"("trace_id":"round-1","uptime_ms":0},)"
        uR"({"audio_ms":12.5,"build":"42","duration_ms":1234,"event":"record_stop","reason":"user_stop",)"
        uR"("silent":false,"timestamp_ms":1772352000100,"trace_id":"round-1","uptime_ms":5000},)"
        uR"({"build":"42","event":"speech_language","first_lang":"en","timestamp_ms":1772352001500,)"
        uR"("uptime_ms":0},)"
        uR"({"build":"42","event":"history_append","history_size":3,"status":1000,)"
        uR"("timestamp_ms":1772352003000,"uptime_ms":0},)"
        uR"({"build":"42","event":"pinyin_degraded","kind":"a>b:c","timestamp_ms":1772352004250,)"
        uR"("uptime_ms":0}])"_s);
}

TEST(DiagnosticsExport, ExportsNothingWithoutEligibleRecords) {
    TempHome home;
    const QString folder = home.file(u"diagnostics"_s);
    EXPECT_EQ(SupportDiagnostics::exportDiagnostics(folder, build, version), u"[]"_s); // no folder
    QDir().mkpath(folder);
    // Both lines have the right version; the event name alone disqualifies them, with or without a
    // message.
    writeFile(folder + u"/mac.jsonl"_s,
              {logLine("diagnostic", 0, {{"message", "a"}}), logLine("diagnostic", 1)});
    EXPECT_EQ(SupportDiagnostics::exportDiagnostics(folder, build, version), u"[]"_s);
    // A file far larger than a log is skipped whole.
    QList<QByteArray> many(5'000, logLine("record_stop", 0, {{"pad", std::string(200, 'p')}}));
    // 5000 lines with 200 bytes of padding each make more than a megabyte. Each line is well under
    // the line limit and would qualify by itself, so the empty result comes from the size of the
    // file.
    writeFile(folder + u"/mac.jsonl.1"_s, many);
    EXPECT_EQ(SupportDiagnostics::exportDiagnostics(folder, build, version), u"[]"_s);
}

// A build given as text decides alone: "42" passes despite version 0.1, and "41" fails despite the
// right version. The version counts only where the build is absent or not text.
TEST(DiagnosticsExport, VersionGate) {
    struct Case {
        Json::Value members;
        bool exported;
    };
    const Case cases[] = {
        {{{"version", "1.2.3"}}, true},
        {{{"version", "1.2.2"}}, false},
        {{{"version", nullptr}}, false},
        {{{"build", "42"}, {"version", "0.1"}}, true},
        {{{"build", "41"}, {"version", "1.2.3"}}, false},
        {{{"build", 42}, {"version", "1.2.3"}}, true}, // a build that is no text leaves the version to decide
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitize(logLine("record_stop", 0, c.members)).has_value(), c.exported) << c.members.dump();
    }
    EXPECT_TRUE(sanitize(logLine("pinyin_dead_key", 0)));
    // The same line as above passes or fails by the keyboard flag alone.
    EXPECT_FALSE(sanitize(logLine("pinyin_dead_key", 0), false));
    EXPECT_FALSE(sanitize(logLine("diagnostic", 0)));

    // A build number that is not only digits is exported as "0".
    const auto odd = SupportDiagnostics::sanitizeRecord(logLine("record_stop", 0), u"1.2"_s, version, true);
    // The line names no build, so its matching version admits it whatever the running build looks
    // like. The assertion also guards the dereference below.
    ASSERT_TRUE(odd);
    EXPECT_EQ((*odd)["build"], "0");
}

TEST(DiagnosticsExport, TimestampsAndLineLength) {
    struct Case {
        Json::Value timestamp;
        std::optional<qint64> ms;
    };
    // Fractions are cut to milliseconds, not rounded: .1239 gives 123. An offset is subtracted:
    // 08:00:00.5 at -00:30 is 08:30:00.5Z, which adds 1800500 ms to the base. The refused ones
    // have a space for the "T", no zone, a dot without digits, a day or hour that does not exist,
    // or a value that is not text.
    const Case cases[] = {
        {"2026-03-01T08:00:00Z", 1'772'352'000'000},
        {"2026-03-01T08:00:00.1239Z", 1'772'352'000'123},
        {"2026-03-01T08:00:00.5-00:30", 1'772'353'800'500},
        {"2026-03-01 08:00:00Z", std::nullopt},
        {"2026-03-01T08:00:00", std::nullopt},
        {"2026-03-01T08:00:00.Z", std::nullopt},
        {"2026-02-30T08:00:00Z", std::nullopt},
        {"2026-03-01T24:00:00Z", std::nullopt},
        {1772352000, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        // Built without logLine, which would overwrite the timestamp under test.
        Json::Value line = {{"event", "record_stop"}, {"version", "1.2.3"}, {"timestamp", c.timestamp}};
        const auto result = sanitize(QByteArray::fromStdString(line.dump()));
        // Has to stop the test on a mismatch, because the check below dereferences the result
        // whenever a time is expected.
        ASSERT_EQ(result.has_value(), c.ms.has_value()) << c.timestamp.dump();
        if (c.ms) {
            EXPECT_EQ((*result)["timestamp_ms"], *c.ms) << c.timestamp.dump();
        }
    }

    // Measures the line with empty padding first. Each 'p' then adds exactly one byte, so padding
    // of 4096 minus this size gives a line of 4096 bytes, the longest one accepted; one more byte
    // is refused.
    const QByteArray shortLine = logLine("record_stop", 0, {{"pad", ""}});
    const QByteArray longest =
        logLine("record_stop", 0, {{"pad", std::string(4'096 - shortLine.size(), 'p')}});
    ASSERT_EQ(longest.size(), 4'096);
    EXPECT_TRUE(sanitize(longest));
    EXPECT_FALSE(sanitize(logLine("record_stop", 0, {{"pad", std::string(4'097 - shortLine.size(), 'p')}})));
    EXPECT_FALSE(sanitize("{\"event\":\"record_stop\",\"version\":\"1.2.3\",\"reason\":\"\xff\"}"));
}

TEST(DiagnosticsExport, FieldChecks) {
    const std::string longest(100, 'x');
    const std::string maxTrace(96, 't');
    // Each field sits on one side of a limit. Durations may be fractions and reach 3600000
    // inclusive, but not -1, 3600001, a boolean or text. Flags must be real booleans, so 1 fails.
    // Names hold up to 100 characters, colons included, but no space or slash. A field that fails
    // is left out while the record stays, except that an unusable uptime becomes 0.
    const auto result = sanitize(logLine("cleanup_timing", 0,
                                         {
                                             {"duration_ms", 1234},
                                             {"audio_ms", 12.5},
                                             {"budget_ms", 800.0},
                                             {"timeout_ms", 3'600'000},
                                             {"ttfb_ms", -1},
                                             {"tls_ms", 3'600'001},
                                             {"dns_ms", true},
                                             {"count", "12"},
                                             {"ok", false},
                                             {"hedged", 1},
                                             {"reason", "has space"},
                                             {"mode", longest},
                                             {"phase", longest + "x"},
                                             {"engine", 5},
                                             {"error_domain", "std::runtime_error"},
                                             {"hints", "a/b"},
                                             {"message", "free text"},
                                             {"session_id", "6F1C"},
                                             {"uptime_ms", 12.5},
                                             {"trace_id", maxTrace},
                                         }));
    ASSERT_TRUE(result);
    const ExportRecord expected = {
        {"event", "cleanup_timing"},
        {"timestamp_ms", 1'772'352'000'000},
        {"uptime_ms", 0},
        {"build", "42"},
        {"trace_id", maxTrace},
        {"duration_ms", 1234},
        {"audio_ms", 12.5},
        {"budget_ms", 800},
        {"timeout_ms", 3'600'000},
        {"ok", false},
        {"mode", longest},
        {"error_domain", "std::runtime_error"},
    };
    EXPECT_EQ(*result, expected) << result->dump();
    // JSON equality treats 800 and 800.0 as the same number, so the comparison above cannot show
    // that the whole value was turned into an integer.
    EXPECT_TRUE((*result)["budget_ms"].is_number_integer());

    // A trace id that is too long or has a slash costs only the field: the record itself must
    // still exist, as the dereference relies on it.
    EXPECT_FALSE(sanitize(logLine("record_stop", 0, {{"trace_id", maxTrace + "t"}}))->contains("trace_id"));
    EXPECT_FALSE(sanitize(logLine("record_stop", 0, {{"trace_id", "a/b"}}))->contains("trace_id"));
}

// The kinds have a precedence: translate beats rewrite, which beats cleanup. A round with both
// cleanup_timing and translate_timing is therefore a translation. cleanup_request_start does not
// make a round a clean-up, so that one is "other", as is an empty set.
TEST(DiagnosticsExport, RoundKinds) {
    const std::pair<QSet<QString>, QString> cases[] = {
        {{u"record_stop"_s, u"cleanup_timing"_s, u"translate_timing"_s}, u"translate"_s},
        {{u"translation_fallback"_s, u"rewrite_done"_s}, u"translate"_s},
        {{u"rewrite_done"_s, u"cleanup_net"_s}, u"rewrite"_s},
        {{u"utterance_done"_s}, u"cleanup"_s},
        {{u"cleanup_request_start"_s, u"record_stop"_s}, u"other"_s},
        {{}, u"other"_s},
    };
    for (const auto& [events, kind] : cases) {
        EXPECT_EQ(SupportDiagnostics::roundKind(events), kind);
    }
}

TEST(DiagnosticsExport, SelectsLatestRoundsOfEachKindAndTails) {
    Records records;
    // Goes up by one for each record, so the order of adding is also the order in time and no two
    // records tie.
    qint64 t = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string trace = "c" + std::to_string(100 + i);
        records.push_back(record("record_stop", ++t, trace));
        records.push_back(record("cleanup_timing", ++t, trace));
    }
    for (int i = 0; i < 4; ++i) {
        records.push_back(record("translate_timing", ++t, "t" + std::to_string(i)));
    }
    for (int i = 0; i < 3; ++i) {
        records.push_back(record("record_stop", ++t, "o" + std::to_string(i)));
    }
    records.push_back(record("rewrite_done", ++t, "r0"));
    for (int i = 0; i < 10; ++i) {
        records.push_back(record("speech_language", ++t, {}, i));
        records.push_back(record("history_append", ++t, {}, i));
    }
    for (int i = 0; i < 15; ++i) {
        records.push_back(record("pinyin_degraded", ++t, {}, i));
    }
    // The oldest clean-up round is active last, so it counts as the latest.
    records.push_back(record("result_settled", ++t, "c100"));
    // A speech language record of a chosen round is also in its tail; it is exported once.
    records.push_back(record("speech_language", ++t, "t3"));

    const Records selected = SupportDiagnostics::selectForExport(records);
    // Kept are three of the clean-up rounds, three of four translations, two of three others and
    // the single rewrite. c100 displaces c117 through its late record. The whole selection is 39
    // records, far below the limits, so nothing is removed for size here.
    EXPECT_EQ(traceIds(selected),
              (std::set<std::string>{"c100", "c118", "c119", "t1", "t2", "t3", "o1", "o2", "r0"}));
    // The tail of six includes the record of t3. Seven would mean that it was exported both with
    // its round and with the tail.
    EXPECT_EQ(countOf(selected, "speech_language"), 6);
    EXPECT_EQ(countOf(selected, "history_append"), 8);
    EXPECT_EQ(countOf(selected, "pinyin_degraded"), 12);
    EXPECT_EQ(selected.back(), records.back());
    // The tails hold the latest records.
    const auto firstKeyboard = std::find_if(selected.begin(), selected.end(), [](const ExportRecord& r) {
        return r["event"] == "pinyin_degraded";
    });
    // Of the counts 0 to 14 the last twelve stay, so the first one kept is 3.
    EXPECT_EQ((*firstKeyboard)["count"], 3);
    EXPECT_TRUE(
        std::is_sorted(selected.begin(), selected.end(), [](const ExportRecord& a, const ExportRecord& b) {
            return a["timestamp_ms"].get<qint64>() < b["timestamp_ms"].get<qint64>();
        }));
}

// Small records make the count of 96 the limit that matters here. In the first case six rounds of
// 20 make 120: dropping C1 leaves 100, still too many, and dropping R1 leaves 80, so T1 survives
// although it is the oldest.
TEST(DiagnosticsExport, ShrinksByOldestRoundsAndGivesUpTranslationLast) {
    // Rounds in order of their last activity; with `perRound` records each.
    auto roundsOf = [](const std::vector<std::pair<std::string, std::string>>& rounds, int perRound) {
        Records records;
        qint64 t = 0;
        for (const auto& [trace, event] : rounds) {
            for (int i = 0; i < perRound; ++i) {
                records.push_back(record(event, ++t, trace, i));
            }
        }
        return records;
    };
    const std::pair<std::string, std::string> t1{"T1", "translate_timing"}, t2{"T2", "translate_timing"},
        c1{"C1", "cleanup_timing"}, r1{"R1", "rewrite_done"}, c2{"C2", "cleanup_timing"},
        c3{"C3", "cleanup_timing"};

    // 120 records: the oldest rounds other than translations go until 96 or fewer remain.
    EXPECT_EQ(traceIds(SupportDiagnostics::selectForExport(roundsOf({t1, t2, c1, r1, c2, c3}, 20))),
              (std::set<std::string>{"T1", "T2", "C2", "C3"}));
    // Three rounds of 40 make 120. C1 goes although it is the newest, because it is no
    // translation, and the remaining 80 fit.
    EXPECT_EQ(traceIds(SupportDiagnostics::selectForExport(roundsOf({t1, t2, c1}, 40))),
              (std::set<std::string>{"T1", "T2"}));
    // With no other round left, the older translation goes.
    EXPECT_EQ(traceIds(SupportDiagnostics::selectForExport(roundsOf({t1, t2, c1}, 60))),
              (std::set<std::string>{"T2"}));
    // A round too large on its own goes whole; the stand-alone records stay.
    Records oversized = roundsOf({c1}, 100);
    // The 100 records of the round alone exceed 96, and its being the only round does not save it.
    // This one has no trace id, so dropping the round leaves it in place.
    oversized.push_back(record("history_append", 1'000));
    EXPECT_EQ(SupportDiagnostics::selectForExport(oversized), Records{oversized.back()});
}

TEST(DiagnosticsExport, TrimsOldestRecordsToTheByteLimit) {
    // Twelve keyboard records of about 2.4 KB each: the tail alone is too large.
    Records records;
    // Twelve is also the length of the keyboard tail, so choosing the tail drops none of them and
    // any loss comes from the byte limit. Ten of these records take about 23.6 KB, eleven about 26
    // KB.
    for (int i = 0; i < 12; ++i) {
        ExportRecord r = record("pinyin_degraded", i, {}, i);
        for (const char* field : {"phase",
                                  "page",
                                  "mode",
                                  "engine",
                                  "error_type",
                                  "reason",
                                  "strength",
                                  "kind",
                                  "connection",
                                  "hedge_winner",
                                  "outcome",
                                  "wake_reason",
                                  "completion_scope",
                                  "first_lang",
                                  "hints",
                                  "host_pkg",
                                  "lifecycle",
                                  "error_domain",
                                  "fallback",
                                  "proto"}) {
            r[field] = std::string(100, 'x');
        }
        records.push_back(r);
    }
    // Without this the test would prove nothing, since a list that fits needs no trimming.
    ASSERT_FALSE(SupportDiagnostics::exportFits(records));
    const Records selected = SupportDiagnostics::selectForExport(records);
    ASSERT_FALSE(selected.empty());
    EXPECT_TRUE(SupportDiagnostics::exportFits(selected));
    // Exactly the newest records that fit: one more would not.
    const Records oneMore(records.end() - qsizetype(selected.size()) - 1, records.end());
    // `oneMore` starts one record before the selection would, so leaving out its first record must
    // give exactly the selection. It relies on the selection being shorter than the input.
    EXPECT_EQ(selected, Records(oneMore.begin() + 1, oneMore.end()));
    EXPECT_FALSE(SupportDiagnostics::exportFits(oneMore));
}

TEST(DiagnosticsExport, FitsAtMost96RecordsAnd24000Bytes) {
    EXPECT_TRUE(SupportDiagnostics::exportFits({}));
    // 97 of these take less than 1.4 KB, so the refusal below can come only from the number of
    // records.
    EXPECT_TRUE(SupportDiagnostics::exportFits(Records(96, ExportRecord{{"event", "x"}})));
    EXPECT_FALSE(SupportDiagnostics::exportFits(Records(97, ExportRecord{{"event", "x"}})));
    // [{"event":"…"}] is 14 bytes around the text.
    EXPECT_TRUE(SupportDiagnostics::exportFits({ExportRecord{{"event", std::string(23'986, 'x')}}}));
    // 23987 and the 14 bytes around it make 24001, one over the limit; the case above lands on
    // 24000 exactly.
    EXPECT_FALSE(SupportDiagnostics::exportFits({ExportRecord{{"event", std::string(23'987, 'x')}}}));
    EXPECT_FALSE(SupportDiagnostics::exportFits({ExportRecord{{"event", "\xff"}}})); // cannot be encoded
}

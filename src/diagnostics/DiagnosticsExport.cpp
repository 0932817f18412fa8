/*
 * Turns the log files of a folder into one small JSON array. Each line is parsed and rebuilt as a
 * new record from checked values, the records of all files are sorted by time, and a selection is
 * made by round, a round being the records that share a trace id. The newest rounds of each kind
 * are joined with three short tails of stand-alone records, and whole rounds are then given up
 * until the encoded list fits its limits. The selection reads "latest" from the position in the
 * list, so the sort must come before it. The functions share no state except constant name sets
 * and patterns built on first use.
 */
#include "diagnostics/DiagnosticsExport.h"

#include "base/Text.h"

#include <nlohmann/json.hpp>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace SupportDiagnostics {

namespace {

// Measured on the raw bytes before parsing, so an overlong line costs no JSON work.
constexpr qsizetype maximumLineBytes = 4'096;
// The log and its copies stay near 1 MiB; anything much larger is not ours to read.
constexpr qint64 maximumFileBytes = 1'052'672;
constexpr double maximumNumber = 3'600'000;
// The three tails count records, not rounds; together they add at most 12 + 6 + 8 = 26 records to
// the chosen rounds.
constexpr qsizetype keyboardTail = 12;
constexpr qsizetype speechLanguageTail = 6;
constexpr qsizetype untracedTail = 8;

const QString speechLanguageEvent = u"speech_language"_s;
const QString translateKind = u"translate"_s;

// Gives a shared null value for a missing key, so callers can test the type without first asking
// whether the key exists. The result is a reference into the record otherwise, and is valid only
// as long as the record is.
const Json::Value& member(const ExportRecord& record, const char* key) {
    static const Json::Value absent;
    const auto it = record.find(key);
    return it == record.end() ? absent : *it;
}

QString eventOf(const ExportRecord& record) {
    return Json::toQString(member(record, "event"));
}

// A record without a usable time counts as 0 and therefore sorts before those with a later time.
qint64 timeOf(const ExportRecord& record) {
    return Json::toInt64(member(record, "timestamp_ms")).value_or(0);
}

QString traceOf(const ExportRecord& record) {
    return Json::toQString(member(record, "trace_id"));
}

// A stable sort by "timestamp_ms" that reads each record's time once.
void sortByTime(std::vector<ExportRecord>& records) {
    // Pairs of time and original index are sorted instead of the records themselves, so no JSON
    // object moves during the sort. Times 30, 10, 10 give the index order 1, 2, 0.
    std::vector<std::pair<qint64, size_t>> keys;
    keys.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        keys.emplace_back(timeOf(records[i]), i);
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Each index occurs once in the keys, so every record is moved from exactly once.
    std::vector<ExportRecord> sorted;
    sorted.reserve(records.size());
    for (const auto& key : keys) {
        sorted.push_back(std::move(records[key.second]));
    }
    records = std::move(sorted);
}

// Reads `count` ASCII digits at `at`, or -1.
int digits(const std::string& text, size_t at, size_t count) {
    // The length check comes first, so a caller may ask for digits beyond the end of a short text
    // and simply gets -1.
    if (at + count > text.size()) {
        return -1;
    }
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// An internet date-time ("2026-03-01T08:15:30.250Z", or with a "+01:00" style offset), with or without
// fractional seconds, as milliseconds since 1970 (sub-millisecond digits truncated).
std::optional<qint64> parseTimestamp(const std::string& text) {
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    // The digit checks must stay ahead of the separator checks: a valid second proves that the
    // text has at least 19 characters, which makes the indexes 4 to 16 valid.
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' ||
        text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || hour > 23 || minute > 59 ||
        second > 59 || !QDate::isValid(year, month, day)) {
        return std::nullopt;
    }
    size_t at = 19;
    qint64 fraction = 0;
    if (at < text.size() && text[at] == '.') {
        const size_t start = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits after the third are consumed but not counted: ".2509" gives 250.
            if (at - start < 3) {
                fraction = fraction * 10 + (text[at] - '0');
            }
            ++at;
        }
        if (at == start) {
            return std::nullopt;
        }
        // Short fractions are scaled up to milliseconds: ".5" is read as 5 and multiplied by ten
        // twice, giving 500.
        for (size_t n = at - start; n < 3; ++n) {
            fraction *= 10;
        }
    }
    qint64 offsetMinutes = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int offsetHours = digits(text, at + 1, 2);
        const int offsetRest = digits(text, at + 4, 2);
        // The colon is looked at only after the two digits behind it were found, so its index is
        // within the text.
        if (offsetHours < 0 || offsetRest < 0 || text[at + 3] != ':' || offsetHours > 23 || offsetRest > 59) {
            return std::nullopt;
        }
        offsetMinutes = (text[at] == '-' ? -1 : 1) * (offsetHours * 60 + offsetRest);
        at += 6;
    } else {
        // A time without a zone is rejected, since it names no definite moment.
        return std::nullopt;
    }
    // Trailing characters make the whole timestamp invalid.
    if (at != text.size()) {
        return std::nullopt;
    }
    const qint64 days = QDate(year, month, day).toJulianDay() - QDate(1970, 1, 1).toJulianDay();
    // The offset is subtracted because the text gives local time: 08:15:30+01:00 is 07:15:30 in
    // UTC.
    const qint64 seconds = days * 86'400 + hour * 3'600 + minute * 60 + second - offsetMinutes * 60;
    return seconds * 1'000 + fraction;
}

// A number that is no boolean, finite and within 0...3,600,000; integral values are written as integers.
std::optional<Json::Value> checkedNumber(const Json::Value& value) {
    const auto number = Json::toDouble(value);
    if (!number || *number < 0 || *number > maximumNumber) {
        return std::nullopt;
    }
    // Integers are kept as they are; the range check above has already bounded them. A floating
    // value such as 1500.0 becomes 1500 further down, while 12.5 stays a fraction.
    if (value.is_number_integer()) {
        return Json::Value(*Json::toInt64(value));
    }
    if (*number == std::trunc(*number)) {
        return Json::Value(qint64(*number));
    }
    return Json::Value(*number);
}

// The type is tested first, so a number or null never reaches the pattern as converted text.
bool matchesText(const Json::Value& value, const Text::Regex& pattern) {
    return value.is_string() && pattern.matchesWhole(Json::toQString(value));
}

// Splits on spaces and skips empty parts, so doubled or trailing spaces add no empty name to the
// set.
QSet<QString> nameSet(QStringView names) {
    QSet<QString> set;
    for (QStringView name : names.split(u' ', Qt::SkipEmptyParts)) {
        set.insert(name.toString());
    }
    return set;
}

} // namespace

const QSet<QString>& exportEvents() {
    // The literals are joined before the split, so each line but the last needs its trailing
    // space; without it the last name of one line and the first of the next would merge into one
    // unknown name.
    static const QSet<QString> names = nameSet(
        u"recording_stop recognition_finish_start recognition_finished cleanup_budget "
        u"cleanup_budget_fallback cleanup_request_start cleanup_request_success cleanup_request_error "
        u"cleanup_recovery_start cleanup_recovered cleanup_transport result_write_start "
        u"result_write_finished result_settled result_completion_yielded history_append speech_language "
        u"speech_finalize_wake record_stop record_audio_stats utterance_done cleanup_net cleanup_timing "
        u"translate_timing cleanup_fallback translation_fallback cleanup_local rewrite_done "
        u"speech_tail_coverage");
    return names;
}

// Kept apart from the other events because sanitizeRecord() accepts these only on request, and
// because selectForExport() gives them a tail of their own and never counts them towards a round.
const QSet<QString>& keyboardEvents() {
    static const QSet<QString> names =
        nameSet(u"pinyin_dead_key pinyin_engine_unlock pinyin_input_blocked pinyin_maintenance_failed "
                u"pinyin_degraded");
    return names;
}

const QSet<QString>& numericFields() {
    static const QSet<QString> names = nameSet(
        u"status duration_ms timeout_ms audio_ms input_chars output_chars count attempt history_size "
        u"server_ms engine_selection_ms provider_ms accounting_ms dns_ms connect_ms tls_ms ttfb_ms "
        u"first_delta_ms response_wait_ms response_body_ms stop_to_final_ms stop_to_result_ms "
        u"stop_to_write_ms stop_to_settled_ms stop_to_yield_ms queue_bytes record_to_request_ms "
        u"request_to_ack_ms request_to_send_accepted_ms connection_generation elapsed_ms "
        u"record_to_access_ms client_to_stage_ms request_to_wake_ms replay_audio_ms open_to_stage_ms "
        u"pending_audio_ms request_to_send_ms request_id send_to_ack_ms budget_ms stop_to_request_ms "
        u"stop_to_fallback_ms kb_type hard_kb_hidden show_with_hw raw_chars clean_chars instruction_chars "
        u"chars ms total_ms send_ms wait_ms body_ms transactions peak voiced_ms first_voiced_ms "
        u"first_word_ms context_chars last_voiced_ms covered_ms gap_ms recovered_chars "
        u"uncovered_voiced_ms");
    return names;
}

// Kept only when the value is a JSON boolean; 1 or "true" under one of these names is dropped.
const QSet<QString>& flagFields() {
    static const QSet<QString> names = nameSet(
        u"same_text tracking silent connection_reused ok success hedged released restarting input_shown "
        u"ball secure unchanged counted cleanup_fell_back reused eligible failed recovered");
    return names;
}

const QSet<QString>& textFields() {
    static const QSet<QString> names = nameSet(
        u"phase page mode engine error_type reason strength kind connection hedge_winner outcome "
        u"wake_reason completion_scope first_lang hints host_pkg lifecycle error_domain fallback proto");
    return names;
}

const Text::Regex& buildPattern() {
    // compile() gives an optional that is dereferenced unchecked, so an edited pattern must remain
    // a valid expression.
    static const Text::Regex pattern = *Text::Regex::compile(u"^[0-9]{1,20}$"_s);
    return pattern;
}

const Text::Regex& traceIDPattern() {
    static const Text::Regex pattern = *Text::Regex::compile(u"^[-A-Za-z0-9._]{1,96}$"_s);
    return pattern;
}

const Text::Regex& textFieldPattern() {
    // Neither a space nor a slash is in the class, so a value holding one fails as a whole and its
    // field is left out rather than shortened.
    static const Text::Regex pattern = *Text::Regex::compile(u"^[-A-Za-z0-9_.>:]{1,100}$"_s);
    return pattern;
}

// The order of the tests is the precedence: a round with both "translate_timing" and
// "utterance_done" is a translation, not a clean-up.
QString roundKind(const QSet<QString>& eventNames) {
    auto holdsAny = [&](std::initializer_list<QString> names) {
        return std::any_of(names.begin(), names.end(),
                           [&](const QString& n) { return eventNames.contains(n); });
    };
    if (holdsAny({u"translate_timing"_s, u"translation_fallback"_s})) {
        return translateKind;
    }
    if (holdsAny({u"rewrite_done"_s})) {
        return u"rewrite"_s;
    }
    if (holdsAny({u"cleanup_budget"_s, u"cleanup_budget_fallback"_s, u"cleanup_net"_s, u"cleanup_timing"_s,
                  u"cleanup_local"_s, u"cleanup_fallback"_s, u"utterance_done"_s})) {
        return u"cleanup"_s;
    }
    return u"other"_s;
}

std::optional<ExportRecord> sanitizeRecord(const QByteArray& line, const QString& build,
                                           const QString& version, bool keyboardEventsAccepted) {
    if (line.size() > maximumLineBytes) {
        return std::nullopt;
    }
    const auto parsed = Json::parse(line);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const Json::Value& object = *parsed;
    const Json::Value& event = member(object, "event");
    const QString eventName = Json::toQString(event);
    if (!event.is_string() || !(exportEvents().contains(eventName) ||
                                (keyboardEventsAccepted && keyboardEvents().contains(eventName)))) {
        return std::nullopt;
    }
    // Only the running build (or, for records without one, version) is exported.
    const Json::Value& recordBuild = member(object, "build");
    const Json::Value& recordVersion = member(object, "version");
    // A string build decides alone, even if the version would match; the version is looked at only
    // when the build is missing or not a string.
    if (recordBuild.is_string() ? Json::toQString(recordBuild) != build
                                : !recordVersion.is_string() || Json::toQString(recordVersion) != version) {
        return std::nullopt;
    }
    const Json::Value& timestamp = member(object, "timestamp");
    const auto timestampMs =
        timestamp.is_string() ? parseTimestamp(timestamp.get_ref<const std::string&>()) : std::nullopt;
    // A record without a readable time is dropped, because the later sorting and selection depend
    // on it.
    if (!timestampMs) {
        return std::nullopt;
    }

    // The record starts empty and gains only checked values, so a key that is on no list cannot
    // slip through by being overlooked.
    ExportRecord record = Json::Value::object();
    record["event"] = event;
    record["timestamp_ms"] = *timestampMs;
    const auto uptime = Json::toInt64(member(object, "uptime_ms"));
    // A missing, unreadable or negative uptime is written as 0, so the key is present in every
    // exported record.
    record["uptime_ms"] = uptime && *uptime > 0 ? *uptime : 0;
    // The build comes from the parameter, not from the line; one that is not 1 to 20 digits is
    // written as "0".
    record["build"] = buildPattern().matchesWhole(build) ? Json::fromString(build) : Json::Value("0");
    const Json::Value& traceId = member(object, "trace_id");
    // An unsuitable trace id costs only the id: the record stays and is later treated as untraced.
    if (matchesText(traceId, traceIDPattern())) {
        record["trace_id"] = traceId;
    }
    // A listed field with an unsuitable value is skipped without rejecting the record. The first
    // list that holds the key decides, so a numeric field with text in it is not tried as a text
    // field.
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        if (numericFields().contains(key)) {
            if (auto number = checkedNumber(it.value())) {
                record[it.key()] = std::move(*number);
            }
        } else if (flagFields().contains(key)) {
            if (it.value().is_boolean()) {
                record[it.key()] = it.value();
            }
        } else if (textFields().contains(key) && matchesText(it.value(), textFieldPattern())) {
            record[it.key()] = it.value();
        }
    }
    return record;
}

bool exportFits(const std::vector<ExportRecord>& records) {
    if (qsizetype(records.size()) > exportMaximumRecords) {
        return false; // without encoding anything
    }
    // The whole array is encoded, so brackets and commas count towards the limit. A list that
    // cannot be encoded counts as not fitting.
    const auto encoded = Json::encode(Json::Value(records));
    return encoded && encoded->size() <= exportMaximumBytes;
}

std::vector<ExportRecord> assembleExport(const std::vector<ExportRecord>& tracedRecords,
                                         const QSet<QString>& chosenTraceIds, const ExportTails& tails) {
    std::vector<ExportRecord> result;
    QSet<QByteArray> seen;
    // Records are compared by their encoded text. This drops a record that is both in a chosen
    // round and in a tail, and a line that occurs in two log files; one that cannot be encoded is
    // left out.
    auto take = [&](const ExportRecord& record) {
        const auto text = Json::encode(record);
        if (text && !seen.contains(*text)) {
            seen.insert(*text);
            result.push_back(record);
        }
    };
    for (const ExportRecord& record : tracedRecords) {
        if (chosenTraceIds.contains(traceOf(record))) {
            take(record);
        }
    }
    for (const auto* tail : {&tails.speechLanguage, &tails.untraced, &tails.keyboard}) {
        std::for_each(tail->begin(), tail->end(), take);
    }
    // Rounds and tails were appended group by group, so time order has to be restored here.
    sortByTime(result);
    return result;
}

std::vector<ExportRecord> selectForExport(const std::vector<ExportRecord>& records) {
    // What the selection reads of each record, read once; records are copied only when kept.
    struct Entry {
        // Points into the caller's list, which must stay unchanged while the entries are in use.
        const ExportRecord* record;
        QString event;
        qint64 time;
        QString trace;
    };
    std::vector<Entry> keyboard;
    std::vector<Entry> others;
    for (const ExportRecord& record : records) {
        Entry entry{&record, eventOf(record), timeOf(record), traceOf(record)};
        (keyboardEvents().contains(entry.event) ? keyboard : others).push_back(std::move(entry));
    }
    // Walks back from the end to stop as soon as enough matches are found, then reverses them into
    // time order. This relies on the input being sorted by time.
    auto lastMatching = [](const std::vector<Entry>& entries, size_t count, auto keep) {
        std::vector<ExportRecord> matching;
        for (auto it = entries.rbegin(); it != entries.rend() && matching.size() < count; ++it) {
            if (keep(*it)) {
                matching.push_back(*it->record);
            }
        }
        std::reverse(matching.begin(), matching.end());
        return matching;
    };
    ExportTails tails;
    tails.keyboard = lastMatching(keyboard, keyboardTail, [](const Entry&) { return true; });
    tails.speechLanguage = lastMatching(others, speechLanguageTail,
                                        [](const Entry& e) { return e.event == speechLanguageEvent; });
    // "speech_language" records are excluded because they have their own tail and would otherwise
    // use up these places.
    tails.untraced = lastMatching(others, untracedTail, [](const Entry& e) {
        return e.trace.isEmpty() && e.event != speechLanguageEvent;
    });

    struct Round {
        qint64 lastTime = std::numeric_limits<qint64>::min();
        QSet<QString> events;
        QString kind;
    };
    QHash<QString, Round> rounds;
    for (const Entry& entry : others) {
        if (!entry.trace.isEmpty()) {
            Round& round = rounds[entry.trace];
            // A round is as recent as its newest record, so a long round that ended last ranks
            // above a shorter one that started after it.
            round.lastTime = std::max(round.lastTime, entry.time);
            round.events.insert(entry.event);
        }
    }
    // The keys of a hash come in no fixed order, so equal times are decided by trace id to give
    // the same selection for the same log.
    QStringList order = rounds.keys();
    std::sort(order.begin(), order.end(), [&](const QString& a, const QString& b) {
        const qint64 ta = rounds[a].lastTime;
        const qint64 tb = rounds[b].lastTime;
        return ta != tb ? ta < tb : a < b;
    });
    // Kinds are worked out only now because one late event can change the kind of the whole round.
    for (Round& round : rounds) {
        round.kind = roundKind(round.events);
    }

    // The latest rounds of each kind: 3 clean-ups, 3 translations, 3 rewrites and 2 others.
    QSet<QString> chosen;
    const std::pair<QString, qsizetype> quotas[] = {
        {u"cleanup"_s, 3}, {translateKind, 3}, {u"rewrite"_s, 3}, {u"other"_s, 2}};
    for (const auto& [kind, quota] : quotas) {
        QStringList ofKind;
        std::copy_if(order.begin(), order.end(), std::back_inserter(ofKind),
                     [&](const QString& trace) { return rounds[trace].kind == kind; });
        // The order is oldest first, so the quota is taken from the end: with 5 rounds and a quota
        // of 3, mid(2) keeps the last three. With fewer rounds than the quota the start is held at
        // 0 and all are kept.
        for (const QString& trace : ofKind.mid(std::max<qsizetype>(0, ofKind.size() - quota))) {
            chosen.insert(trace);
        }
    }
    // Records of rounds left out now can never be part of the result.
    std::vector<ExportRecord> traced;
    for (const Entry& entry : others) {
        // Only non-empty trace ids were entered as rounds, so untraced records never match here.
        if (chosen.contains(entry.trace)) {
            traced.push_back(*entry.record);
        }
    }
    std::vector<ExportRecord> result = assembleExport(traced, chosen, tails);

    // Too large: give up whole rounds, oldest first, translation rounds last.
    QStringList shrinkOrder;
    std::copy_if(order.begin(), order.end(), std::back_inserter(shrinkOrder),
                 [&](const QString& trace) { return chosen.contains(trace); });
    // The partition is stable, so each half remains oldest first: translation T1, clean-up C1,
    // translation T2, rewrite R1 become C1, R1, T1, T2.
    std::stable_partition(shrinkOrder.begin(), shrinkOrder.end(),
                          [&](const QString& trace) { return rounds[trace].kind != translateKind; });
    for (const QString& trace : shrinkOrder) {
        if (exportFits(result)) {
            break;
        }
        chosen.remove(trace);
        // Rebuilt from the traced records and the full tails, so a record of a dropped round can
        // still appear if a tail holds it.
        result = assembleExport(traced, chosen, tails);
    }
    // Still too large: drop the oldest records.
    while (!result.empty() && !exportFits(result)) {
        // With all rounds gone at most 26 tail records remain, well under the record limit, so
        // here it is the encoding that does not fit. The list is sorted, so the first record is
        // the oldest.
        result.erase(result.begin());
    }
    return result;
}

QString exportDiagnostics(const QString& folder, const QString& build, const QString& version) {
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::NoSort);
    // Tests for the text anywhere in the name, so a copy such as "a.jsonl.1" is read as well.
    names.removeIf([](const QString& name) { return !name.contains(u".jsonl"_s); });
    // Sorting the names fixes the reading order, which decides the order of records with equal
    // times.
    std::sort(names.begin(), names.end());

    std::vector<ExportRecord> records;
    for (const QString& name : names) {
        QFile file(QDir(folder).filePath(name));
        if (file.size() > maximumFileBytes || !file.open(QIODevice::ReadOnly)) {
            continue;
        }
        // Bounded even when the file grew since its size was read.
        const QByteArray bytes = file.read(maximumFileBytes + 1);
        // The one extra byte requested tells a file of exactly 1,052,672 bytes, which is accepted,
        // from a longer one.
        if (bytes.size() > maximumFileBytes || file.error() != QFileDevice::NoError) {
            continue;
        }
        // Lines are checked one by one (the JSON parser rejects invalid UTF-8), so a line caught half-written
        // by the log costs only itself.
        for (const QByteArray& line : bytes.split('\n')) {
            // A file that ends with a newline gives an empty last part.
            if (line.isEmpty()) {
                continue;
            }
            if (auto record = sanitizeRecord(line, build, version, true)) {
                records.push_back(std::move(*record));
            }
        }
    }
    // Files are read by name, not by age, so their records must be merged by time before the
    // selection.
    sortByTime(records);
    const auto encoded = Json::encode(Json::Value(selectForExport(records)));
    return encoded ? QString::fromUtf8(*encoded) : u"[]"_s;
}

} // namespace SupportDiagnostics

/*
 * Checks the history entry as a value: its JSON form, how a repeated save merges, which failures
 * can be retried, which recordings are kept, and the labels and WAV bytes derived from it. The
 * largest part compares two readers of the same JSON. decodeFlat is quick and may decline an
 * input, while decodeTree sets the standard; decode must give the same entry or the same error as
 * the tree for any input tried. Fixed lists cover known edge cases and seeded random damage covers
 * the rest, so failures can be repeated.
 */
#include "history/HistoryEntry.h"
#include "history/HistoryCard.h"
#include "history/HistoryStore.h"

#include "HistoryTestSupport.h"

#include "base/Json.h"
#include "platform/Defaults.h"
#include "support/TempHome.h"

#include <QtEndian>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// The id and date are fixed, so encoded bytes can be compared literally. The texts carry a slash,
// quotes and Chinese characters, which makes each round trip cover escaping and UTF-8 too.
HistoryEntry sampleEntry() {
    HistoryEntry entry;
    entry.id = QUuid::fromString(QStringLiteral("6f1c1f0e-3a5b-4c7d-9e8f-0a1b2c3d4e5f"));
    entry.date = 1'704'067'200'123; // 2024-01-01 00:00:00.123 UTC
    entry.raw = QStringLiteral("hello / \"world\"");
    entry.clean = QStringLiteral("Hello, world. 你好");
    entry.audioMs = 2000;
    return entry;
}

// The time is rounded to whole seconds first and split into minutes afterwards: 59,500 ms becomes
// 60 s and so "1 min 00 s", never "60 s". A positive time shows at least 1 s, even 1 ms, while
// zero and negative times have no label.
TEST(HistoryCardTest, DurationLabels) {
    TempHome home;
    const struct {
        qint64 ms;
        std::optional<QString> label;
    } cases[] = {
        {0, std::nullopt},
        {-5, std::nullopt},
        {1, QStringLiteral("1 s")},
        {499, QStringLiteral("1 s")},
        {800, QStringLiteral("1 s")},
        {1'499, QStringLiteral("1 s")},
        {1'500, QStringLiteral("2 s")},
        {59'499, QStringLiteral("59 s")},
        {59'500, QStringLiteral("1 min 00 s")},
        {61'000, QStringLiteral("1 min 01 s")},
        {65'000, QStringLiteral("1 min 05 s")},
        {600'000, QStringLiteral("10 min 00 s")},
    };
    // The label follows the language setting, so it is set before each group. The temporary home
    // keeps these settings away from the user's own.
    Defaults::standard().set(QStringLiteral("language"), QStringLiteral("en"));
    for (const auto& c : cases) {
        EXPECT_EQ(HistoryCard::durationText(c.ms), c.label) << c.ms;
    }
    Defaults::standard().set(QStringLiteral("language"), QStringLiteral("zh-Hans"));
    EXPECT_EQ(HistoryCard::durationText(800), QStringLiteral("1 秒"));
    EXPECT_EQ(HistoryCard::durationText(65'000), QStringLiteral("1 分 05 秒"));
}

TEST(HistoryEntryTest, JsonRoundTripKeepsEveryFieldAndLeavesAbsentOnesOut) {
    HistoryEntry plain = sampleEntry();
    const QByteArray json = plain.encoded();
    EXPECT_FALSE(json.contains("translated"));
    EXPECT_FALSE(json.contains("cancelled"));
    // An unset optional is left out and not written as null. The sample text doesn't contain this
    // word, so the plain search is enough.
    EXPECT_FALSE(json.contains("null"));
    // The id is written in upper case, though the sample was built from lower case.
    EXPECT_TRUE(json.contains("\"id\":\"6F1C1F0E-3A5B-4C7D-9E8F-0A1B2C3D4E5F\""));
    EXPECT_TRUE(json.startsWith("{\"audioMs\":2000,\"clean\":")) << json.constData(); // sorted keys
    EXPECT_EQ(HistoryEntry::decode(json), plain);

    HistoryEntry full = plain;
    full.flagged = true;
    full.translated = true;
    full.original = QStringLiteral("orig");
    // A stored false has to come back as false and not as absent.
    full.shared = false;
    full.synthetic = true;
    full.cancelled = true;
    full.app = QStringLiteral("Slack");
    full.failure = HistoryFailureStage::interrupted;
    EXPECT_EQ(HistoryEntry::decode(full.encoded()), full);
}

TEST(HistoryEntryTest, DecodingIsStrictAboutRequiredMembersAndStages) {
    const QByteArray base = sampleEntry().encoded();
    // Starts from a valid entry each time and takes out one member, so nothing else can be the
    // cause of the error.
    const auto without = [&](const char* key) {
        Json::Value object = *Json::parse(base);
        object.erase(key);
        return Json::encodeOrThrow(object);
    };
    // flagged is required as well: a missing one is an error and doesn't fall back to false.
    for (const char* key : {"id", "date", "raw", "clean", "audioMs", "flagged"}) {
        EXPECT_THROW(HistoryEntry::decode(without(key)), Json::DecodeError) << key;
    }
    // Replaces the member if the entry has it and adds it otherwise.
    const auto with = [&](const char* key, Json::Value value) {
        Json::Value object = *Json::parse(base);
        object[key] = std::move(value);
        return Json::encodeOrThrow(object);
    };
    // An unknown stage is refused, whereas an unknown key, further down, is ignored.
    EXPECT_THROW(HistoryEntry::decode(with("failure", "timeout")), Json::DecodeError);
    EXPECT_THROW(HistoryEntry::decode(with("id", "not-a-uuid")), Json::DecodeError);
    EXPECT_THROW(HistoryEntry::decode(with("flagged", "yes")), Json::DecodeError);
    EXPECT_THROW(HistoryEntry::decode("[]"), Json::DecodeError);
    EXPECT_THROW(HistoryEntry::decode("{"), Json::DecodeError);
    // Unknown keys are ignored; an absent optional stays absent.
    const HistoryEntry decoded = HistoryEntry::decode(with("future", 1));
    EXPECT_EQ(decoded, sampleEntry());
    EXPECT_FALSE(decoded.translated.has_value());
    EXPECT_EQ(HistoryEntry::decode(with("failure", "silence")).failure, HistoryFailureStage::silence);
}

// The saved entry keeps its identity, and the later save fills what was still empty. Taking over
// the text also clears the cancelled and failure marks, as the entry now has a result.
TEST(HistoryEntryTest, MergingARepeatedSave) {
    HistoryEntry existing = sampleEntry();
    existing.raw.clear();
    existing.clean.clear();
    existing.audioMs = 0;
    existing.cancelled = true;
    existing.failure = HistoryFailureStage::interrupted;
    HistoryEntry incoming = sampleEntry();
    incoming.id = QUuid::createUuid();
    // A date far from the saved one, so a merge that took the wrong date would show at once.
    incoming.date = 5;
    incoming.app = QStringLiteral("Notes");

    const HistoryEntry merged = HistoryEntry::merging(existing, incoming);
    EXPECT_EQ(merged.id, existing.id);
    EXPECT_EQ(merged.date, existing.date);
    EXPECT_EQ(merged.raw, incoming.raw);
    EXPECT_EQ(merged.clean, incoming.clean);
    EXPECT_EQ(merged.audioMs, 2000);
    EXPECT_FALSE(merged.cancelled.has_value());
    EXPECT_FALSE(merged.failure.has_value());
    EXPECT_EQ(merged.app, QStringLiteral("Notes"));

    // The opposite case: the saved entry already has text and a longer duration, so neither
    // "different" nor the 10 ms may replace them.
    HistoryEntry kept = sampleEntry();
    kept.audioMs = 9000;
    HistoryEntry other = sampleEntry();
    other.clean = QStringLiteral("different");
    other.audioMs = 10;
    const HistoryEntry second = HistoryEntry::merging(kept, other);
    EXPECT_EQ(second.clean, kept.clean);
    EXPECT_EQ(second.audioMs, 9000);
}

TEST(HistoryEntryTest, RetryableStages) {
    EXPECT_TRUE(HistoryFailureStages::isRetryable(HistoryFailureStage::recognition));
    EXPECT_TRUE(HistoryFailureStages::isRetryable(HistoryFailureStage::silence));
    EXPECT_TRUE(HistoryFailureStages::isRetryable(HistoryFailureStage::interrupted));
    EXPECT_FALSE(HistoryFailureStages::isRetryable(HistoryFailureStage::cleanup));
    // An entry without a failure has nothing to retry.
    EXPECT_FALSE(HistoryFailureStages::isRetryable(std::nullopt));
}

TEST(HistoryEntryTest, KeptRecordings) {
    const qint64 now = 1'800'000'000'000;
    const qint64 day = 86'400'000;
    const QUuid cleanup = QUuid::createUuid();
    const QUuid silenceAtLimit = QUuid::createUuid();
    const QUuid interruptedPast = QUuid::createUuid();
    const QUuid future = QUuid::createUuid();
    // With the second argument false, a recording stays if its failure can be retried and it is at
    // most 7 days old. 7 * 86,400,000 is 604,800,000, so the silence entry sits exactly on the
    // limit and stays, while the interrupted one is a second over it. The cleanup failure is
    // recent but can't be retried. A date in the future counts as recent.
    const QList<HistoryStore::RecordingRecord> records{
        {cleanup, now - day, HistoryFailureStage::cleanup},
        {silenceAtLimit, now - 604'800'000, HistoryFailureStage::silence},
        {interruptedPast, now - 604'801'000, HistoryFailureStage::interrupted},
        {future, now + day, HistoryFailureStage::recognition},
    };
    EXPECT_EQ(HistoryStore::keptRecordingIDs(records, false, 200, now),
              (QSet<QUuid>{silenceAtLimit, future}));

    // With the argument true, even records without a failure are kept, up to the given number.
    // Each is 1 ms older than the one before, so index 199 is the 200th newest and the last to
    // stay.
    QList<HistoryStore::RecordingRecord> many;
    for (int i = 0; i < 250; ++i) {
        many.append({QUuid::createUuid(), now - i, std::nullopt});
    }
    const QSet<QUuid> kept = HistoryStore::keptRecordingIDs(many, true, 200, now);
    EXPECT_EQ(kept.size(), 200);
    EXPECT_TRUE(kept.contains(many[199].id));
    EXPECT_FALSE(kept.contains(many[200].id));
    // Fewer records than the limit are all kept.
    EXPECT_EQ(HistoryStore::keptRecordingIDs(many.mid(0, 3), true, 200, now).size(), 3);
}

TEST(HistoryEntryTest, WavHeader) {
    // 32,000 bytes of sound are one second at 16,000 samples of 2 bytes each.
    const QByteArray wav = HistoryStore::wavFileData(QByteArray(32'000, '\x01'));
    // The header takes 44 bytes. This check is fatal because the reads below go to fixed offsets
    // without a check of their own.
    ASSERT_EQ(wav.size(), 32'044);
    EXPECT_EQ(wav.left(4), "RIFF");
    // The size field leaves out itself and the 4 bytes before it: 32,044 - 8 = 32,036.
    EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 4), 32'036u);
    EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 16), 16u);
    EXPECT_EQ(qFromLittleEndian<quint16>(wav.constData() + 20), 1u);
    EXPECT_EQ(qFromLittleEndian<quint16>(wav.constData() + 22), 1u);
    EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 24), 16'000u);
    // Bytes per second: 16,000 samples * 1 channel * 2 bytes = 32,000. It equals the data length
    // at offset 40 just because the sample lasts one second.
    EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 28), 32'000u);
    EXPECT_EQ(qFromLittleEndian<quint16>(wav.constData() + 32), 2u);
    EXPECT_EQ(qFromLittleEndian<quint16>(wav.constData() + 34), 16u);
    EXPECT_EQ(wav.mid(36, 4), "data");
    EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 40), 32'000u);
}

} // namespace

namespace {

// decode's answer to `json`, which must be the tree decoder's: the same entry or the same error.
void expectSameAsTree(const QByteArray& json) {
    // After the first try block, one of these two is set: the entry, or the kind and text of the
    // error.
    std::optional<HistoryEntry> viaTree;
    std::optional<std::pair<Json::DecodeError::Kind, QString>> treeError;
    try {
        viaTree = HistoryEntry::decodeTree(json);
    } catch (const Json::DecodeError& error) {
        treeError.emplace(error.kind(), error.description());
    }
    try {
        const HistoryEntry decoded = HistoryEntry::decode(json);
        EXPECT_FALSE(treeError) << "only the tree refused " << json.left(300).toStdString();
        // If the tree refused the input, viaTree is empty and the comparison fails cleanly, with
        // no access to a missing value.
        EXPECT_EQ(std::optional(decoded), viaTree) << json.left(300).toStdString();
    } catch (const Json::DecodeError& error) {
        // Fatal, since treeError is read on the next lines. It ends this helper but not the
        // calling test.
        ASSERT_TRUE(treeError) << "only decode refused " << json.left(300).toStdString();
        EXPECT_EQ(error.kind(), treeError->first) << json.left(300).toStdString();
        EXPECT_EQ(error.description(), treeError->second) << json.left(300).toStdString();
    }
}

} // namespace

TEST(HistoryEntryTest, TheQuickReaderTakesEveryEncodedEntryAsTheTreeDoes) {
    std::mt19937 random(40);
    for (int i = 0; i < 3000; ++i) {
        const HistoryEntry made = oddEntry(random);
        const QByteArray json = made.encoded();
        // An empty result would mean that the quick reader declined. It may do so for foreign
        // JSON, but what encoded() writes has to be read without help.
        const std::optional<HistoryEntry> quick = HistoryEntry::decodeFlat(json);
        ASSERT_TRUE(quick) << json.left(300).toStdString();
        // Compared with the tree's reading and not with `made`, because odd text can change when
        // it is encoded.
        EXPECT_EQ(*quick, HistoryEntry::decodeTree(json)) << json.left(300).toStdString();
    }
}

TEST(HistoryEntryTest, WhatTheQuickReaderLeavesTheTreeDecides) {
    const QByteArray base = sampleEntry().encoded();
    const QByteArray body = base.mid(1, base.size() - 2); // the members without their braces
    // Puts the extra member in front. If the sample has the same key, its own later value counts,
    // so those cases ask whether an odd first value changes the verdict. For keys the sample
    // lacks, such as app or failure, the extra value is the one that counts.
    const auto withMember = [&](const char* member) -> QByteArray {
        return "{" + QByteArray(member) + "," + body + "}";
    };
    const std::vector<QByteArray> cases = {
        base,
        " \t\r\n" + base + " \n",
        "\xEF\xBB\xBF" + base,          // a byte order mark
        withMember(R"("raw":"first")"), // a repeated member: the last one counts
        withMember(R"("future":{"nested":[1,2,{"x":null}]})"),
        withMember(R"("future":1e400)"),
        withMember(R"("future":"\ud83d\ude00")"),
        withMember(R"("app":null)"),
        withMember(R"("app":"\u0000\u001f\/\"\\\b\f\n\r\t")"),
        withMember(R"("app":"\ud83d")"), // a lone escaped surrogate
        withMember(R"("app":"\udc00\ud83d")"),
        withMember(R"("app":"\x")"),
        withMember("\"app\":\"\xC3\x28\""),         // bytes that are no UTF-8
        withMember("\"app\":\"\xED\xA0\x80\""),     // an encoded surrogate
        withMember("\"app\":\"\xF4\x90\x80\x80\""), // beyond U+10FFFF
        withMember("\"app\":\"\xE0\x80\xAF\""),     // overlong
        withMember("\"app\":\"tab\there\""),        // a raw control character
        withMember(R"("app":1)"),
        withMember(R"("flagged":null)"),
        withMember(R"("flagged":1)"),
        withMember(R"("translated":"true")"),
        withMember(R"("failure":"timeout")"),
        withMember(R"("failure":null)"),
        withMember(R"("id":"6f1c1f0e-3a5b-4c7d-9e8f-0a1b2c3d4e5f")"),
        withMember(R"("id":"{6F1C1F0E-3A5B-4C7D-9E8F-0A1B2C3D4E5F}")"),
        withMember(R"("id":"not-a-uuid")"),
        withMember(R"("audioMs":4e3)"),
        withMember(R"("audioMs":4000.0)"),
        withMember(R"("audioMs":4000.5)"),
        withMember(R"("audioMs":-0)"),
        withMember(R"("audioMs":9223372036854775807)"),
        withMember(R"("audioMs":9223372036854775808)"),
        withMember(R"("audioMs":-9223372036854775809)"),
        withMember(R"("audioMs":012)"),
        withMember(R"("audioMs":"4000")"),
        withMember(R"("date":-0)"),
        withMember(R"("date":1e14)"),
        withMember(R"("date":1.00000000000001e14)"),
        withMember(R"("date":2e-320)"),
        withMember(R"("date":1e400)"),
        withMember(R"("date":123456789.123456789)"),
        withMember(R"("date":18446744073709551616)"),
        withMember(R"("date":.5)"),
        withMember(R"("date":1.)"),
        withMember(R"("date":true)"),
        "{" + body + ",}",
        "{" + body + "}x",
        "{" + body + "} {}",
        "{" + body,
        "[" + body + "]",
        "{}",
        "",
        "null",
        QByteArray(600, '[') + QByteArray(600, ']'),
        withMember(R"("fut\u0075re":1)"), // an escaped key
        withMember(R"("r\u0061w":"escaped key")"),
    };
    for (const QByteArray& json : cases) {
        expectSameAsTree(json);
    }
    // Damage of every kind at random places of encoded entries.
    std::mt19937 random(7);
    // Characters that mean something in JSON, plus a control character and bytes that are broken
    // UTF-8 when they stand alone. As a braced list it has no closing zero byte, so sizeof is
    // exactly the number of choices.
    static const char replacements[] = {'"', '\\', '{', '}', '[',    ']',    ',',    ':',    '0', '-', 'e',
                                        '.', ' ',  'n', 't', '\x01', '\x80', '\xC3', '\xFF', 'u', '/'};
    for (int i = 0; i < 20'000; ++i) {
        QByteArray json = sampleEntry().encoded();
        if (i % 3 == 0) {
            // Seeded by the round number, so this text doesn't depend on how many numbers earlier
            // rounds drew. The cut at 4000 bytes can fall inside a string or a character, which is
            // one more kind of damage.
            std::mt19937 textRandom{quint32(i)};
            json = oddEntry(textRandom).encoded().left(4000);
        }
        const int edits = 1 + int(random() % 3);
        // Removals can use up the text, and an empty one would make the modulo below divide by
        // zero.
        for (int e = 0; e < edits && !json.isEmpty(); ++e) {
            const qsizetype at = qsizetype(random() % quint32(json.size()));
            switch (random() % 3) {
            case 0:
                json[at] = replacements[random() % sizeof replacements];
                break;
            case 1:
                json.remove(at, 1 + qsizetype(random() % 4));
                break;
            default:
                json.insert(at, replacements[random() % sizeof replacements]);
            }
        }
        expectSameAsTree(json);
        // Stops at the first difference, so one bad input is reported and not thousands like it.
        if (HasFatalFailure() || HasFailure()) {
            break;
        }
    }
}

/*
 * Exercises encrypted recognition journals on disk, with a clock the test sets and a key held in
 * memory. Beginning a trace returns the journal's file name at once, later records are added under
 * that name, and settle() drains the queue before files are read back. The tests follow a journal
 * through its framing, key creation, retention, damage and export, and end with the maintenance
 * that prunes by itself. Reading comes in two forms: a strict one that throws on damage, and a
 * lenient one that counts what it skips.
 */
#include "speech/RecognitionDiagnostics.h"

#include "base/Crypto.h"
#include "base/SerialQueue.h"
#include "support/LoggedRecords.h"
#include "support/TempHome.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using Diagnostics = RecognitionDiagnostics;
using Failure = RecognitionDiagnostics::Failure;

namespace {

// The quarter second is exact in binary, so times derived from it can be compared with ==, and the
// millisecond value is exactly 1767225600250.
constexpr double beginSeconds = 1'767'225'600.25; // 2026-01-01 00:00:00.250 UTC

// The cipher's envelope over a key held here: "VLHL1", AES-GCM box, the kind and id bound as associated data.
// `keyExists` plays the keychain: without a key, only a factory call that may create makes one.
struct JournalKey {
    QByteArray key = QByteArray(32, '\x5a');
    // Atomic, so that a factory call made off the test's thread can use these without a data race.
    std::atomic<bool> keyExists{true};
    std::atomic<int> created{0};

    // The returned factory captures `this`, so the JournalKey has to outlive every journal built
    // with it.
    Diagnostics::CipherFactory factory() {
        return [this](bool mayCreate) -> Diagnostics::Cipher {
            if (!keyExists) {
                if (!mayCreate) {
                    throw Failure(Failure::Kind::invalidJournal, u"key missing"_s);
                }
                keyExists = true;
                ++created;
            }
            // The cipher gets its own copy of the key bytes and does not refer back to this
            // object; turning keyExists off later stops new ciphers, not one already handed out.
            const QByteArray k = key;
            return {[k](const QByteArray& plain, const QString& kind, const QString& id) -> QByteArray {
                        QByteArray envelope("VLHL1");
                        // Kind and id are authenticated but not stored in the envelope, so the
                        // reader must supply the same pair. A record moved into a journal with
                        // another id fails to open.
                        envelope.append(*Crypto::seal(k, plain, (kind + u'|' + id).toUtf8()));
                        return envelope;
                    },
                    [k](const QByteArray& envelope, const QString& kind, const QString& id) -> QByteArray {
                        if (!envelope.startsWith("VLHL1")) {
                            throw Failure(Failure::Kind::invalidJournal, u"magic"_s);
                        }
                        // The five magic bytes are outside the sealed box and have to be cut off
                        // before opening.
                        const auto plain = Crypto::open(k, envelope.mid(5), (kind + u'|' + id).toUtf8());
                        if (!plain) {
                            throw Failure(Failure::Kind::invalidJournal, u"authentication"_s);
                        }
                        return *plain;
                    }};
        };
    }
};

// Member order matters here: `journal` is built by make(), which uses `folder`, `key` and `now`,
// and `folder` needs `home`. Destruction runs in reverse, so the journal is gone before the clock
// and key its callbacks refer to.
class RecognitionDiagnosticsTest : public ::testing::Test {
protected:
    TempHome home;
    JournalKey key;
    std::atomic<double> now{beginSeconds};
    QString folder = home.file(u"Velmora/recognition-diagnostics"_s);
    std::unique_ptr<Diagnostics> journal = make();

    // The last argument turns maintenance on. It is off here, so a planted old journal stays until
    // the test prunes or makes a call that does.
    std::unique_ptr<Diagnostics> make() {
        return std::make_unique<Diagnostics>(
            folder, key.factory(), [this] { return now.load(); }, false);
    }
    void settle() { journal->queue().drain(); }
    // The factory is called with false, so reading can't create a key; with the key missing it
    // throws instead.
    Json::Value read(const QString& name) {
        return Diagnostics::readJournal(folder + u'/' + name, key.factory()(false));
    }
    QStringList names() {
        QStringList out;
        for (const QString& path : journal->journalFiles()) {
            out.append(QFileInfo(path).fileName());
        }
        return out;
    }
    // prune() runs on the journal's own queue, in turn with queued writes, and sync() returns only
    // once it is done.
    void pruneNow() {
        journal->queue().sync([&] { journal->prune(); });
    }
    // A journal file with the begin record only, named by `ms`.
    QString plant(qint64 ms) {
        // The id part is fixed, so the milliseconds alone tell planted files apart; planting the
        // same value twice overwrites the first file.
        const QString name = QString::number(ms) + u"-00000000-0000-0000-0000-000000000001.asrd"_s;
        Json::Value begin = {{"kind", "begin"}, {"time", double(ms) / 1000}, {"trace", ""}};
        QDir().mkpath(folder);
        QFile file(folder + u'/' + name);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The record is encoded for the same name the file gets. Under any other name it would not
        // open.
        file.write(Diagnostics::encodeRecord(begin, name, key.factory()(false)));
        return name;
    }
    std::optional<Failure::Kind> readFailure(const QString& name) {
        try {
            read(name);
        } catch (const Failure& failure) {
            return failure.kind();
        }
        return std::nullopt;
    }
};

// lstat looks at the path itself and does not follow a link. The mask drops the file type bits,
// and a path that can't be read gives 0 because `info` starts zeroed.
mode_t modeOf(const QString& path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST_F(RecognitionDiagnosticsTest, ARoundsRecordsComeBackInOrderWithTheirFraming) {
    const QString name = journal->beginTrace(u"TRACE-1"_s);
    EXPECT_TRUE(name.startsWith(u"1767225600250-"_s)) << name.toStdString();
    // 13 digits of milliseconds, a dash, a 36-character UUID and ".asrd" make 55 characters. The
    // UUID therefore starts at index 14.
    EXPECT_EQ(name.size(), 13 + 1 + 36 + 5);
    EXPECT_EQ(name.mid(14, 36), name.mid(14, 36).toUpper());

    // The clock moves on without draining the queue first. The times expected below hold only if
    // each record takes its time at the call, not when the queue gets to write it.
    now = beginSeconds + 1;
    journal->recordContext(name, u"Hello world"_s, false);
    journal->recordContext(name, std::nullopt, true);
    // Missing and empty context both count as source "none" with 0 characters, but the text keeps
    // them apart: null for the first, "" for the second.
    journal->recordContext(name, u""_s, true);
    now = beginSeconds + 2;
    journal->append(name, {{"kind", "tokens"}, {"message", R"({"tokens":[{"text":"a/b"}]})"}, {"time", 5}});
    settle();

    const Json::Value read = this->read(name);
    EXPECT_EQ(read["id"], name.chopped(5).toStdString());
    EXPECT_EQ(read["trace"], "TRACE-1");
    const Json::Value expected = Json::Value::array({
        {{"kind", "begin"}, {"time", beginSeconds}, {"trace", "TRACE-1"}},
        {{"kind", "context"},
         {"text", "Hello world"},
         {"context_source", "field"},
         {"context_chars", 11},
         {"connection_reused", false},
         {"time", beginSeconds + 1}},
        {{"kind", "context"},
         {"text", nullptr},
         {"context_source", "none"},
         {"context_chars", 0},
         {"connection_reused", true},
         {"time", beginSeconds + 1}},
        {{"kind", "context"},
         {"text", ""},
         {"context_source", "none"},
         {"context_chars", 0},
         {"connection_reused", true},
         {"time", beginSeconds + 1}},
        // The append's own time wins over the caller's.
        {{"kind", "tokens"}, {"message", R"({"tokens":[{"text":"a/b"}]})"}, {"time", beginSeconds + 2}},
    });
    EXPECT_EQ(read["events"], expected) << read["events"].dump();

    // Length-prefixed envelopes and nothing else, owner-only on disk.
    const QByteArray bytes = contents(folder + u'/' + name);
    qint64 offset = 0;
    int records = 0;
    while (offset < bytes.size()) {
        // Read as unsigned, since a plain char of 0x80 or more could turn negative and spoil the
        // length. The prefix is big-endian and does not count its own four bytes, hence the 4 + n
        // step.
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + offset);
        const qint64 n = (qint64(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        EXPECT_EQ(bytes.mid(offset + 4, 5), "VLHL1");
        offset += 4 + n;
        ++records;
    }
    // Ending exactly on the file size shows that no stray bytes follow and that no length runs
    // past the end.
    EXPECT_EQ(offset, bytes.size());
    EXPECT_EQ(records, 5);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder + u'/' + name), 0600u);
}

TEST_F(RecognitionDiagnosticsTest, BeginsInOneMillisecondGetTheirOwnJournals) {
    const QString a = journal->beginTrace();
    const QString b = journal->beginTrace();
    settle();
    EXPECT_NE(a, b);
    // The clock stands still, so both names share the first 14 characters, the milliseconds and
    // the dash, and only the UUID separates them.
    EXPECT_EQ(a.left(14), b.left(14));
    EXPECT_EQ(names().size(), 2);
    EXPECT_EQ(read(a)["trace"], "");
}

TEST_F(RecognitionDiagnosticsTest, AMissingKeyIsOnlyMadeWhenNoJournalNeedsTheOldOne) {
    const QString first = journal->beginTrace();
    settle();
    // The key goes away only after settle(), so the first journal is already on disk, sealed with
    // it.
    key.keyExists = false;

    // Journals exist: the begin fails without making a key, is logged, and its records are dropped.
    const qsizetype loggedBefore = loggedRecords(u"diagnostic"_s).size();
    // beginTrace() still returns a name when storage fails, so a caller can go on appending to it
    // without a check of its own.
    const QString refused = journal->beginTrace();
    journal->append(refused, {{"kind", "tokens"}, {"message", "x"}});
    settle();
    EXPECT_FALSE(key.keyExists);
    EXPECT_EQ(names(), QStringList{first});
    const QList<QJsonObject> logged = loggedRecords(u"diagnostic"_s);
    ASSERT_GT(logged.size(), loggedBefore);
    EXPECT_EQ(logged.last().value(u"message"_s).toString(),
              u"recognition diagnostics local storage unavailable"_s);

    // Once retention removed every journal, the next begin may make a new key.
    now = beginSeconds + Diagnostics::keptSeconds + 1;
    const QString fresh = journal->beginTrace();
    settle();
    EXPECT_EQ(key.created, 1);
    EXPECT_EQ(names(), QStringList{fresh});
}

TEST_F(RecognitionDiagnosticsTest, RetentionKeepsSevenDaysAndTwentyJournals) {
    const qint64 nowMs = qint64(beginSeconds * 1000);
    const qint64 weekMs = 604'800'000;
    // The age limit is inclusive: a journal exactly 604,800,000 ms old goes, and one a single
    // millisecond younger stays.
    const QString exactlyOld = plant(nowMs - weekMs);
    const QString younger = plant(nowMs - weekMs + 1);
    QDir().mkpath(folder);
    // One file has the journal suffix without the time and id in its name, the other is no journal
    // at all. Neither may show up in the list, and pruning must leave the text file alone.
    QFile(folder + u"/notes.asrd"_s).open(QIODevice::WriteOnly);
    QFile(folder + u"/keep.txt"_s).open(QIODevice::WriteOnly);
    pruneNow();
    EXPECT_EQ(names(), QStringList{younger});
    EXPECT_TRUE(QFile::exists(folder + u"/keep.txt"_s));

    // 21 young journals: the oldest name goes.
    for (int i = 1; i <= 20; ++i) {
        plant(nowMs - i);
    }
    EXPECT_EQ(names().size(), 21);
    pruneNow();
    const QStringList kept = names();
    EXPECT_EQ(kept.size(), 20);
    EXPECT_FALSE(kept.contains(younger));
    (void)exactlyOld;
}

TEST_F(RecognitionDiagnosticsTest, DamagedJournalsReadAsInvalid) {
    const QString name = journal->beginTrace(u"T"_s);
    journal->append(name, {{"kind", "tokens"}, {"message", "hello"}});
    settle();
    const QString path = folder + u'/' + name;
    const QByteArray good = contents(path);
    const auto rewrite = [&](const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    };
    // Folds the outcome into one word, so that a failure of the wrong kind shows up as "other" and
    // does not pass for a damaged journal.
    const auto reads = [&]() -> std::string {
        try {
            read(name);
            return "ok";
        } catch (const Failure& failure) {
            return failure.kind() == Failure::Kind::invalidJournal ? "invalid" : "other";
        } catch (const std::exception&) {
            return "other";
        }
    };
    const Json::Value tokensFirst = {{"kind", "tokens"}, {"message", "x"}, {"time", 1.0}};
    QByteArray tampered = good;
    // One flipped bit inside the last envelope leaves the framing intact, so only authentication
    // can catch it.
    tampered[tampered.size() - 3] = char(tampered[tampered.size() - 3] ^ 1);
    QByteArray zeroLength = good + QByteArray(4, '\0');
    // The prefix reads as 16,777,217 in big-endian order.
    QByteArray hugeLength = good + QByteArray("\x01\x00\x00\x01", 4);
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"cut mid-record", good.chopped(7)},
        {"one trailing byte", good + "x"},
        {"three trailing bytes", good + "xyz"},
        {"a zero length", zeroLength},
        {"a length over the limit", hugeLength},
        {"empty", QByteArray()},
        {"tokens before begin", Diagnostics::encodeRecord(tokensFirst, name, key.factory()(false))},
        {"a record sealed for another journal",
         Diagnostics::encodeRecord({{"kind", "begin"}}, u"other.asrd"_s, key.factory()(false))},
        {"a tampered record", tampered},
    };
    // The untouched file must read first; otherwise the "invalid" results below would prove
    // nothing about the damage.
    EXPECT_EQ(reads(), "ok");
    for (const auto& c : cases) {
        rewrite(c.bytes);
        EXPECT_EQ(reads(), "invalid") << c.what;
    }
}

TEST_F(RecognitionDiagnosticsTest, ExportWritesSortedPrettyJSONOfTheLiveJournals) {
    const QString out = home.file(u"out.json"_s);
    // Nothing yet: an empty array, and no key needed.
    key.keyExists = false;
    journal->exportTo(out);
    EXPECT_EQ(Json::parse(contents(out)), Json::Value::array());
    EXPECT_EQ(modeOf(out), 0600u);
    key.keyExists = true;

    // Exactly a week old, so the export has to prune it before it collects the journals.
    const QString old = plant(qint64(beginSeconds * 1000) - 604'800'000);
    const QString a = journal->beginTrace(u"A"_s);
    // Half a second later, the second name starts with 1767225600750 and sorts after the first,
    // which fixes the order of the exported array.
    now = beginSeconds + 0.5;
    const QString b = journal->beginTrace();
    journal->append(b, {{"kind", "tokens"}, {"message", "m/1"}});
    settle();

    // The second run never touches the first output.
    const QByteArray first = contents(out);
    // The output file already exists, so the export must throw and not overwrite it.
    EXPECT_THROW(journal->exportTo(out), Failure);
    EXPECT_EQ(contents(out), first);

    const QString out2 = home.file(u"out2.json"_s);
    journal->exportTo(out2);
    const QByteArray text = contents(out2);
    EXPECT_TRUE(text.contains("\n  {")) << text.toStdString();
    // Slashes are escaped in the file, and parsing turns them back, so the message below compares
    // as plain "m/1".
    EXPECT_TRUE(text.contains("m\\/1"));
    const Json::Value exported = *Json::parse(text);
    ASSERT_EQ(exported.size(), 2u) << "the week-old journal was pruned";
    EXPECT_EQ(exported[0]["id"], a.chopped(5).toStdString());
    EXPECT_EQ(exported[0]["trace"], "A");
    EXPECT_EQ(exported[1]["id"], b.chopped(5).toStdString());
    EXPECT_EQ(exported[1]["events"].size(), 2u);
    EXPECT_EQ(exported[1]["events"][1]["message"], "m/1");
    EXPECT_FALSE(QFile::exists(folder + u'/' + old));
    // Keys sorted at every level, two-space indents.
    EXPECT_EQ(text, QByteArray::fromStdString(exported.dump(2)).replace("/", "\\/"));
}

TEST_F(RecognitionDiagnosticsTest, DamagedJournalsExportWhatReadsAndCountTheRest) {
    // A millisecond apart, so that the names (and the export) go in this order.
    const QString whole = journal->beginTrace(u"W"_s);
    now = beginSeconds + 0.001;
    const QString cut = journal->beginTrace(u"C"_s);
    now = beginSeconds + 0.002;
    const QString headless = journal->beginTrace(u"H"_s);
    for (const QString& name : {whole, cut, headless}) {
        journal->append(name, {{"kind", "tokens"}, {"message", "one"}});
        journal->append(name, {{"kind", "tokens"}, {"message", "two"}});
    }
    settle();
    const auto rewrite = [&](const QString& name, const std::function<QByteArray(QByteArray)>& change) {
        QFile file(folder + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        const QByteArray bytes = change(file.readAll());
        // readAll() leaves the position at the old end. Without the resize and the seek, shorter
        // content would leave old bytes behind or be written after them.
        file.resize(0);
        file.seek(0);
        file.write(bytes);
    };
    // Five bytes less break only the last record: the begin record and "one" still read, and "two"
    // counts as skipped.
    rewrite(cut, [](QByteArray bytes) { return bytes.chopped(5); });
    // The begin record no longer opens: the journal has nothing to stand under.
    rewrite(headless, [](QByteArray bytes) {
        // Four length bytes and five magic bytes come first, so index 10 lies inside the sealed
        // box. The length stays right and the later records can still be found, but they have no
        // begin record to belong to.
        bytes[10] = char(bytes[10] ^ 1);
        return bytes;
    });
    const QString out = home.file(u"out.json"_s);
    // The cut tail of one, and the begin record plus the two left without it in the other.
    EXPECT_EQ(journal->exportTo(out), 1 + 3);
    const Json::Value exported = *Json::parse(contents(out));
    // The headless journal is left out of the array altogether and shows only in the skipped
    // count.
    ASSERT_EQ(exported.size(), 2u);
    EXPECT_EQ(exported[0]["trace"], "W");
    EXPECT_EQ(exported[0]["events"].size(), 3u);
    EXPECT_EQ(exported[1]["trace"], "C");
    EXPECT_EQ(exported[1]["events"].size(), 2u);
    // The strict read still refuses the very file that the export could use in part.
    EXPECT_THROW(read(cut), Failure);
}

// Random damage (changed, cut, inserted bytes): the lenient read never throws, and what it yields is the
// journal's own records, the begin record first, in order, each at most once.
TEST_F(RecognitionDiagnosticsTest, RandomDamageYieldsOnlyTheJournalsOwnRecords) {
    const QString name = journal->beginTrace(u"R"_s);
    for (int i = 0; i < 4; ++i) {
        journal->append(name, {{"kind", "tokens"}, {"message", std::to_string(i)}});
    }
    settle();
    const QString path = folder + u'/' + name;
    const QByteArray whole = contents(path);
    const Json::Value original = read(name)["events"];
    // A fixed seed gives the same 200 damages on each run, so a failing round can be repeated by
    // its number.
    QRandomGenerator random(41);
    for (int round = 0; round < 200; ++round) {
        QByteArray bytes = whole;
        const qsizetype at = random.bounded(qsizetype(0), bytes.size());
        switch (random.bounded(3)) {
        case 0:
            bytes[at] = char(bytes[at] ^ (1 << random.bounded(8)));
            break;
        case 1:
            // Cutting at 0 leaves an empty file, which the check for an unreadable journal below
            // allows for.
            bytes.truncate(at);
            break;
        default:
            // The upper bound is exclusive, so this inserts one to eight copies of a single random
            // byte.
            bytes.insert(at, QByteArray(random.bounded(1, 9), char(random.bounded(256))));
            break;
        }
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        // Closed before the read, because buffered bytes might not have reached the disk yet.
        file.close();
        int skipped = 0;
        std::optional<Json::Value> read;
        ASSERT_NO_THROW(read = Diagnostics::readJournal(path, key.factory()(false), skipped));
        if (!read) {
            // A journal that yields nothing must have skipped at least one record, unless the file
            // was empty and there was nothing to count.
            EXPECT_GT(skipped + (bytes.isEmpty() ? 1 : 0), 0) << "round " << round;
            continue;
        }
        const Json::Value& events = (*read)["events"];
        EXPECT_EQ(events[0], original[0]);
        // `next` only moves forward through the original records, and one step past each match.
        // Events begin, "0", "2" match at 0, 1 and 3; a repeated, reordered or foreign event would
        // run `next` to the end and fail.
        size_t next = 0;
        for (const Json::Value& event : events) {
            while (next < original.size() && original[next] != event) {
                ++next;
            }
            EXPECT_LT(next, original.size()) << "round " << round << ": not a record of the journal";
            ++next;
        }
    }
}

TEST_F(RecognitionDiagnosticsTest, AFailedExportLeavesNoFile) {
    // A real journal exists, so the refusal below can't come from having nothing to export.
    const QString a = journal->beginTrace();
    settle();
    // A link as output, also a dangling one, is refused and left as it was.
    const QString link = home.file(u"link.json"_s);
    ASSERT_EQ(::symlink(QFile::encodeName(home.file(u"missing.json"_s)).constData(),
                        QFile::encodeName(link).constData()),
              0);
    EXPECT_THROW(journal->exportTo(link), Failure);
    // Writing through the link would have created its target. exists() follows links, so the link
    // itself is checked with isSymLink() instead.
    EXPECT_FALSE(QFileInfo::exists(home.file(u"missing.json"_s)));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    (void)a;
}

TEST_F(RecognitionDiagnosticsTest, MaintenancePrunesAtOnceAndStopsWithTheInstance) {
    // Planted before the second instance starts, five milliseconds past the week, so its first
    // prune already has something to remove.
    const QString old = plant(qint64(beginSeconds * 1000) - 604'800'000 - 5);
    auto maintained = std::make_unique<Diagnostics>(
        folder, key.factory(), [this] { return now.load(); }, true);
    // Draining the queue is enough to see the first prune, with no wait for a timer to fire.
    maintained->queue().drain();
    EXPECT_FALSE(QFile::exists(folder + u'/' + old));
    maintained.reset(); // cancels its timer without waiting for it
}

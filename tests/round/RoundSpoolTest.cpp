/*
 * Exercises the on-disk spool of a round's audio and its recovery into history. Audio is appended,
 * gathered on the spool's queue, sealed and written as length-prefixed records; readRecords() then
 * opens what it can and reports the rest as damaged or unread. The recovery tests leave such files
 * in the account's spool folder before opening a HistoryStore, then check which became entries,
 * which were deleted and which stayed. Because writing and recovery run on queues, the tests drain
 * or settle before looking at files.
 */
#include "RoundTestSupport.h"

#include "history/HistoryEntry.h"
#include "round/DictationDraftStore.h"
#include "round/RoundSpool.h"

#include "support/EventLoopWait.h"
#include "support/LoggedRecords.h"

#include <QDir>
#include <QRandomGenerator>
#include <QtEndian>
#include <cmath>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// `ms` of a 440 Hz tone at the given amplitude, as 16 kHz mono s16le PCM.
QByteArray tone(qint64 ms, double amplitude = 0.5) {
    // A millisecond is 16 samples of 2 bytes, so tone(1000) is 32,000 bytes. Amplitude is a
    // fraction of full scale and must not exceed 1, or the sample would not fit 16 bits. Different
    // amplitudes make records distinguishable in the decoded audio.
    QByteArray pcm(ms * 32, Qt::Uninitialized);
    for (qint64 i = 0; i < ms * 16; ++i) {
        const auto sample =
            qint16(std::lround(amplitude * 32767 * std::sin(2 * M_PI * 440 * double(i) / 16000)));
        qToLittleEndian(sample, pcm.data() + 2 * i);
    }
    return pcm;
}

class RoundSpoolTest : public RoundTest {
protected:
    QString folder() const { return home.file(QStringLiteral("spool")); }
    // Made afresh for each use under the same owner, so one instance has to open what another
    // sealed.
    HistoryLocalCipher cipher() const { return HistoryLocalCipher(QStringLiteral("local"), true); }

    // The record sizes of a spool file, read by their length prefixes.
    static QList<quint32> recordLengths(const QString& path) {
        // Each record is a 4-byte big-endian length followed by that many bytes of envelope; the
        // length does not include itself. A length that runs past the end is still listed, so this
        // suits intact files.
        const QByteArray bytes = readAll(path);
        QList<quint32> lengths;
        for (qsizetype offset = 0; offset + 4 <= bytes.size();) {
            const quint32 length = qFromBigEndian<quint32>(bytes.constData() + offset);
            lengths << length;
            offset += 4 + length;
        }
        return lengths;
    }

    // A finished, kept spool holding `records` (each sealed as one record).
    QString keptSpool(const QString& folder, const QUuid& id, const QList<QByteArray>& records) {
        // Finishing writes what is pending, and creating the spool again with the same id adds to
        // the same file. That is how three short recordings become three separate records in one
        // spool.
        auto spool = RoundSpool::create(folder, id, cipher());
        EXPECT_TRUE(spool);
        for (const QByteArray& pcm : records) {
            spool->append(pcm);
            spool->queue().sync([&] {}); // one record each: pending is written by the next finish or 1 s
            // finish() is run on the spool's own queue. The raw pointer stays valid because sync()
            // returns before the spool is reset.
            spool->queue().sync([s = spool.get()] { s->finish(false); });
            spool.reset();
            // Compares addresses, not contents, so equal recordings are still told apart. The file
            // is not reopened after the last one, which leaves it closed for the caller.
            if (&pcm != &records.last()) {
                spool = RoundSpool::create(folder, id, cipher());
            }
        }
        return folder + QLatin1Char('/') + HistoryIds::lower(id) + QStringLiteral(".spool");
    }
};

TEST_F(RoundSpoolTest, RecordsGatherASecondOfAudio) {
    const QUuid id = QUuid::createUuid();
    auto spool = RoundSpool::create(folder(), id, cipher());
    ASSERT_TRUE(spool);
    // 1366 / 32 + 1 is 43 ms, or 1,376 bytes, cut to 1,366. The chunk size does not divide 32,000,
    // so the one-second mark falls inside a chunk.
    const QByteArray chunk = tone(1366 / 32 + 1).left(1366);
    for (int i = 1; i <= 23; ++i) {
        spool->append(chunk);
    }
    spool->queue().drain();
    // 23 chunks are 31,418 bytes, short of the 32,000 that make a second, so nothing has been
    // written yet.
    EXPECT_EQ(QFileInfo(spool->url()).size(), 0);
    spool->append(chunk); // the 24th: 32,784 bytes
    spool->queue().drain();
    // The record takes everything pending, including the 784 bytes past the second, rather than
    // splitting the last chunk.
    EXPECT_EQ(recordLengths(spool->url()),
              QList<quint32>{quint32(32'784 + HistoryLocalCipher::envelopeOverhead)});
    spool->finishAndWait(false);
    EXPECT_EQ(recordLengths(spool->url()).size(), 1); // nothing was pending
    const RoundSpool::Decoded decoded = RoundSpool::readRecords(spool->url(), id, cipher());
    EXPECT_EQ(decoded.pcm, chunk.repeated(24));

    // Half a second stays pending until the spool closes, then makes one record.
    const QUuid second = QUuid::createUuid();
    auto shortRound = RoundSpool::create(folder(), second, cipher());
    shortRound->append(tone(500));
    shortRound->queue().drain();
    EXPECT_EQ(QFileInfo(shortRound->url()).size(), 0);
    shortRound->finishAndWait(false);
    // Repeating the finish must not write the half second twice, and the later append must not
    // reopen the spool. Finishing with true still has an effect afterwards: it removes the kept
    // file.
    shortRound->finishAndWait(false); // no further effect
    shortRound->append(tone(100));    // ignored after finishing
    shortRound->queue().drain();
    EXPECT_EQ(recordLengths(shortRound->url()).size(), 1);
    EXPECT_EQ(RoundSpool::readRecords(shortRound->url(), second, cipher()).pcm, tone(500));
    // Once history holds the round, the kept file goes.
    shortRound->finishAndWait(true);
    EXPECT_FALSE(QFile::exists(shortRound->url()));

    // Discarding deletes the file.
    auto discarded = RoundSpool::create(folder(), QUuid::createUuid(), cipher());
    discarded->append(tone(100));
    discarded->finishAndWait(true);
    EXPECT_FALSE(QFile::exists(discarded->url()));
}

TEST_F(RoundSpoolTest, DamagedSpoolsYieldEveryRecordThatOpens) {
    // In these results, `damaged` counts records that were given up while reading went on, and
    // `unreadBytes` counts a tail in which no further record could be found.
    const QUuid id = QUuid::createUuid();
    const QByteArray a = tone(1000, 0.1), b = tone(1000, 0.2), c = tone(1000, 0.3);
    const QString path = keptSpool(folder(), id, {a, b, c});
    const QByteArray whole = readAll(path);
    // Length field, one second of audio and the envelope's fixed overhead. The size check below
    // proves that the three records lie at multiples of this, which the edits by offset depend on.
    const qsizetype recordSize = 4 + 32'000 + HistoryLocalCipher::envelopeOverhead;
    ASSERT_EQ(whole.size(), 3 * recordSize);

    struct Case {
        const char* name;
        QByteArray bytes;
        QByteArray pcm;
        int damaged;
        qint64 unread;
    };
    QByteArray tampered = whole;
    // Skips the first record and the second's length, then flips one bit at byte 100 of the second
    // envelope. Its length stays right, so the reader can step over it to the third.
    tampered[recordSize + 4 + 100] = char(tampered[recordSize + 4 + 100] ^ 0x01);
    // Puts an extra length of zero between the first two records. No audio is lost, but the empty
    // record counts as one damaged.
    QByteArray zeroLength = whole.left(recordSize) + QByteArray(4, '\0') + whole.mid(recordSize);
    // A damaged length field: the next envelope's magic shows where reading goes on, and the envelope behind
    // the damaged length still opens when it runs up to there.
    const auto withFirstLength = [&](quint32 length, bool tamperEnvelope) {
        QByteArray bytes = whole;
        qToBigEndian(length, bytes.data());
        if (tamperEnvelope) {
            bytes[4 + 200] = char(bytes[4 + 200] ^ 0x01);
        }
        return bytes;
    };
    // Cutting at two records plus 500 bytes yields a and b with 500 bytes unread and no damage. A
    // wrong first length alone loses nothing, since the envelope is tried up to the next one. With
    // its envelope changed too, a is lost and counted as damaged. If no other record follows,
    // there is nowhere to resume and the whole record is unread.
    const QList<Case> cases = {
        {"whole", whole, a + b + c, 0, 0},
        {"cut mid-record", whole.left(2 * recordSize + 500), a + b, 0, 500},
        {"cut inside a length", whole.left(recordSize + 2), a, 0, 2},
        {"tampered middle record", tampered, a + c, 1, 0},
        {"zero length", zeroLength, a + b + c, 1, 0},
        {"empty", QByteArray(), QByteArray(), 0, 0},
        {"first length too large", withFirstLength(0xFFFF'FFFF, false), a + b + c, 0, 0},
        {"first length too small", withFirstLength(100, false), a + b + c, 0, 0},
        {"first length zero", withFirstLength(0, false), a + b + c, 0, 0},
        {"first length and envelope damaged", withFirstLength(0x7000'0000, true), b + c, 1, 0},
        {"last length damaged",
         whole.left(2 * recordSize) + QByteArray(4, '\xff') + whole.mid(2 * recordSize + 4), a + b + c, 0, 0},
        {"one record, length and envelope damaged", withFirstLength(7, true).left(recordSize), QByteArray(),
         0, recordSize},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        writeBytes(path, test.bytes);
        const RoundSpool::Decoded decoded = RoundSpool::readRecords(path, id, cipher());
        EXPECT_EQ(decoded.pcm, test.pcm);
        EXPECT_EQ(decoded.damaged, test.damaged);
        EXPECT_EQ(decoded.unreadBytes, test.unread);
    }

    // A second record sealed for another round does not open here.
    const QUuid other = QUuid::createUuid();
    // The other round's record is intact and its length is right, so it can be stepped over. It
    // counts as damaged, not as unread bytes, because it opens only under the id it was sealed
    // for.
    const QString otherPath = keptSpool(home.file(QStringLiteral("other")), other, {b});
    writeBytes(path, whole.left(recordSize) + readAll(otherPath));
    const RoundSpool::Decoded mixed = RoundSpool::readRecords(path, id, cipher());
    EXPECT_EQ(mixed.pcm, a);
    EXPECT_EQ(mixed.damaged, 1);
}

// Random damage of every kind (changed, cut, inserted and zeroed bytes): the read always ends, never throws,
// and yields only whole records as they were written, in order and each at most once.
TEST_F(RoundSpoolTest, RandomDamageYieldsOnlyWholeRecordsInOrder) {
    const QUuid id = QUuid::createUuid();
    const QList<QByteArray> records = {tone(1000, 0.1), tone(1000, 0.2), tone(1000, 0.3)};
    const QString path = keptSpool(folder(), id, records);
    const QByteArray whole = readAll(path);
    QList<QByteArray> allowed;
    // Bit i of the mask stands for record i, so mask 5 gives the first and third joined. The eight
    // masks cover every subset in file order, from nothing to the whole; a repeated, reordered or
    // partial record matches none of them.
    for (int mask = 0; mask < 8; ++mask) {
        QByteArray pcm;
        for (int i = 0; i < 3; ++i) {
            if (mask & (1 << i)) {
                pcm += records[i];
            }
        }
        allowed << pcm;
    }
    // The fixed seed makes every run apply the same damage, so the round number in a failure
    // message is enough to reproduce it.
    QRandomGenerator random(41);
    for (int round = 0; round < 150; ++round) {
        QByteArray bytes = whole;
        // The upper bound is exclusive, so each file gets one to three changes, and later ones
        // fall on bytes that are already altered.
        for (int change = 0, changes = random.bounded(1, 4); change < changes; ++change) {
            const qsizetype at = random.bounded(qsizetype(0), bytes.size());
            switch (random.bounded(4)) {
            case 0:
                bytes[at] = char(bytes[at] ^ (1 << random.bounded(8)));
                break;
            case 1:
                bytes.truncate(at);
                break;
            case 2:
                bytes.insert(at, QByteArray(random.bounded(1, 9), char(random.bounded(256))));
                break;
            default:
                // Removes 1 to 63 bytes and puts in up to 64 zeros. The two lengths are chosen
                // separately, so this can also shift the records behind the spot. Both are limited
                // by the bytes left before the end.
                bytes.replace(at, std::min<qsizetype>(bytes.size() - at, random.bounded(1, 64)),
                              QByteArray(64, '\0').left(std::min<qsizetype>(bytes.size() - at, 64)));
                break;
            }
            // A cut at offset 0 leaves nothing to change, and the next random offset needs a range
            // that is not empty.
            if (bytes.isEmpty()) {
                break;
            }
        }
        writeBytes(path, bytes);
        const RoundSpool::Decoded decoded = RoundSpool::readRecords(path, id, cipher());
        EXPECT_TRUE(allowed.contains(decoded.pcm)) << "round " << round;
        // Damage must not make the reader count more records than were written, even where bytes
        // were inserted.
        EXPECT_LE(decoded.records, 3);
    }
}

TEST_F(RoundSpoolTest, VoicedMillisecondsCountVoicedWindows) {
    EXPECT_EQ(RoundSpool::voicedMilliseconds(QByteArray(32'000, '\0')), 0);
    EXPECT_EQ(RoundSpool::voicedMilliseconds(tone(1000)), 1000);
    // One byte is less than a sample, so it holds nothing to measure.
    EXPECT_EQ(RoundSpool::voicedMilliseconds(QByteArray(1, '\x7f')), 0);
    // 31,900 bytes last 996.875 ms, yet the result is 1000: a last window that is cut short counts
    // in full once it is voiced.
    EXPECT_EQ(RoundSpool::voicedMilliseconds(tone(1000).left(32'000 - 100)), 1000); // a short last window
}

// The recovery hooks are static members of HistoryStore. They are installed before a test makes a
// store and cleared afterwards, so that they do not reach into tests that expect none.
class SpoolRecoveryTest : public RoundSpoolTest {
protected:
    SpoolRecoveryTest() { installRoundRecoveryHooks(settings); }
    ~SpoolRecoveryTest() override {
        HistoryStore::spoolRecovery() = nullptr;
        HistoryStore::draftLookup() = nullptr;
    }
    QString spoolFolder() const { return accountFolder() + QStringLiteral("/spool"); }
    QString leave(const QUuid& id, const QByteArray& pcm) { return keptSpool(spoolFolder(), id, {pcm}); }
    // Returns null when no entry has the id, so callers assert the result before they read from
    // it.
    static const HistoryEntry* find(const HistoryStore& store, const QUuid& id) {
        for (const HistoryEntry& entry : store.entries()) {
            if (entry.id == id) {
                return &entry;
            }
        }
        return nullptr;
    }
};

TEST_F(SpoolRecoveryTest, LeftoversBecomeEntriesOrGo) {
    // The account folder exists once history opened.
    makeStore().reset();
    const QUuid tooShort = QUuid::createUuid(), justEnough = QUuid::createUuid(),
                silent = QUuid::createUuid(), withDraft = QUuid::createUuid(), live = QUuid::createUuid();
    // 15,999 bytes is one short of half a second, and the next spool has exactly 16,000. The pair
    // pins the shortest recording that is kept to 500 ms inclusive.
    const QString tooShortFile = leave(tooShort, tone(1000).left(15'999));
    const QString justEnoughFile = leave(justEnough, tone(500));
    // Ten seconds of zeros is long enough but has no voiced audio, so it is the silence that gets
    // it deleted.
    const QString silentFile = leave(silent, QByteArray(320'000, '\0'));
    const QString withDraftFile = leave(withDraft, tone(2000));
    // The name is not a round id, so recovery has to leave the file alone.
    const QString strangerFile = spoolFolder() + QStringLiteral("/notes.spool");
    writeBytes(strangerFile, "not a round");
    // This spool stays open while the store recovers the others. Its file must survive, or a round
    // still being recorded would lose its audio.
    auto liveSpool = RoundSpool::create(spoolFolder(), live, cipher());
    liveSpool->append(tone(1000));
    liveSpool->queue().drain();

    // The draft of the round that left `withDraft` behind.
    DictationDraftStore::Draft draft;
    // The shared id is what ties the draft to the spool, so that recovery can add the text to the
    // audio.
    draft.id = withDraft;
    draft.raw = QStringLiteral("raw text");
    draft.clean = QStringLiteral("Clean text.");
    draft.app = QStringLiteral("Mail");
    draft.date = 1'700'000'000'000;
    QDir().mkpath(DictationDraftStore::defaultFolder());
    // The draft's file is named by the hash of its owner, so it has to be written under "local" to
    // be found.
    writeBytes(DictationDraftStore::defaultFolder() + QLatin1Char('/') +
                   Crypto::sha256Hex(QByteArrayLiteral("local")) + QStringLiteral(".json"),
               draft.encoded());

    auto store = makeStore();
    ASSERT_TRUE(waitUntil([&] {
        settle(*store);
        return store->entries().size() == 2;
    }));
    // The entries may appear before the last queued work is done, so settle once more before
    // checking which files are gone.
    settle(*store);
    EXPECT_FALSE(QFile::exists(tooShortFile));
    EXPECT_FALSE(QFile::exists(silentFile));
    EXPECT_FALSE(QFile::exists(justEnoughFile));
    EXPECT_FALSE(QFile::exists(withDraftFile));
    EXPECT_TRUE(QFile::exists(strangerFile));
    EXPECT_TRUE(QFile::exists(liveSpool->url()));
    EXPECT_EQ(find(*store, tooShort), nullptr);
    EXPECT_EQ(find(*store, silent), nullptr);

    // With no draft there is only audio: the entry has no text and is marked interrupted, but
    // keeps its recording for a retry.
    const HistoryEntry* bare = find(*store, justEnough);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->raw, QString());
    EXPECT_EQ(bare->failure, HistoryFailureStage::interrupted);
    EXPECT_EQ(bare->audioMs, 500);
    EXPECT_TRUE(store->hasAudio(justEnough));

    const HistoryEntry* adopted = find(*store, withDraft);
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->raw, QStringLiteral("raw text"));
    EXPECT_EQ(adopted->clean, QStringLiteral("Clean text."));
    EXPECT_EQ(adopted->app, QStringLiteral("Mail"));
    EXPECT_EQ(adopted->date, draft.date);
    // The draft already holds the finished text, so the round does not count as failed. Text, app
    // and date come from the draft and the duration from the spool.
    EXPECT_FALSE(adopted->failure.has_value());
    EXPECT_EQ(adopted->audioMs, 2000);

    QList<qint64> logged;
    for (const QJsonObject& record : loggedRecords(QStringLiteral("spool_recovered"))) {
        logged << record.value(QStringLiteral("audio_ms")).toInteger();
    }
    // The order in which leftovers are recovered is not part of the check, so the durations are
    // sorted. The deleted and the live spools must not appear among them.
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, (QList<qint64>{500, 2000}));
    liveSpool->finishAndWait(true);
}

TEST_F(SpoolRecoveryTest, WithoutStorageTheSpoolStaysAndUnreadableOnesAreKept) {
    makeStore().reset();
    const QUuid id = QUuid::createUuid();
    const QString file = leave(id, tone(1000));
    settings.setSaveHistory(false);
    // A spool none of whose records opens (sealed under another key) is not judged empty.
    const QUuid foreign = QUuid::createUuid();
    const QString foreignFile = keptSpool(home.file(QStringLiteral("elsewhere")), foreign, {tone(1000)});
    QByteArray sealed = readAll(foreignFile);
    // Byte 40 lies 36 bytes into the envelope, behind the 4-byte length. The flipped bit stops the
    // only record from opening, while the length still looks right.
    sealed[40] = char(sealed[40] ^ 0x01);
    const QString planted =
        spoolFolder() + QLatin1Char('/') + HistoryIds::lower(foreign) + QStringLiteral(".spool");
    writeBytes(planted, sealed);

    // A statistics file that cannot be read keeps history shut.
    const QString stats = HistoryStore::statisticsFile(Paths::appSupport(), QStringLiteral("local"));
    // A folder under the file's name makes reading it as a file fail, and removing the folder
    // later undoes that.
    ASSERT_TRUE(QDir().mkpath(stats));
    {
        // The scope destroys the failed store before the next one opens the same home. While
        // storage is unavailable the spool is the only copy of the audio, so it has to stay.
        auto failed = makeStore();
        EXPECT_TRUE(failed->storageFailed());
        EXPECT_TRUE(QFile::exists(file));
    }
    ASSERT_TRUE(QDir().rmdir(stats));
    auto store = makeStore();
    // The file's removal is the sign to wait for, as it goes once its audio has been taken into
    // history.
    ASSERT_TRUE(waitUntil([&] {
        settle(*store);
        return !QFile::exists(file);
    }));
    // History saving off still keeps a retryable recording.
    ASSERT_TRUE(find(*store, id));
    EXPECT_TRUE(QFile::exists(planted));
    EXPECT_FALSE(loggedRecords(QStringLiteral("spool_damaged")).isEmpty());
}

TEST_F(SpoolRecoveryTest, ADamagedFirstRecordDoesNotLoseTheRecordsBehindIt) {
    makeStore().reset();
    const QUuid id = QUuid::createUuid(), lost = QUuid::createUuid();
    const QString file = keptSpool(spoolFolder(), id, {tone(1000, 0.1), tone(1000, 0.2), tone(1000, 0.3)});
    QByteArray bytes = readAll(file);
    // Both the length and the envelope are changed, because a wrong length alone would still let
    // the first record be recovered. Byte 300 is 296 bytes into the envelope.
    qToBigEndian(quint32(0xFFFF'FFF0), bytes.data());
    bytes[300] = char(bytes[300] ^ 0x01);
    writeBytes(file, bytes);
    // Nothing in this one can be read: it is kept, not judged empty.
    const QString unreadable = keptSpool(spoolFolder(), lost, {tone(1000)});
    // The same damage in a spool with a single record leaves no later envelope from which to
    // resume.
    QByteArray lostBytes = readAll(unreadable);
    qToBigEndian(quint32(0xFFFF'FFF0), lostBytes.data());
    lostBytes[300] = char(lostBytes[300] ^ 0x01);
    writeBytes(unreadable, lostBytes);

    auto store = makeStore();
    ASSERT_TRUE(waitUntil([&] {
        settle(*store);
        return find(*store, id) != nullptr;
    }));
    settle(*store);
    // Of three seconds the first is lost, which leaves 2,000 ms.
    EXPECT_EQ(find(*store, id)->audioMs, 2000);
    // The first 44 bytes are the WAV header; the samples behind it must be the second and third
    // records, joined without a gap.
    EXPECT_EQ(store->audioData(id).mid(44), tone(1000, 0.2) + tone(1000, 0.3));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_TRUE(QFile::exists(unreadable));
    EXPECT_EQ(find(*store, lost), nullptr);
}

} // namespace

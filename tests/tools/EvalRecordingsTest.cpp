/*
 * Checks how evaluation recordings are stored on disk: a WAV file and a JSON file under a shared
 * stem made from the UTC time, with an optional baseline text beside them. The tests save into the
 * evaluation folder of a temporary home and then read back bytes, permissions and file lists. They
 * cover a second save within the same second, the trimming to a hundred recordings, and a folder
 * that cannot be created.
 */
#include "tools/EvalRecordings.h"

#include "base/Paths.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <sys/stat.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// A file that cannot be opened reads as empty, so comparing with non-empty bytes also proves that
// the file exists.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The folder must already exist. A failed assertion here leaves this helper and marks the test as
// failed, but the calling test goes on. The file is closed, and so written out, on return.
void put(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Strips the file type and keeps the permission bits, so the result compares directly with 0700 or
// 0600. A failed stat gives -1, which equals no mode.
int mode(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Fixed in UTC, so the expected stem does not depend on the machine's time zone.
const qint64 march1 = QDateTime(QDate(2025, 3, 1), QTime(8, 15, 30), QTimeZone::utc()).toMSecsSinceEpoch();

// The home is declared before the folder because the folder's path lies inside it.
class EvalRecordingsTest : public ::testing::Test {
protected:
    TempHome home;
    QString folder = EvalRecordings::evalDirectory();
    const QVariantMap info{
        {u"raw"_s, u"a/b 你好"_s}, {u"clean"_s, u"A/b 你好。"_s},    {u"warm"_s, false},
        {u"first_text_ms"_s, 412}, {u"first_word_latency_ms"_s, -1}, {u"mic_start_ms"_s, 31},
        {u"up_to_paste_ms"_s, 988}};
};

TEST_F(EvalRecordingsTest, SavesAudioAndSortedInfoUnderTheUTCStemPrivately) {
    EXPECT_EQ(folder, Paths::appSupport() + u"/eval"_s);
    EXPECT_TRUE(folder.startsWith(home.path()));
    EXPECT_EQ(EvalRecordings::stem(march1), u"rec-2025-03-01T08-15-30Z"_s);

    // 6400 bytes of sound make a file of 6444: a 44-byte header, then the samples unchanged.
    const QByteArray pcm(6400, '\x01');
    EvalRecordings::save(folder, march1, pcm, info);
    const QString base = folder + u"/rec-2025-03-01T08-15-30Z"_s;
    const QByteArray wav = contents(base + u".wav"_s);
    ASSERT_EQ(wav.size(), 44 + pcm.size());
    EXPECT_TRUE(wav.startsWith("RIFF"));
    EXPECT_EQ(wav.mid(44), pcm);

    const QByteArray json = contents(base + u".json"_s);
    // Compared byte for byte: sorted keys, a space on both sides of the colon, escaped slashes,
    // plain UTF-8 and no final line break.
    EXPECT_EQ(json, QByteArray("{\n"
                               "  \"clean\" : \"A\\/b 你好。\",\n"
                               "  \"first_text_ms\" : 412,\n"
                               "  \"first_word_latency_ms\" : -1,\n"
                               "  \"mic_start_ms\" : 31,\n"
                               "  \"raw\" : \"a\\/b 你好\",\n"
                               "  \"up_to_paste_ms\" : 988,\n"
                               "  \"warm\" : false\n"
                               "}"));
    // Voice and words in the clear: nobody else may read them.
    EXPECT_EQ(mode(folder), 0700);
    EXPECT_EQ(mode(base + u".wav"_s), 0600);
    EXPECT_EQ(mode(base + u".json"_s), 0600);
}

TEST_F(EvalRecordingsTest, ASaveInTheSameSecondReplacesTheRecordingAndItsBaseline) {
    EvalRecordings::save(folder, march1, QByteArray(320, '\x01'), info);
    const QString base = folder + u"/rec-2025-03-01T08-15-30Z"_s;
    put(base + u".baseline.txt"_s, "what the first recording said");

    // 700 ms later is still 08:15:30, so the stem is the same and the files collide.
    EvalRecordings::save(folder, march1 + 700, QByteArray(640, '\x02'), {{u"raw"_s, u"second"_s}});
    EXPECT_EQ(contents(base + u".wav"_s).mid(44), QByteArray(640, '\x02'));
    EXPECT_EQ(contents(base + u".json"_s), QByteArray("{\n  \"raw\" : \"second\"\n}"));
    EXPECT_FALSE(QFile::exists(base + u".baseline.txt"_s));
    // Two files are left, the new WAV and JSON; the baseline described the sound that was
    // replaced.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 2);
}

TEST_F(EvalRecordingsTest, KeepsTheNewestHundredAndLeavesOtherFilesAlone) {
    // Saving has not run yet, and put() does not create folders.
    Paths::ensurePrivateFolder(folder);
    // Strays the trimming must not touch: other names, and the halves of a recording whose audio is gone.
    const QStringList strays = {u"notes.txt"_s, u"clip.wav"_s, u"rec-0000-orphan.json"_s,
                                u"rec-0000-orphan.baseline.txt"_s, u"REC-0000.wav"_s};
    for (const QString& name : strays) {
        put(folder + u'/' + name, "keep me");
    }
    // 101 recordings one second apart, from 08:15:30 to 08:17:10, are one more than is kept, so
    // exactly the first has to go.
    for (int i = 0; i < 101; ++i) {
        const qint64 at = march1 + qint64(i) * 1000;
        EvalRecordings::save(folder, at, QByteArray(64, '\x01'), info);
        // Baselines for the recording that goes and for the two after it, to show that trimming
        // takes a baseline only with its own recording.
        if (i < 3) {
            put(folder + u'/' + EvalRecordings::stem(at) + u".baseline.txt"_s, "baseline");
        }
    }
    const QDir dir(folder);
    // The pattern leaves out the strays, whose names do not begin with "rec-2".
    EXPECT_EQ(dir.entryList({u"rec-2*.wav"_s}, QDir::Files).size(), 100);
    EXPECT_EQ(dir.entryList({u"rec-2*.json"_s}, QDir::Files).size(), 100);
    // The oldest went whole; the next two keep their baselines.
    const QString oldest = folder + u'/' + EvalRecordings::stem(march1);
    for (const QString& suffix : {u".wav"_s, u".json"_s, u".baseline.txt"_s}) {
        EXPECT_FALSE(QFile::exists(oldest + suffix)) << suffix.toStdString();
    }
    EXPECT_TRUE(QFile::exists(folder + u'/' + EvalRecordings::stem(march1 + 1000) + u".baseline.txt"_s));
    // The newest recording, the one with i = 100, is 100,000 ms after the first.
    EXPECT_TRUE(QFile::exists(folder + u'/' + EvalRecordings::stem(march1 + 100'000) + u".wav"_s));
    for (const QString& name : strays) {
        EXPECT_EQ(contents(folder + u'/' + name), QByteArray("keep me")) << name.toStdString();
    }
}

TEST_F(EvalRecordingsTest, AFolderThatCannotBeMadeLosesTheRecordingQuietly) {
    // A file where the folder should be.
    QDir().mkpath(Paths::appSupport());
    put(folder, "not a folder");
    // Neither call returns a result to check. The test passes if both come back and the blocking
    // file keeps its bytes.
    EvalRecordings::saveEvalRecording(QByteArray(64, '\x01'), info);
    EvalRecordings::pruneEvalRecordings();
    EXPECT_EQ(contents(folder), QByteArray("not a folder"));
}

} // namespace

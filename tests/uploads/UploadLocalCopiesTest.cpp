/*
 * Tests the local copies of uploaded files: how names and URLs are filtered, where a copy is
 * placed, and that a download replaces it whole or not at all. The fixture fetches from the local
 * test server into a copies folder below the test's own home. Failures are provoked for real, by a
 * missing file, an oversized answer, a file size limit and a killed child process; after each one
 * the destination folder is inspected for leftovers.
 */
#include "UploadsTestSupport.h"

#include "base/Crypto.h"
#include "support/ChildProcess.h"
#include "uploads/UploadLocalCopies.h"
#include "uploads/UploadSpaceController.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;
using VelmoraUpload::File;

namespace {

// A name is reduced to its last path component, and what remains must be usable as a file name: an
// empty result, "." and ".." become "file". NUL and direction control characters are dropped,
// while other scripts and spaces stay.
TEST(UploadLocalCopiesNames, Sanitizer) {
    const struct {
        QString name;
        QString sanitized;
    } cases[] = {
        {u"report.pdf"_s, u"report.pdf"_s},
        {u"a/b/c.txt"_s, u"c.txt"_s},
        {u""_s, u"file"_s},
        {u"."_s, u"file"_s},
        {u".."_s, u"file"_s},
        {u"x/.."_s, u"file"_s},
        {u"dir/"_s, u"file"_s},
        {u"a"_s + QChar(0) + u"b.txt"_s, u"ab.txt"_s},
        {u"\u202Egnp.exe"_s, u"gnp.exe"_s}, // no right-to-left override to disguise the extension
        {u"\u200Fשלום.txt"_s, u"שלום.txt"_s},
        {u"照片 1.png"_s, u"照片 1.png"_s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UploadLocalCopies::sanitizedName(c.name), c.sanitized) << c.name.toStdString();
    }
    // Each é takes two bytes in UTF-8, so the input is 20,004 bytes long. The cut to 200 bytes
    // comes out of the stem, keeps the extension and must not split an é in half.
    const QString longName = UploadLocalCopies::sanitizedName(QString(10000, u'é') + u".pdf"_s);
    EXPECT_LE(longName.toUtf8().size(), 200);
    EXPECT_TRUE(longName.endsWith(u"é.pdf"_s));
}

// Plain http is accepted for loopback hosts only; https needs a host and must not be the
// placeholder one. The scheme is compared without regard to case.
TEST(UploadLocalCopiesNames, RemoteURLs) {
    const struct {
        const char16_t* url;
        bool usable;
    } cases[] = {
        {u"https://cdn.example.com/a.png", true},
        {u"HTTPS://cdn.example.com/a.png", true},
        {u"http://127.0.0.1:8080/a.png", true},
        {u"http://localhost/a.png", true},
        {u"http://[::1]/a.png", true},
        {u"http://example.com/a.png", false},
        {u"http://10.0.0.1/a.png", false},
        {u"file:///etc/passwd", false},
        {u"javascript:alert(1)", false},
        {u"data:text/plain,hi", false},
        {u"ftp://example.com/a", false},
        {u"https:///a.png", false},
        {u"https://placeholder.velmora.invalid/a.png", false},
        {u"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UploadLocalCopies::remoteURL(QString::fromUtf16(c.url)).has_value(), c.usable)
            << QString::fromUtf16(c.url).toStdString();
    }
}

class UploadLocalCopiesTest : public UploadsTest {
protected:
    // Runs the download to its end and returns its result. The default cap of 1 GiB is far above
    // the test data, so size plays no part unless a test passes its own.
    bool download(const QString& url, const QString& destination, qint64 maxBytes = 1 << 30) {
        return waitForTask(UploadLocalCopies::download(QUrl(url), destination, maxBytes));
    }
    static File named(const QString& token, const QString& name) {
        return File{token, name, 1, u"text/plain"_s, 0, 0, {}};
    }
};

// Two files with the same name must not overwrite each other, so the folder is named after the
// SHA-256 of the token. Hashing also makes tokens such as "../x" or "/" harmless as path parts.
TEST_F(UploadLocalCopiesTest, OneFolderPerToken) {
    const QString a = UploadSpaceController::localFileURL(named(u"t1"_s, u"same.txt"_s));
    const QString b = UploadSpaceController::localFileURL(named(u"t2"_s, u"same.txt"_s));
    EXPECT_NE(a, b);
    EXPECT_EQ(a, home.file(u".cache/Velmora/uploads/"_s) + Crypto::sha256Hex("t1") + u"/same.txt"_s);
    EXPECT_EQ(QFileInfo(UploadSpaceController::localFileURL(named(u"t"_s, u""_s))).fileName(), u"file"_s);
    for (const QString& token : {u"../x"_s, u""_s, u"."_s, u"/"_s}) {
        EXPECT_TRUE(UploadLocalCopies::isInside(UploadSpaceController::localFileURL(named(token, u"../y"_s)),
                                                UploadLocalCopies::copiesFolder()));
    }
    // This path begins with the copies folder as text but leaves it through "..", so a mere prefix
    // comparison would accept it.
    EXPECT_FALSE(UploadLocalCopies::isInside(home.file(u".cache/Velmora/uploads/../x"_s),
                                             UploadLocalCopies::copiesFolder()));
}

TEST_F(UploadLocalCopiesTest, DownloadsReplaceAtomicallyAndPrivately) {
    uploads.addFile(u"f"_s, u"f.txt"_s, u"text/plain"_s, "fresh bytes", 1e12);
    const File file = named(u"f"_s, u"f.txt"_s);
    const QString destination = UploadLocalCopies::localCopyPath(file);
    QDir().mkpath(QFileInfo(destination).path());
    QFile old(destination);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();

    ASSERT_TRUE(download(uploads.fileUrl(u"f"_s).toString(), destination));
    QFile copy(destination);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), "fresh bytes");
    // In Qt's permission flags 0x0070 is the group and 0x0007 everyone else; neither may have any
    // access to the copy.
    EXPECT_EQ(QFileInfo(destination).permissions() & 0x0077, 0);
    EXPECT_EQ(QDir(QFileInfo(destination).path()).entryList(QDir::Files).size(), 1); // no temporary left

    // A failed download leaves the earlier copy as it was.
    EXPECT_FALSE(download(uploads.fileUrl(u"missing"_s).toString(), destination));
    ASSERT_TRUE(copy.seek(0));
    EXPECT_EQ(copy.readAll(), "fresh bytes");
    EXPECT_EQ(QDir(QFileInfo(destination).path()).entryList(QDir::Files).size(), 1);

    // Nothing is written outside the copies folder, and only regular files are replaced.
    EXPECT_FALSE(download(uploads.fileUrl(u"f"_s).toString(), home.file(u"outside.txt"_s)));
    EXPECT_FALSE(QFile::exists(home.file(u"outside.txt"_s)));
    const QString linked = UploadLocalCopies::localCopyPath(named(u"l"_s, u"l.txt"_s));
    QDir().mkpath(QFileInfo(linked).path());
    // The link points to a file that doesn't exist yet. A download that followed the link would
    // create that target, which the last check would notice.
    ASSERT_TRUE(QFile::link(home.file(u"target.txt"_s), linked));
    EXPECT_FALSE(download(uploads.fileUrl(u"f"_s).toString(), linked));
    EXPECT_TRUE(QFileInfo(linked).isSymLink());
    EXPECT_FALSE(QFile::exists(home.file(u"target.txt"_s)));
}

TEST_F(UploadLocalCopiesTest, AnswersLongerThanTheFileAreRefused) {
    // The listing says 10 bytes; the server sends far more.
    uploads.addFile(u"big"_s, u"big.bin"_s, u"application/octet-stream"_s, pattern(300000), 1e12);
    File listed = named(u"big"_s, u"big.bin"_s);
    listed.size = 10;
    // The limit is the listed size plus 16 MiB of slack: 10 + 16,777,216 bytes here. The downloads
    // below pass smaller limits of their own to keep the test data small.
    EXPECT_EQ(UploadLocalCopies::downloadLimit(listed), 10 + 16 * 1024 * 1024);
    const QString destination = UploadLocalCopies::localCopyPath(listed);
    EXPECT_FALSE(download(uploads.fileUrl(u"big"_s).toString(), destination, 100000));
    EXPECT_FALSE(QFile::exists(destination));
    EXPECT_TRUE(QDir(QFileInfo(destination).path()).entryList(QDir::Files).isEmpty());
    // An answer exactly as long as the limit is accepted; only going past it is refused.
    EXPECT_TRUE(download(uploads.fileUrl(u"big"_s).toString(), destination, 300000));
    // A negative listed size counts as zero, leaving just the slack.
    listed.size = -5;
    EXPECT_EQ(UploadLocalCopies::downloadLimit(listed), 16 * 1024 * 1024);
}

TEST_F(UploadLocalCopiesTest, AFullDiskLeavesNoPartialFile) {
    uploads.addFile(u"big"_s, u"big.bin"_s, u"application/octet-stream"_s, pattern(200000), 1e12);
    const QString destination = UploadLocalCopies::localCopyPath(named(u"big"_s, u"big.bin"_s));
    // A file size limit makes writes past 64 KiB fail as a full disk would.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the limit raises SIGXFSZ, which by default ends the process. Once it is ignored,
    // the write fails with an error that the download code can handle.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
    // again afterwards.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked after the limit and the signal handler are restored, so that
    // a failing check can't return early with the limit still in force.
    const bool fetched = download(uploads.fileUrl(u"big"_s).toString(), destination);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(fetched);
    EXPECT_FALSE(QFile::exists(destination));
    EXPECT_TRUE(QDir(QFileInfo(destination).path()).entryList(QDir::Files).isEmpty());
}

// The child's half of the test below: downloads the file it is told into its local copy.
TEST(UploadLocalCopiesChild, DownloadForTheParent) {
    // In an ordinary run this test has no URL or destination to work with, so it skips itself. The
    // parent passes both through the environment.
    if (!isChildRun()) {
        GTEST_SKIP() << "runs in a child of KilledDownloadsLeaveNoPartialCopy";
    }
    const QString url = qEnvironmentVariable("UPLOADS_TEST_URL");
    const QString destination = qEnvironmentVariable("UPLOADS_TEST_DESTINATION");
    EXPECT_TRUE(waitForTask(UploadLocalCopies::download(QUrl(url), destination, 1 << 30)));
}

// Four rounds each start a child, wait until the server has seen its request and then kill it.
// SIGKILL can't be caught, so the child gets no chance to clean up, and whatever is at the
// destination shows how the file was put in place.
TEST_F(UploadLocalCopiesTest, KilledDownloadsLeaveNoPartialCopy) {
    const QByteArray bytes = pattern(24 * 1024 * 1024);
    uploads.addFile(u"k"_s, u"k.bin"_s, u"application/octet-stream"_s, bytes, 1e12);
    const QString destination = UploadLocalCopies::localCopyPath(named(u"k"_s, u"k.bin"_s));
    const QMap<QString, QString> environment{{u"UPLOADS_TEST_URL"_s, uploads.fileUrl(u"k"_s).toString()},
                                             {u"UPLOADS_TEST_DESTINATION"_s, destination}};
    for (int round = 0; round < 4; ++round) {
        const int before = uploads.downloads(u"k"_s);
        std::unique_ptr<QProcess> child =
            startTestInChild(u"UploadLocalCopiesChild.DownloadForTheParent"_s, environment);
        ASSERT_TRUE(waitUntil([&] { return uploads.downloads(u"k"_s) > before; }, 30'000));
        // A random wait of 0 to 59 ms makes the kill land at different stages of the 24 MiB
        // transfer. A child may also finish in time, which is why a complete copy is accepted
        // below.
        QTest::qWait(int(QRandomGenerator::global()->bounded(60)));
        ::kill(pid_t(child->processId()), SIGKILL);
        // The child must be gone before the destination is examined, or it might still be changing
        // it.
        child->waitForFinished(30'000);
        // Either the whole file is in place or nothing is: never a part of it.
        if (QFile::exists(destination)) {
            QFile copy(destination);
            ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
            EXPECT_EQ(copy.size(), bytes.size());
        }
    }
    // The next download cleans up what the killed ones left behind.
    ASSERT_TRUE(download(uploads.fileUrl(u"k"_s).toString(), destination));
    EXPECT_EQ(QDir(QFileInfo(destination).path()).entryList(QDir::Files), QStringList{u"k.bin"_s});
    EXPECT_EQ(QFileInfo(destination).size(), bytes.size());
}

} // namespace

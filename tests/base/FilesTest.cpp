#include "base/AtomicFile.h"
#include "base/FileLock.h"
#include "base/Paths.h"
#include "base/PosixError.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/wait.h>
#include <unistd.h>

TEST(Paths, MapsToXdgFolders) {
    TempHome home;
    EXPECT_EQ(Paths::appSupport(), home.path() + QStringLiteral("/.local/share/Velmora"));
    EXPECT_EQ(Paths::logs(), home.path() + QStringLiteral("/.local/state/Velmora/Logs"));
    EXPECT_EQ(Paths::config(), home.path() + QStringLiteral("/.config/Velmora"));
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(Paths::appSupport(), home.path() + QStringLiteral("/.local/share/Velmora"));
    qputenv("XDG_STATE_HOME", "relative/ignored");
    EXPECT_EQ(Paths::logs(), home.path() + QStringLiteral("/.local/state/Velmora/Logs"));

    const QString nested = home.file(QStringLiteral("a/b/c"));
    ASSERT_TRUE(Paths::ensurePrivateFolder(nested));
    EXPECT_EQ(QFileInfo(nested).permissions() & QFileDevice::ReadOther, 0);
}

TEST(AtomicFile, ReplacesWholeFilePrivately) {
    TempHome home;
    const QString path = home.file(QStringLiteral("data.json"));
    ASSERT_TRUE(AtomicFile::write(path, "first"));
    ASSERT_TRUE(AtomicFile::write(path, "second"));
    EXPECT_EQ(AtomicFile::read(path).value(), QByteArray("second"));
    EXPECT_EQ(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    EXPECT_EQ(QDir(home.path()).entryList(QDir::Files).size(), 1); // no temporary file left
    EXPECT_FALSE(AtomicFile::write(home.file(QStringLiteral("missing/x")), "x"));
    EXPECT_FALSE(AtomicFile::read(home.file(QStringLiteral("absent"))).has_value());
}

TEST(AtomicFile, TellsMissingFromUnreadableAndReportsTheSystemsError) {
    TempHome home;
    EXPECT_EQ(AtomicFile::read(home.file(QStringLiteral("absent"))), std::nullopt);
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("folder"))));
    ASSERT_TRUE(AtomicFile::write(home.file(QStringLiteral("file")), "x"));
    const struct {
        const char* path;
        int error;
    } cases[] = {{"folder", EISDIR}, {"file/below", ENOTDIR}};
    for (const auto& c : cases) {
        try {
            AtomicFile::read(home.file(QString::fromLatin1(c.path)));
            ADD_FAILURE() << c.path << " read";
        } catch (const PosixError& error) {
            EXPECT_EQ(error.posixCode(), c.error) << c.path;
        }
    }
    try {
        AtomicFile::writeOrThrow(home.file(QStringLiteral("missing/x")), "x");
        ADD_FAILURE() << "written";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.posixCode(), ENOENT);
    }
}

namespace {
// A process id that belonged to a process which has ended.
pid_t endedProcess() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}
} // namespace

TEST(AtomicFile, TheFirstWriteIntoAFolderRemovesStaleTemporariesOfOursOnly) {
    TempHome home;
    const QDir folder(home.file(QStringLiteral("suite")));
    ASSERT_TRUE(folder.mkpath(QStringLiteral(".")));
    const QString dead = QString::number(endedProcess());
    const QString live = QString::number(::getppid());
    const QDateTime now = QDateTime::currentDateTime();
    const struct {
        QString name;
        qint64 ageSeconds;
        bool removed;
    } cases[] = {
        {u"settings.json.tmp-" + dead + u"-Ab12Cd", 120, true},      // its writer was killed
        {u"settings.json.tmp-" + dead + u"-Ab12Ce", 5, false},       // maybe a writer in another namespace
        {u"settings.json.tmp-" + live + u"-Ab12Cf", 120, false},     // its writer may be writing
        {u"settings.json.tmp-" + live + u"-Ab12Cg", 90'000, true},   // untouched for a day
        {u"other.json.tmp-" + dead + u"-x0Y1z2", 120, true},         // for another file of the folder
        {QStringLiteral("settings.json.tmp-Zz9Yy8"), 7'200, true},   // the older form, beside its target
        {QStringLiteral("settings.json.tmp-Zz9Yy7"), 60, false},     // the older form, recent
        {QStringLiteral("gone.json.tmp-Zz9Yy6"), 7'200, false},      // the older form, no target beside it
        {u"settings.json.tmp-" + dead + u"-Ab12C", 120, false},      // not a name we write
        {u"settings.json.tmp-" + dead + u"-Ab12Cd.bak", 120, false}, // not a name we write
        {u".tmp-" + dead + u"-Ab12Cd", 120, false},                  // no target before the mark
        {QStringLiteral("settings.json.tmp-0-Ab12Cd"), 120, false},  // no process
        {QStringLiteral("notes.txt"), 90'000, false},
    };
    ASSERT_TRUE(AtomicFile::write(folder.filePath(QStringLiteral("settings.json")), "{}"));
    // The first write above swept an empty folder; the check runs once per folder and process.
    const QDir fresh(home.file(QStringLiteral("fresh")));
    ASSERT_TRUE(fresh.mkpath(QStringLiteral(".")));
    ASSERT_TRUE(QFile::copy(folder.filePath(QStringLiteral("settings.json")),
                            fresh.filePath(QStringLiteral("settings.json"))));
    for (const auto& c : cases) {
        QFile file(fresh.filePath(c.name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << qPrintable(c.name);
        file.write("secret settings");
        file.flush(); // before the time is set, which the write would move on
        ASSERT_TRUE(file.setFileTime(now.addSecs(-c.ageSeconds), QFileDevice::FileModificationTime));
    }
    // Entries that are not regular files are never ours, whatever their names.
    ASSERT_TRUE(fresh.mkdir(u"dir.json.tmp-" + dead + u"-Ab12Cd"));
    ASSERT_TRUE(
        QFile::link(QStringLiteral("/nonexistent"), fresh.filePath(u"link.tmp-" + dead + u"-Ab12Cd")));

    ASSERT_TRUE(AtomicFile::write(fresh.filePath(QStringLiteral("settings.json")), "{\"a\":1}"));
    for (const auto& c : cases) {
        EXPECT_EQ(!QFileInfo::exists(fresh.filePath(c.name)), c.removed) << qPrintable(c.name);
    }
    EXPECT_TRUE(QFileInfo(fresh.filePath(u"dir.json.tmp-" + dead + u"-Ab12Cd")).isDir());
    EXPECT_TRUE(QFileInfo(fresh.filePath(u"link.tmp-" + dead + u"-Ab12Cd")).isSymLink());
    EXPECT_EQ(AtomicFile::read(fresh.filePath(QStringLiteral("settings.json"))), QByteArray("{\"a\":1}"));
}

TEST(FileLock, ExcludesOtherHoldersUntilReleased) {
    TempHome home;
    const QString path = home.file(QStringLiteral("x.lock"));
    auto first = FileLock::acquire(path);
    ASSERT_TRUE(first);
    // flock locks belong to the open file, so a second open in this process conflicts like another process.
    EXPECT_FALSE(FileLock::acquire(path, FileLock::Mode::Exclusive, FileLock::Wait::TryOnce));
    EXPECT_FALSE(FileLock::acquire(path, FileLock::Mode::Shared, FileLock::Wait::TryOnce));
    first->release();
    auto shared1 = FileLock::acquire(path, FileLock::Mode::Shared, FileLock::Wait::TryOnce);
    auto shared2 = FileLock::acquire(path, FileLock::Mode::Shared, FileLock::Wait::TryOnce);
    EXPECT_TRUE(shared1 && shared2);
    EXPECT_FALSE(FileLock::acquire(home.file(QStringLiteral("no/such/dir.lock"))));
}

#include "base/AtomicFile.h"
#include "base/FileLock.h"
#include "base/Paths.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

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

/*
 * Checks where an owner's files live, how the active owner is found, and how a storage lease ends.
 * The folder tests look at real directories under a temporary home, including their permission
 * bits. The owner tests make the keychain fail on purpose, to keep "no owner chosen" apart from
 * "owner cannot be read". The lease test follows one lease from acquire through use to a finish
 * that is called twice.
 */
#include "personal/PersonalStorage.h"
#include "PersonalTestSupport.h"
#include "base/Paths.h"
#include "base/PosixError.h"
#include "personal/PersonalStorageLease.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sys/stat.h>

using namespace Qt::Literals::StringLiterals;

namespace {
// Returns the permission bits, including set-user-id, set-group-id and sticky. A failed stat gives
// -1, which equals no mode, so a missing folder fails the comparison.
int fileModeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}
} // namespace

TEST(PersonalStorageFolder, OneFolderPerOwnerTextCreatedPrivate) {
    TempHome home;
    const QString folder = PersonalStorage::folder(u"local"_s);
    EXPECT_EQ(folder, Paths::appSupport() + u"/accounts/"_s + PersonalStorage::ownerHash(u"local"_s) +
                          u"/personalization"_s);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(PersonalStorage::folder(u"local"_s), folder);
    // Every level created on the way must be private, not just the innermost one, or the account
    // folders could be listed by other users.
    for (const QString& created :
         QStringList{folder, QFileInfo(folder).path(), Paths::appSupport() + u"/accounts"_s}) {
        EXPECT_EQ(fileModeOf(created), 0700) << created.toStdString();
    }
    // The owner text is used exactly as given: a different case or a leading space leads to
    // another folder, so callers must pass the same spelling each time.
    EXPECT_NE(PersonalStorage::folder(u"Alice@example.com"_s),
              PersonalStorage::folder(u"alice@example.com"_s));
    EXPECT_NE(PersonalStorage::folder(u" alice@example.com"_s),
              PersonalStorage::folder(u"alice@example.com"_s));

    // An existing folder keeps its permissions.
    ::chmod(QFile::encodeName(folder).constData(), 0750);
    PersonalStorage::folder(u"local"_s);
    EXPECT_EQ(fileModeOf(folder), 0750);
}

TEST(PersonalStorageFolder, AFileInThePathIsTheFileSystemsError) {
    TempHome home;
    const QString account = Paths::appSupport() + u"/accounts/"_s + PersonalStorage::ownerHash(u"bob"_s);
    QDir().mkpath(account);
    QFile blocker(account + u"/personalization"_s);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.write("keep me");
    // Closing flushes the seven bytes to disk before the folder call meets the file.
    blocker.close();
    try {
        PersonalStorage::folder(u"bob"_s);
        FAIL() << "a file stands where the folder belongs";
    } catch (const PosixError& error) {
        // The error has to say that something else is in the way. If it counted as a missing file,
        // a caller could take it for an owner who has no data yet.
        EXPECT_EQ(error.posixCode(), ENOTDIR);
        EXPECT_FALSE(PersonalStorage::isMissingFileError(error));
    }
    // "keep me" is seven bytes long, so the size shows that the file was neither replaced nor
    // truncated.
    EXPECT_EQ(QFile(account + u"/personalization"_s).size(), 7); // nothing lost
    EXPECT_TRUE(PersonalStorage::isMissingFileError(PosixError(ENOENT)));
    EXPECT_FALSE(PersonalStorage::isMissingFileError(std::runtime_error("x")));
}

TEST(PersonalStorageOwner, ActiveOwnerDefaultsToLocal) {
    InMemoryKeychain keychain;
    EXPECT_EQ(PersonalStorage::activeOwner(), u"local"_s);
    PersonalStorage::setActiveOwner(u"alice@example.com"_s);
    EXPECT_EQ(PersonalStorage::activeOwner(), u"alice@example.com"_s);
    PersonalStorage::setActiveOwner(std::nullopt);
    EXPECT_EQ(PersonalStorage::activeOwner(), u"local"_s);
    // Alice is set again so that the loop below can tell the answers apart: falling back to
    // "local" would now be visibly wrong.
    PersonalStorage::setActiveOwner(u"alice@example.com"_s);
    // A keychain that cannot answer never makes the owner "local": that would open local data in place of
    // the signed-in user's.
    for (const Keychain::Status status : {Keychain::Status::Unavailable, Keychain::Status::Failure}) {
        keychain.failWith(status);
        // An unreadable keychain gives no value here and an empty string from activeOwner, whereas
        // an owner that was never set or was cleared gives "local".
        EXPECT_EQ(PersonalStorage::knownActiveOwner(), std::nullopt);
        EXPECT_EQ(PersonalStorage::activeOwner(), QString());
    }
    // Once the keychain answers again alice is back, so the failed reads did not change or replace
    // the stored owner.
    keychain.failWith(std::nullopt);
    EXPECT_EQ(PersonalStorage::knownActiveOwner(), u"alice@example.com"_s);
    keychain.failWith(Keychain::Status::Unavailable);
    // Setting the owner must report the failure; otherwise the caller would go on as if the switch
    // had been made.
    EXPECT_EQ(PersonalTest::failureOf([] { PersonalStorage::setActiveOwner(u"x"_s); }),
              PersonalCrypto::Failure::Kind::Storage);
}

TEST(PersonalStorageOwner, ProcessKindIsTheHostUnlessInjected) {
    EXPECT_TRUE(PersonalStorage::isHostApp());
    PersonalStorage::injectProcessKind(PersonalStorage::ProcessKind::AppExtension);
    EXPECT_FALSE(PersonalStorage::isHostApp());
    // Clearing the injected kind restores the default, which later tests in the same process rely
    // on.
    PersonalStorage::injectProcessKind(std::nullopt);
    EXPECT_TRUE(PersonalStorage::isHostApp());
}

TEST(PersonalStorageLease, FinishRunsTheCompletionOnce) {
    // The rest makes sense only while storage is open, so the test stops here if it is not.
    ASSERT_TRUE(PersonalStorageLifecycle::isOpen());
    const auto lease = PersonalStorageLease::acquire();
    EXPECT_FALSE(lease->revocable() || lease->revoked() || lease->finished() || lease->inUse());
    int runs = 0;
    lease->setCompletion([&] {
        ++runs;
        EXPECT_TRUE(lease->finished()); // runs outside the lease's mutex
    });
    EXPECT_TRUE(lease->beginUse());
    EXPECT_TRUE(lease->inUse());
    // The lease is finished while its use is still open. The second call must do nothing, so the
    // completion has run once, not twice.
    PersonalStorageLease::finish(lease);
    PersonalStorageLease::finish(lease);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(lease->isSpent());
    EXPECT_FALSE(lease->beginUse()); // a finished lease never becomes usable again

    // A completion is optional: a lease without one finishes in the same way.
    const auto plain = PersonalStorageLease::acquire();
    PersonalStorageLease::finish(plain);
    EXPECT_TRUE(plain->finished());
}

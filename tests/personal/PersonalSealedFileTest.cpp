/*
 * Checks that values saved under a name and an owner come back from encrypted files, and that a
 * file which is damaged, moved or not permitted to this process is refused. The fixture's helpers
 * go around PersonalSealedFile: they rebuild the path, move the sealed bytes and decrypt by hand,
 * so the format on disk is pinned separately from the code that writes it. Later tests cover
 * failed writes, the limits of an extension process, the learning lock and the write that is
 * skipped when nothing changed. Sealing uses a fresh nonce, so equal file bytes are taken as proof
 * that no write took place.
 */
#include "personal/PersonalSealedFile.h"
#include "PersonalTestSupport.h"
#include "base/Crypto.h"
#include "base/FileLock.h"
#include "base/PosixError.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalSync.h"
#include "personal/PersonalSyncState.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <csignal>
#include <sys/resource.h>

using namespace Qt::Literals::StringLiterals;
using PersonalCrypto::CipherError;
using PersonalCrypto::Failure;
using PersonalTest::cipherErrorOf;
using PersonalTest::failureOf;

namespace {
using Counts = QMap<QString, qint64>;

// googletest builds a new fixture object for each test, so each one has its own home and keychain.
// Members are destroyed in reverse order, the keychain before the home.
class PersonalSealedFileTest : public ::testing::Test {
protected:
    // Works out the path without PersonalSealedFile::fileName, so a change to the naming rule
    // makes these tests fail. Hashing turns a name of any length or characters into 64 hex digits.
    // Asking for the owner's folder also creates it, which lets a test put a file there for an
    // owner who has saved nothing yet.
    static QString pathOf(const QString& name, const QString& owner) {
        return PersonalStorage::folder(owner) + u'/' + Crypto::sha256Hex(name.toUtf8()) + u".sealed"_s;
    }
    // A file that cannot be opened gives the same empty array as an empty file, so a comparison of
    // two results alone does not prove that the file exists.
    static QByteArray readRaw(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Returns void because a fatal googletest assertion needs it. A failed ASSERT leaves only this
    // helper; the calling test runs on.
    static void writeRaw(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // The JSON inside a saved file, opened by hand.
    static QByteArray plaintext(const QString& name, const QString& owner) {
        // The text "owner|name", such as "local|expression-local", is authenticated along with the
        // content. Opening works only with the same pair, which ties a file to its place.
        return PersonalCrypto::open(readRaw(pathOf(name, owner)), PersonalCrypto::key(owner),
                                    (owner + u'|' + name).toUtf8());
    }

    TempHome home;
    InMemoryKeychain keychain;
};

// Lets no file in this process grow beyond `bytes` while alive, as a full disk would.
class FileSizeLimit {
public:
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor may raise
    // the soft one again without special rights.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        // By default SIGXFSZ ends the process. Ignored, it lets the oversized write return EFBIG,
        // which is the error the test wants to see; this has to happen before the limit drops.
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the steps in reverse: the limit goes back up first, so at no point is the limit low
    // while the old signal handler is in force.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    rlimit m_saved{};
    void (*m_handler)(int) = nullptr;
};
} // namespace

TEST_F(PersonalSealedFileTest, NamedByTheHashOfTheNameAndSealedToOwnerAndName) {
    const QSet<QString> blocked = {u"alpha"_s, u"beta/gamma"_s};
    PersonalSealedFile::save(blocked, u"expression-local"_s, u"local"_s);
    const QString expected = Crypto::sha256Hex("expression-local") + u".sealed"_s;
    EXPECT_EQ(PersonalSealedFile::fileName(u"expression-local"_s), expected);
    // The folder must hold this one file and nothing else, so a temporary file left by the save
    // would show here.
    EXPECT_EQ(QDir(PersonalStorage::folder(u"local"_s)).entryList(QDir::Files), QStringList{expected});
    // A QSet has no order of its own, so the expected text fixes one: elements ascending, with "/"
    // written as "\/".
    EXPECT_EQ(plaintext(u"expression-local"_s, u"local"_s), QByteArray(R"(["alpha","beta\/gamma"])"));
    EXPECT_EQ(PersonalSealedFile::load<QSet<QString>>(u"expression-local"_s, u"local"_s), blocked);
    // The name is hashed exactly as given.
    EXPECT_FALSE(PersonalSealedFile::load<QSet<QString>>(u"Expression-local"_s, u"local"_s));
}

TEST_F(PersonalSealedFileTest, LoadingANameNeverSavedCreatesNoKey) {
    // This tests whether there is a value, not what it is: load returns an optional, and a stored
    // false would count as true here.
    EXPECT_FALSE(PersonalSealedFile::load<bool>(u"samples-migrated"_s, u"local"_s));
    // Reading must have no side effect on the keychain; a key is needed only once something is
    // sealed.
    EXPECT_EQ(keychain.itemCount(), 0);
}

TEST_F(PersonalSealedFileTest, SwappedTruncatedOrTamperedFilesRefuseToOpen) {
    // The three files differ from each other in either name or owner, which gives the cases below
    // well-formed sealed bytes that belong somewhere else.
    PersonalSealedFile::save(QSet<QString>{u"a"_s}, u"auto-discovery-blocked"_s, u"alice"_s);
    PersonalSealedFile::save(true, u"samples-migrated"_s, u"alice"_s);
    PersonalSealedFile::save(QSet<QString>{u"b"_s}, u"auto-discovery-blocked"_s, u"bob"_s);
    const QString blocked = pathOf(u"auto-discovery-blocked"_s, u"alice"_s);
    const QByteArray original = readRaw(blocked);

    // The expected error depends on the length. 27 bytes cannot hold a nonce and a tag, so the
    // size itself is refused; a file that lacks only its last byte is long enough to be tried and
    // then fails authentication. The flipped byte is changed in a copy, because replace works in
    // place and the original is needed again at the end.
    const struct {
        const char* name;
        QByteArray bytes;
        CipherError::Kind error;
    } cases[] = {
        {"another owner's file", readRaw(pathOf(u"auto-discovery-blocked"_s, u"bob"_s)),
         CipherError::Kind::AuthenticationFailure},
        {"another name's file", readRaw(pathOf(u"samples-migrated"_s, u"alice"_s)),
         CipherError::Kind::AuthenticationFailure},
        {"a flipped byte", QByteArray(original).replace(13, 1, QByteArray(1, char(original[13] ^ 1))),
         CipherError::Kind::AuthenticationFailure},
        {"cut short of its tag", original.left(original.size() - 1),
         CipherError::Kind::AuthenticationFailure},
        {"shorter than nonce and tag", original.left(27), CipherError::Kind::IncorrectParameterSize},
        {"empty", QByteArray(), CipherError::Kind::IncorrectParameterSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the whole file, so no case depends on the one before it.
        writeRaw(blocked, c.bytes);
        EXPECT_EQ(cipherErrorOf([] {
                      PersonalSealedFile::load<QSet<QString>>(u"auto-discovery-blocked"_s, u"alice"_s);
                  }),
                  c.error);
    }
    // Loaded as another owner, alice's file does not open either.
    writeRaw(blocked, original);
    // QFile::copy does not overwrite, which is fine because carol has no such file yet.
    QFile::copy(blocked, pathOf(u"auto-discovery-blocked"_s, u"carol"_s));
    EXPECT_EQ(cipherErrorOf(
                  [] { PersonalSealedFile::load<QSet<QString>>(u"auto-discovery-blocked"_s, u"carol"_s); }),
              CipherError::Kind::AuthenticationFailure);
    // With the original bytes back in place the file opens again, so the refusals came from the
    // content and left nothing behind.
    EXPECT_EQ(PersonalSealedFile::load<QSet<QString>>(u"auto-discovery-blocked"_s, u"alice"_s),
              QSet<QString>{u"a"_s});
}

TEST_F(PersonalSealedFileTest, WithoutAnOwnerTheActiveOwnerIsMeant) {
    // No owner has been set yet, so this save belongs to "local".
    PersonalSealedFile::save(true, u"samples-migrated"_s);
    EXPECT_TRUE(QFile::exists(pathOf(u"samples-migrated"_s, u"local"_s)));
    PersonalStorage::setActiveOwner(u"carol"_s);
    // Once the owner is switched, the value saved before must be out of sight: carol has no file
    // of that name.
    EXPECT_FALSE(PersonalSealedFile::load<bool>(u"samples-migrated"_s));
    PersonalSealedFile::save(false, u"samples-migrated"_s);
    // The comparison is with an optional, so false must really have been stored; a missing file
    // would not be equal to it.
    EXPECT_EQ(PersonalSealedFile::load<bool>(u"samples-migrated"_s, u"carol"_s), false);
    EXPECT_EQ(PersonalSealedFile::load<bool>(u"samples-migrated"_s, u"local"_s), true);
}

TEST_F(PersonalSealedFileTest, TopLevelFormsRoundTrip) {
    PersonalSealedFile::save(true, u"samples-migrated"_s, u"local"_s);
    EXPECT_EQ(plaintext(u"samples-migrated"_s, u"local"_s), QByteArray("true"));

    // All 256 byte values, among them zero and bytes that are not valid UTF-8, which a JSON string
    // could not carry as they are.
    QByteArray everyByte;
    for (int i = 0; i < 256; ++i) {
        everyByte.append(char(i));
    }
    PersonalSealedFile::save(everyByte, u"englishTypingHabits.v1"_s, u"local"_s);
    // Bytes are stored as a base64 string. That alphabet includes "/", which the encoder writes as
    // "\/", so the expected text needs the same escape.
    EXPECT_EQ(plaintext(u"englishTypingHabits.v1"_s, u"local"_s),
              '"' + everyByte.toBase64().replace("/", "\\/") + '"');
    EXPECT_EQ(PersonalSealedFile::load<QByteArray>(u"englishTypingHabits.v1"_s, u"local"_s), everyByte);

    const Counts counts = {{u"hello"_s, 3}, {u"世界"_s, -1}};
    PersonalSealedFile::save(counts, u"learnedWords"_s, u"local"_s);
    EXPECT_EQ(PersonalSealedFile::load<Counts>(u"learnedWords"_s, u"local"_s), counts);

    PersonalSyncState state;
    state.revision = 4;
    state.markApplied(u"op"_s);
    PersonalSealedFile::save(state, u"repository"_s, u"local"_s);
    EXPECT_EQ(PersonalSealedFile::load<PersonalSyncState>(u"repository"_s, u"local"_s), state);

    const QList<PersonalLearningRow> rows = {{PersonalCategory::Words, u"e"_s, 1, false, {}, {{u"d"_s, 2}}}};
    PersonalSealedFile::save(rows, u"learning-projection"_s, u"local"_s);
    EXPECT_EQ(PersonalSealedFile::load<QList<PersonalLearningRow>>(u"learning-projection"_s, u"local"_s),
              rows);

    // A value of another form fails to decode as a whole.
    EXPECT_THROW(PersonalSealedFile::load<bool>(u"learnedWords"_s, u"local"_s), Json::DecodeError);
    EXPECT_THROW(PersonalSealedFile::load<PersonalSyncState>(u"learning-projection"_s, u"local"_s),
                 Json::DecodeError);
}

TEST_F(PersonalSealedFileTest, FailedSavesKeepThePreviousFile) {
    PersonalSealedFile::save(QSet<QString>{u"kept"_s}, u"auto-discovery-blocked"_s, u"local"_s);
    QSet<QString> large;
    // The hundred words take 991 bytes as a JSON array, far over the limit of 256 set below even
    // before sealing adds to them.
    for (int i = 0; i < 100; ++i) {
        large.insert(u"word-%1"_s.arg(i));
    }
    {
        // The limit lives only in this block, so the checks after it run with normal file sizes
        // again.
        FileSizeLimit limit(256);
        try {
            PersonalSealedFile::save(large, u"auto-discovery-blocked"_s, u"local"_s);
            ADD_FAILURE() << "the write should fail";
        } catch (const PosixError& error) {
            EXPECT_EQ(error.posixCode(), EFBIG);
        }
    }
    // The old value must still load, so a save may not touch the existing file before the new
    // content is completely written.
    EXPECT_EQ(PersonalSealedFile::load<QSet<QString>>(u"auto-discovery-blocked"_s, u"local"_s),
              QSet<QString>{u"kept"_s});
    EXPECT_EQ(QDir(PersonalStorage::folder(u"local"_s)).entryList(QDir::Files).size(), 1); // no leftovers

    // A folder where the file belongs: both directions fail with the file system's error, and it stays.
    const QString path = pathOf(u"settings-profile"_s, u"local"_s);
    ASSERT_TRUE(QDir().mkpath(path));
    // The error must not be turned into an empty result, because a caller would take that to mean
    // the name was never saved.
    EXPECT_THROW(PersonalSealedFile::load<bool>(u"settings-profile"_s, u"local"_s), PosixError);
    EXPECT_THROW(PersonalSealedFile::save(true, u"settings-profile"_s, u"local"_s), PosixError);
    EXPECT_TRUE(QFileInfo(path).isDir());
}

TEST_F(PersonalSealedFileTest, AnExtensionLeavesRepositoryAndLegacyFilesAlone) {
    // Both files are written while the process still counts as the host, so there is something for
    // the extension to leave alone.
    PersonalSealedFile::save(Counts{{u"w"_s, 1}}, u"learnedWords"_s, u"local"_s);
    PersonalSealedFile::save(QList<PersonalLearningRow>{}, u"learning-projection"_s, u"local"_s);
    const QByteArray projection = readRaw(pathOf(u"learning-projection"_s, u"local"_s));

    // The injected kind holds for the whole process until it is reset below; left in place, it
    // would carry over into later tests.
    PersonalStorage::injectProcessKind(PersonalStorage::ProcessKind::AppExtension);
    EXPECT_EQ(failureOf([] {
                  PersonalSealedFile::save(QList<PersonalLearningRow>{}, u"learning-projection"_s,
                                           u"local"_s);
              }),
              Failure::Kind::Storage);
    // Reading the repository is refused as well, with an error, although no such file has been
    // saved here.
    EXPECT_EQ(failureOf([] { PersonalSealedFile::load<PersonalSyncState>(u"repository"_s, u"local"_s); }),
              Failure::Kind::Storage);
    // Legacy names behave differently from the repository: the save raises no error, yet the check
    // further down finds no file.
    EXPECT_NO_THROW(PersonalSealedFile::save(true, u"legacy-typing-claim"_s, u"local"_s));
    // The counts saved above are still on disk, but to an extension they look as if they had never
    // been saved.
    EXPECT_FALSE(PersonalSealedFile::load<Counts>(u"learnedWords"_s, u"local"_s));
    // Other names stay open to an extension for both writing and reading.
    PersonalSealedFile::save(true, u"expression-local"_s, u"local"_s);
    EXPECT_EQ(PersonalSealedFile::load<bool>(u"expression-local"_s, u"local"_s), true);
    // Shows whether the callback ran. The refusal has to come before it, or a change would be
    // worked out that can never be saved.
    bool mutated = false;
    EXPECT_EQ(failureOf([&] {
                  PersonalSync::withRepository(u"local"_s, [&] {
                      mutated = true;
                      return PersonalSyncState{};
                  });
              }),
              Failure::Kind::Storage);
    PersonalStorage::injectProcessKind(std::nullopt);

    EXPECT_FALSE(mutated);
    // Compares the sealed bytes, so even a rewrite with the same rows would be noticed.
    EXPECT_EQ(readRaw(pathOf(u"learning-projection"_s, u"local"_s)), projection);
    EXPECT_FALSE(QFile::exists(pathOf(u"legacy-typing-claim"_s, u"local"_s)));
    EXPECT_EQ(PersonalSealedFile::load<Counts>(u"learnedWords"_s, u"local"_s)->value(u"w"_s), 1);
}

TEST_F(PersonalSealedFileTest, RepositoryChangesRunUnderTheLearningLock) {
    const QString lock = PersonalStorage::folder(u"local"_s) + u"/learning.lock"_s;
    const PersonalSyncState result = PersonalSync::withRepository(u"local"_s, [&] {
        // The lock is tried once without waiting. Waiting here would hang, since the holder is the
        // call that is running this callback.
        EXPECT_FALSE(FileLock::acquire(lock, FileLock::Mode::Exclusive, FileLock::Wait::TryOnce));
        PersonalSyncState state;
        state.revision = 9;
        return state;
    });
    EXPECT_EQ(result.revision, 9);
    // The lock is free again as soon as withRepository returns.
    EXPECT_TRUE(FileLock::acquire(lock, FileLock::Mode::Exclusive, FileLock::Wait::TryOnce));
}

// Saving what the file already holds, as this process saved it, leaves the file alone; once anyone else has
// written it, the same save writes again.
TEST_F(PersonalSealedFileTest, SavingTheSameValueAgainWritesOnlyAfterAnotherWriter) {
    const QString name = u"expression-local"_s;
    const QString owner = u"local"_s;
    const QString path = pathOf(name, owner);
    const QSet<QString> first = {u"alpha"_s};
    const QSet<QString> second = {u"alpha"_s, u"beta"_s};
    PersonalSealedFile::save(first, name, owner);
    // Keeps the sealed bytes for two uses: to show that the second save wrote nothing, and later
    // to stand in for another writer's older file.
    const QByteArray firstBytes = readRaw(path);
    PersonalSealedFile::save(first, name, owner);
    EXPECT_EQ(readRaw(path), firstBytes) << "sealed anew with another nonce";

    PersonalSealedFile::save(second, name, owner);
    const QByteArray secondBytes = readRaw(path);
    EXPECT_NE(secondBytes, firstBytes);
    EXPECT_EQ(plaintext(name, owner), QByteArray(R"(["alpha","beta"])"));

    // Another writer puts the older value back: the file no longer holds what this process saved.
    QFile::remove(path);
    // These bytes were sealed for this owner and name and still open without error. Only a check
    // against what this process wrote last can tell that the file is out of date.
    writeRaw(path, firstBytes);
    PersonalSealedFile::save(second, name, owner);
    EXPECT_EQ(plaintext(name, owner), QByteArray(R"(["alpha","beta"])"));
    // A file removed is written again.
    QFile::remove(path);
    // Remembering the last saved value is not enough to skip a write; the file has to be there
    // too.
    PersonalSealedFile::save(second, name, owner);
    EXPECT_EQ(plaintext(name, owner), QByteArray(R"(["alpha","beta"])"));
}

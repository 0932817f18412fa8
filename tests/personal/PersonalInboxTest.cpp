/*
 * Checks how operations are stored as one sealed file per id, read back in order, and sorted out
 * when a file is damaged or not an inbox file at all. write() and append() produce the files, and
 * the tests then rename, cut or replace them on disk before read() goes over the folder. Damage to
 * one file moves it aside and the read goes on, while a bad key or an unusable folder fails the
 * read as a whole. The outcome is judged by the folders' contents and the events in the
 * diagnostics log.
 */
#include "personal/PersonalInbox.h"
#include "PersonalTestSupport.h"
#include "base/AtomicFile.h"
#include "base/PosixError.h"
#include "base/SupportDiagnostics.h"
#include "personal/PersonalStorage.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using PersonalCrypto::Failure;
using PersonalTest::failureOf;

namespace {
const QString owner = u"alice@example.com"_s;

class PersonalInboxTest : public ::testing::Test {
protected:
    QString inbox() const { return PersonalStorage::folder(owner) + u"/inbox"_s; }
    QString damaged() const { return PersonalStorage::folder(owner) + u"/inbox-damaged"_s; }
    QString fileOf(const QString& id) const { return inbox() + u'/' + id + u".sealed"_s; }

    static PersonalLocalOperation op(const QString& id, qint64 clock, const QString& text = u"x"_s) {
        return PersonalTest::operation(id, clock, PersonalTest::defaultKey,
                                       {{u"text"_s, PersonalValue::string(text)}});
    }

    static QStringList ids(const QList<PersonalInbox::Entry>& entries) {
        QStringList out;
        for (const auto& entry : entries) {
            out.append(QString::number(entry.second.clock) + u' ' + entry.second.id);
        }
        return out;
    }

    static void writeRaw(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // A file that cannot be opened reads as empty, so a log that does not exist yet simply yields
    // no events.
    static QByteArray readRaw(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The "count" of every "personal_inbox_damaged" record logged so far.
    static QList<qint64> damagedCounts() {
        SupportDiagnostics::flush();
        QList<qint64> counts;
        for (const QByteArray& line : readRaw(SupportDiagnostics::logFileURL()).split('\n')) {
            const auto json = Json::parse(line);
            // Lines that do not parse are passed over, such as the empty piece that splitting an
            // empty log gives. A missing count shows up as -1.
            if (json && json->value("event", "") == "personal_inbox_damaged") {
                counts.append(json->value("count", qint64(-1)));
            }
        }
        return counts;
    }

    TempHome home;
    InMemoryKeychain keychain;
};
} // namespace

TEST_F(PersonalInboxTest, AppendWritesOneSealedFilePerId) {
    const auto first = op(u"6e7d1b1c-3f0a-4c55-9a43-1b2f3d4e5f60"_s, 7);
    PersonalInbox::append(first, owner);
    const QByteArray sealed = readRaw(fileOf(first.id));
    // The owner and the id are bound to the sealed bytes as "owner|id", so a file opens only for
    // that owner and under the name of its own id.
    const QByteArray plain =
        PersonalCrypto::open(sealed, PersonalCrypto::key(owner), (owner + u'|' + first.id).toUtf8());
    EXPECT_EQ(plain, first.encoded());
    EXPECT_EQ(PersonalLocalOperation::decode(plain), first);

    auto later = first;
    later.fields.insert(u"text"_s, PersonalValue::string(u"later"_s));
    // The id has not changed, so this replaces the file instead of adding one, and the read
    // returns the later content.
    PersonalInbox::append(later, owner);
    EXPECT_EQ(QDir(inbox()).entryList(QDir::Files), QStringList{first.id + u".sealed"_s});
    const auto read = PersonalInbox::read(owner);
    ASSERT_EQ(read.size(), 1);
    EXPECT_EQ(read[0].first, fileOf(first.id));
    EXPECT_EQ(read[0].second, later);
    EXPECT_EQ(PersonalInbox::count(owner), 1);
}

TEST_F(PersonalInboxTest, ReadsInOperationOrder) {
    PersonalInbox::write(owner, op(u"b"_s, 5));
    PersonalInbox::write(owner, op(u"z"_s, 3));
    PersonalInbox::write(owner, op(u"a"_s, 5));
    // Sorted by clock and then by id, not by time of writing: "z" at clock 3 comes first, and the
    // tie at 5 puts "a" before "b".
    EXPECT_EQ(ids(PersonalInbox::read(owner)), (QStringList{u"3 z"_s, u"5 a"_s, u"5 b"_s}));
}

TEST_F(PersonalInboxTest, EmptyInboxesReadEmptyWithoutTouchingTheKey) {
    EXPECT_TRUE(PersonalInbox::read(owner).isEmpty()); // no inbox folder
    ASSERT_TRUE(QDir().mkpath(inbox()));
    writeRaw(inbox() + u"/notes.txt"_s, "x");
    writeRaw(inbox() + u"/.sealed"_s, "x"); // a hidden name, not an extension
    writeRaw(inbox() + u"/x.sealed.tmp-123456"_s, "x");
    EXPECT_TRUE(PersonalInbox::read(owner).isEmpty());
    // A key is created on first use, so an empty keychain shows that the read found no inbox file
    // and did not ask for the key.
    EXPECT_EQ(keychain.itemCount(), 0);
}

TEST_F(PersonalInboxTest, DamagedFilesAreMovedAsideAndTheReadGoesOn) {
    PersonalInbox::write(owner, op(u"good-1"_s, 1));
    PersonalInbox::write(owner, op(u"good-2"_s, 2));
    PersonalInbox::write(owner, op(u"moved"_s, 3));
    PersonalInbox::write(owner, op(u"truncated"_s, 4));
    PersonalInbox::write(owner, op(u"tampered"_s, 5));
    PersonalInbox::write(u"mallory"_s, op(u"foreign"_s, 6));
    const QByteArray key = PersonalCrypto::key(owner);

    // A file moved to the name of another id, a file cut short, a flipped byte, another owner's file, and a
    // file that opens but is no operation.
    QFile::rename(fileOf(u"moved"_s), fileOf(u"renamed"_s));
    writeRaw(fileOf(u"truncated"_s), readRaw(fileOf(u"truncated"_s)).left(20));
    QByteArray tampered = readRaw(fileOf(u"tampered"_s));
    // Flips a single bit and keeps the length, so the size cannot give the damage away.
    tampered[15] = char(tampered[15] ^ 0x20);
    writeRaw(fileOf(u"tampered"_s), tampered);
    QFile::copy(PersonalStorage::folder(u"mallory"_s) + u"/inbox/foreign.sealed"_s, fileOf(u"foreign"_s));
    // Sealed with the right key and the right binding, this file and the next one open without
    // error and fail only when their content is decoded as an operation.
    writeRaw(fileOf(u"not-an-op"_s),
             PersonalCrypto::seal(R"({"id":"not-an-op"})", key, (owner + u"|not-an-op"_s).toUtf8()));
    writeRaw(fileOf(u"not-json"_s), PersonalCrypto::seal("{", key, (owner + u"|not-json"_s).toUtf8()));
    const QByteArray truncatedBytes = readRaw(fileOf(u"truncated"_s));

    EXPECT_EQ(ids(PersonalInbox::read(owner)), (QStringList{u"1 good-1"_s, u"2 good-2"_s}));
    const QStringList moved = {u"foreign.sealed"_s, u"not-an-op.sealed"_s, u"not-json.sealed"_s,
                               u"renamed.sealed"_s, u"tampered.sealed"_s,  u"truncated.sealed"_s};
    EXPECT_EQ(QDir(damaged()).entryList(QDir::Files, QDir::Name), moved);
    EXPECT_EQ(QDir(inbox()).entryList(QDir::Files, QDir::Name),
              (QStringList{u"good-1.sealed"_s, u"good-2.sealed"_s}));
    EXPECT_EQ(readRaw(damaged() + u"/truncated.sealed"_s), truncatedBytes); // kept as it was
    EXPECT_EQ(damagedCounts(), QList<qint64>{6});

    // A second damaged file of the same name does not replace the first one kept.
    writeRaw(fileOf(u"truncated"_s), "short");
    EXPECT_EQ(PersonalInbox::read(owner).size(), 2);
    EXPECT_EQ(readRaw(damaged() + u"/truncated.sealed"_s), truncatedBytes);
    EXPECT_EQ(readRaw(damaged() + u"/truncated.sealed.1"_s), QByteArray("short"));
    // Each read logs the files it moved itself: 6 and then 1, not a running total of 7.
    EXPECT_EQ(damagedCounts(), (QList<qint64>{6, 1}));
}

TEST_F(PersonalInboxTest, StrayEntriesAreSkippedLoggedOnceAndNeverFailARead) {
    PersonalInbox::write(owner, op(u"good"_s, 1));
    // A folder and a link named like inbox files, and names that are not UTF-8: none is ours. Each made
    // every read fail before.
    ASSERT_TRUE(QDir().mkpath(fileOf(u"folder"_s)));
    // The link leads to a valid inbox file, yet it is skipped; following it would bring the same
    // operation in twice.
    ASSERT_EQ(::symlink(QFile::encodeName(fileOf(u"good"_s)).constData(),
                        QFile::encodeName(fileOf(u"link"_s)).constData()),
              0);
    // Created through ::open with raw bytes, because a QString holds text and could not carry 0xff
    // or 0xfe unchanged into the file name.
    for (const char* name : {"/bad\xff.sealed", "/bad\xfe.txt"}) {
        const int fd =
            ::open(QByteArray(QFile::encodeName(inbox()) + name).constData(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const auto skipped = [] {
        SupportDiagnostics::flush();
        QStringList reasons;
        for (const QByteArray& line : readRaw(SupportDiagnostics::logFileURL()).split('\n')) {
            const auto json = Json::parse(line);
            if (json && json->value("event", "") == "personal_inbox_skipped") {
                reasons.append(QString::fromStdString(json->value("reason", "")));
            }
        }
        reasons.sort();
        return reasons;
    };

    // The second pass would double the log entries to eight if skipped names were not remembered
    // between reads.
    for (int read = 0; read < 2; ++read) {
        EXPECT_EQ(ids(PersonalInbox::read(owner)), QStringList{u"1 good"_s});
        const auto stamps = PersonalStorage::sealedFileStamps(inbox());
        ASSERT_EQ(stamps.size(), 1);
        EXPECT_EQ(stamps[0].name, u"good.sealed"_s);
    }
    // Once per entry and process, however often the folder is read: the folder and the link, then each name
    // that is not UTF-8 (the stamps list every name).
    EXPECT_EQ(skipped(), (QStringList{u"name is not UTF-8"_s, u"name is not UTF-8"_s, u"not a regular file"_s,
                                      u"not a regular file"_s}));
    // A stray entry is no damaged file, so it stays where it is and no folder for damaged files
    // appears.
    EXPECT_FALSE(QFileInfo::exists(damaged()));
    EXPECT_TRUE(QFileInfo(fileOf(u"folder"_s)).isDir());
}

TEST_F(PersonalInboxTest, OtherFailuresFailTheWholeReadAndMoveNothing) {
    PersonalInbox::write(owner, op(u"good"_s, 1));
    // A malformed personal key fails the read; every file stays.
    keychain.remove(u"app.velmora.personalization"_s, u"archive."_s + PersonalStorage::ownerHash(owner));
    // Puts three bytes where write() had stored a key. A bad key would make each file look
    // damaged, so it must stop the read before any is moved aside.
    keychain.add(u"app.velmora.personalization"_s, u"archive."_s + PersonalStorage::ownerHash(owner), "abc",
                 Keychain::Accessibility::AfterFirstUnlockThisDeviceOnly);
    EXPECT_EQ(failureOf([] { PersonalInbox::read(owner); }), Failure::Kind::Key);
    EXPECT_TRUE(QFile::exists(fileOf(u"good"_s)));
    EXPECT_FALSE(QFileInfo::exists(damaged()));

    // So does an inbox that is a file.
    QDir(inbox()).removeRecursively();
    writeRaw(inbox(), "not a folder");
    // The malformed key is still in the keychain, so a PosixError here and from write() below
    // shows that the folder is used before the key. count() reports 0 for the same path instead of
    // throwing.
    EXPECT_THROW(PersonalInbox::read(owner), PosixError);
    EXPECT_EQ(PersonalInbox::count(owner), 0);
    EXPECT_THROW(PersonalInbox::write(owner, op(u"new"_s, 2)), PosixError);
    EXPECT_EQ(readRaw(inbox()), QByteArray("not a folder"));
}

TEST_F(PersonalInboxTest, CountsSealedNamesFromTheEntriesAlone) {
    EXPECT_EQ(PersonalInbox::count(owner), 0);
    ASSERT_TRUE(QDir().mkpath(inbox() + u"/d.sealed"_s)); // the kind of entry is not checked
    writeRaw(inbox() + u"/a.sealed"_s, "");
    writeRaw(inbox() + u"/.sealed"_s, "");
    writeRaw(inbox() + u"/b.SEALED"_s, "");
    writeRaw(inbox() + u"/c.txt"_s, "");
    // The folder d.sealed and the file a.sealed count. The bare .sealed, the upper-case suffix and
    // the .txt file do not.
    EXPECT_EQ(PersonalInbox::count(owner), 2);
}

TEST_F(PersonalInboxTest, IdsThatAreNoFileNameAreRefused) {
    // An id becomes part of a path, so one that is empty, a dot name or holds a slash is refused.
    // "../escape" would otherwise end up as escape.sealed in the owner's folder, one level above
    // the inbox.
    for (const QString& id : {u""_s, u"."_s, u".."_s, u"../escape"_s, u"a/b"_s}) {
        EXPECT_EQ(failureOf([&] { PersonalInbox::write(owner, op(id, 1)); }), Failure::Kind::Storage)
            << id.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(PersonalStorage::folder(owner) + u"/escape.sealed"_s));
    EXPECT_EQ(PersonalInbox::count(owner), 0);
}

TEST_F(PersonalInboxTest, AnExtensionNeverWritesInboxFiles) {
    PersonalStorage::injectProcessKind(PersonalStorage::ProcessKind::AppExtension);
    // An exception must not leave the test here: the injected process kind outlives the fixture
    // and would reach later tests unless it is reset below.
    try {
        PersonalInbox::append(op(u"from-extension"_s, 1), owner);
    } catch (const std::exception&) {
        // Whatever the journal answers, the inbox stays untouched.
    }
    PersonalStorage::injectProcessKind(std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(inbox()));
    // The lock file shows that append() did take the route through the keyboard journal, and did
    // not merely fail early.
    EXPECT_TRUE(QFile::exists(PersonalStorage::folder(owner) + u"/keyboard-journal.lock"_s));
}

TEST_F(PersonalInboxTest, FileStampsComeFromTheAttributes) {
    PersonalInbox::write(owner, op(u"a"_s, 1));
    const QString path = fileOf(u"a"_s);
    const auto stamp = PersonalStorage::fileStamp(path, false);
    ASSERT_TRUE(stamp);
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(stamp->name, u"a.sealed"_s);
    EXPECT_EQ(stamp->device, quint64(st.st_dev));
    EXPECT_EQ(stamp->inode, quint64(st.st_ino));
    EXPECT_EQ(stamp->size, qint64(st.st_size));
    EXPECT_EQ(stamp->modifiedSeconds, st.st_mtim.tv_sec);
    EXPECT_EQ(stamp->modifiedNanos, st.st_mtim.tv_nsec);
    EXPECT_EQ(stamp->changedSeconds, st.st_ctim.tv_sec);
    EXPECT_EQ(stamp->changedNanos, st.st_ctim.tv_nsec);

    // Rewriting identical bytes gives another stamp.
    const QByteArray bytes = readRaw(path);
    // Name and size stay the same, so the stamps can differ only in the inode or the times. A
    // comparison by size alone would take the file for unchanged.
    AtomicFile::writeOrThrow(path, bytes);
    EXPECT_NE(PersonalStorage::fileStamp(path, false), stamp);
    EXPECT_EQ(PersonalStorage::sealedFileStamps(inbox()), QList{*PersonalStorage::fileStamp(path, false)});

    // The flag covers a missing file and nothing else: with true the answer is empty, with false
    // it is a Storage failure. A folder or a link fails even with true, as the next checks show.
    EXPECT_FALSE(PersonalStorage::fileStamp(inbox() + u"/missing.sealed"_s, true));
    EXPECT_EQ(failureOf([&] { PersonalStorage::fileStamp(inbox() + u"/missing.sealed"_s, false); }),
              Failure::Kind::Storage);
    EXPECT_EQ(failureOf([&] { PersonalStorage::fileStamp(inbox(), true); }), Failure::Kind::Storage);
    ASSERT_EQ(
        ::symlink(QFile::encodeName(path).constData(), QFile::encodeName(inbox() + u"/link"_s).constData()),
        0);
    EXPECT_EQ(failureOf([&] { PersonalStorage::fileStamp(inbox() + u"/link"_s, true); }),
              Failure::Kind::Storage);
}

TEST_F(PersonalInboxTest, SealedFileStampsOfAFolder) {
    const QString folder = home.file(u"stamps"_s);
    // A folder that does not exist gives an empty list, not a failure.
    EXPECT_TRUE(PersonalStorage::sealedFileStamps(folder).isEmpty()); // missing
    ASSERT_TRUE(QDir().mkpath(folder));
    writeRaw(folder + u"/notes.txt"_s, "x");
    writeRaw(folder + u"/.sealed"_s, "x");
    EXPECT_TRUE(PersonalStorage::sealedFileStamps(folder).isEmpty());

    writeRaw(folder + u"/one.sealed"_s, "1");
    writeRaw(folder + u"/two.sealed"_s, "22");
    QStringList names;
    for (const auto& stamp : PersonalStorage::sealedFileStamps(folder)) {
        names.append(stamp.name);
        // The sizes 1 and 2 tie each stamp to its own file, in whatever order the folder is
        // listed.
        EXPECT_EQ(stamp.size, stamp.name == u"one.sealed" ? 1 : 2);
    }
    names.sort();
    EXPECT_EQ(names, (QStringList{u"one.sealed"_s, u"two.sealed"_s}));

    // Entries that are not ours are left out: a folder or a link so named, a name that is not UTF-8.
    ASSERT_TRUE(QDir().mkpath(folder + u"/sub.sealed"_s));
    ASSERT_EQ(::symlink("one.sealed", QFile::encodeName(folder + u"/link.sealed"_s).constData()), 0);
    // The raw byte is appended after encodeName(), since it is not valid UTF-8 and has to reach
    // the system as it is.
    const int fd = ::open(QFile::encodeName(folder + u"/bad"_s).append("\xff.sealed").constData(),
                          O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(PersonalStorage::sealedFileStamps(folder).size(), 2);

    // A link to a folder is not followed.
    const QString linked = home.file(u"linked"_s);
    ASSERT_EQ(::symlink(QFile::encodeName(folder).constData(), QFile::encodeName(linked).constData()), 0);
    // This is a failure and not an empty list, so a linked folder cannot be mistaken for a missing
    // one.
    EXPECT_EQ(failureOf([&] { PersonalStorage::sealedFileStamps(linked); }), Failure::Kind::Storage);
}

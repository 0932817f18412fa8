/*
 * Checks that a sealed history item opens again under the key, owner, kind and id it was sealed
 * with, and is refused when one of them differs. Some tests hand a key straight to withKey; others
 * fetch it by owner from an in-memory keychain, either on the test's own thread or through
 * makeOffMain, because the thread decides whether the key is cached. That cache outlives a cipher,
 * so the fixture empties it around each test. Refusals are told apart by failure kind, or as
 * AuthenticationFailure when the envelope has the right form but does not match.
 */
#include "history/HistoryLocalCipher.h"

#include "HistoryTestSupport.h"

#include "base/Crypto.h"
#include "base/Json.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

namespace {

const QString service = HistoryLocalCipher::keychainService;

// The keychain account is the hex SHA-256 of the owner's UTF-8 text, not the owner itself, so a
// test that looks into the store has to derive the account name in the same way.
QString accountOf(const QString& label) {
    return Crypto::sha256Hex(label.toUtf8());
}

class HistoryLocalCipherTest : public ::testing::Test {
protected:
    // A key left in the cache by an earlier test would let a fetch succeed without touching this
    // test's keychain, which would hide a missing or failing store.
    void SetUp() override { HistoryLocalCipher::forgetCachedKeys(); }
    void TearDown() override { HistoryLocalCipher::forgetCachedKeys(); }

    // Off the main thread, as the history queue fetches keys.
    static HistoryLocalCipher makeOffMain(const QString& owner, bool create) {
        // The optional lets the cipher be built inside the thread and still be there after it has
        // ended.
        std::optional<HistoryLocalCipher> cipher;
        std::exception_ptr error;
        // Joined at once, so the locals captured by reference outlive the thread and can be read
        // below without a lock.
        std::thread([&] {
            try {
                cipher.emplace(owner, create);
            } catch (...) {
                // An exception that leaves a thread's function ends the process, so it is carried
                // over and thrown again on the calling thread, where the tests expect it.
                error = std::current_exception();
            }
        }).join();
        if (error) {
            std::rethrow_exception(error);
        }
        // Without an error the emplace has completed, so the optional holds a value here.
        return *cipher;
    }

    // The tests never pass this store to a cipher, yet the ciphers read and write it, so it has to
    // live as long as the test does.
    InMemoryKeychain keychain;
};

// Runs the call and gives back the kind of the Failure it throws. Exceptions of other types pass
// through and fail the test by themselves.
HistoryLocalCipher::Failure::Kind failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const HistoryLocalCipher::Failure& failure) {
        return failure.kind();
    }
    // Reached when nothing was thrown. The failure is recorded here, so the test fails even if the
    // kind returned below happens to be the expected one.
    ADD_FAILURE() << "no HistoryLocalCipher::Failure";
    return HistoryLocalCipher::Failure::Kind::unavailable;
}

TEST_F(HistoryLocalCipherTest, AnEmptyPlaintextMakesA33ByteEnvelope) {
    const HistoryLocalCipher cipher = makeOffMain(QStringLiteral("local"), true);
    const QByteArray envelope = cipher.seal({}, QStringLiteral("record"), QStringLiteral("id"));
    // An envelope adds a fixed 33 bytes to the text, 5 of them the magic. Three bytes of text
    // therefore give 36, as checked below.
    EXPECT_EQ(envelope.size(), 33);
    EXPECT_TRUE(envelope.startsWith("VLHL1"));
    EXPECT_TRUE(cipher.open(envelope, QStringLiteral("record"), QStringLiteral("id")).isEmpty());
    EXPECT_EQ(cipher.seal("abc", QStringLiteral("record"), QStringLiteral("id")).size(), 36);
}

TEST_F(HistoryLocalCipherTest, EveryBindingOfTheAssociatedDataFailsWhenChanged) {
    const QByteArray key = Crypto::randomBytes(32);
    const auto cipher = HistoryLocalCipher::withKey(QStringLiteral("a@example.com"), key);
    const QString id = QStringLiteral("6f1c1f0e-3a5b-4c7d-9e8f-0a1b2c3d4e5f");
    const QByteArray envelope = cipher.seal("the text", QStringLiteral("record"), id);
    ASSERT_EQ(cipher.open(envelope, QStringLiteral("record"), id), "the text");

    // Same key, other owner: the owner can make a difference here through the associated data
    // alone, so this case would open if the owner were not bound.
    const auto otherOwner = HistoryLocalCipher::withKey(QStringLiteral("b@example.com"), key);
    const auto otherKey =
        HistoryLocalCipher::withKey(QStringLiteral("a@example.com"), Crypto::randomBytes(32));
    QByteArray flipped = envelope;
    // The 8 byte text gives an envelope of 41 bytes. Index 20 lies past the magic, so the change
    // gets by the format check and has to be caught by authentication.
    flipped[20] = char(flipped[20] ^ 1);
    QByteArray flippedTag = envelope;
    flippedTag[flippedTag.size() - 1] = char(flippedTag.back() ^ 0x80);
    // The calls are wrapped in lambdas so that each one throws inside EXPECT_THROW and not while
    // the table is being built.
    const struct {
        const char* what;
        std::function<QByteArray()> open;
    } cases[] = {
        {"kind",
         [&] {
             return cipher.open(envelope, QStringLiteral("audio"), id);
         }},
        {"id",
         [&] {
             // The id holds lowercase hex letters, so upper case changes its bytes. Ids are bound
             // as written, not by their meaning as a UUID.
             return cipher.open(envelope, QStringLiteral("record"), id.toUpper());
         }},
        {"owner",
         [&] {
             return otherOwner.open(envelope, QStringLiteral("record"), id);
         }},
        {"key",
         [&] {
             return otherKey.open(envelope, QStringLiteral("record"), id);
         }},
        {"ciphertext",
         [&] {
             return cipher.open(flipped, QStringLiteral("record"), id);
         }},
        {"tag",
         [&] {
             return cipher.open(flippedTag, QStringLiteral("record"), id);
         }},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(c.open(), HistoryLocalCipher::AuthenticationFailure) << c.what;
    }
}

TEST_F(HistoryLocalCipherTest, BytesThatAreNoEnvelopeFailWithoutTheKey) {
    const auto cipher = HistoryLocalCipher::withKey(QStringLiteral("local"), Crypto::randomBytes(32));
    const QByteArray envelope = cipher.seal("payload", QStringLiteral("audio"), QStringLiteral("x"));
    // The form is checked before authentication: nothing at all, 32 bytes without the magic, the
    // magic with one byte too few (5 + 27 = 32), another magic at full length, and a real envelope
    // cut to 32 bytes.
    for (const QByteArray& bytes :
         QList<QByteArray>{QByteArray(), QByteArray(32, 'V'), QByteArray("VLHL1") + QByteArray(27, 0),
                           QByteArray("VLHL2") + envelope.mid(5), envelope.left(32)}) {
        EXPECT_EQ(failureOf([&] { cipher.open(bytes, QStringLiteral("audio"), QStringLiteral("x")); }),
                  HistoryLocalCipher::Failure::Kind::invalidEnvelope);
    }
    // Truncated past the minimum: the tag no longer matches.
    EXPECT_THROW(cipher.open(envelope.chopped(1), QStringLiteral("audio"), QStringLiteral("x")),
                 HistoryLocalCipher::AuthenticationFailure);
}

TEST_F(HistoryLocalCipherTest, AssociatedDataIsTheCompactArrayWithEscapedSlashes) {
    const auto cipher = HistoryLocalCipher::withKey(QStringLiteral("a/b\"c"), Crypto::randomBytes(32));
    // These bytes are part of what a seal covers. If the writer stopped escaping the slash, or
    // added a space, envelopes sealed earlier would no longer open.
    EXPECT_EQ(cipher.associatedData(QStringLiteral("record"), QStringLiteral("1/2")),
              QByteArray(R"(["velmora.history.local.v1","a\/b\"c","record","1\/2"])"));
    const auto chinese = HistoryLocalCipher::withKey(QStringLiteral("用户"), Crypto::randomBytes(32));
    EXPECT_EQ(chinese.associatedData(QStringLiteral("audio"), QStringLiteral("x")),
              QStringLiteral(R"(["velmora.history.local.v1","用户","audio","x"])").toUtf8());
}

TEST_F(HistoryLocalCipherTest, KeysAreCreatedOnlyWhenAllowedAndOnlyWhenPositivelyMissing) {
    const QString owner = QStringLiteral("someone@example.com");
    // With create false a missing key is reported, and the look-up must leave no item behind.
    EXPECT_EQ(failureOf([&] { makeOffMain(owner, false); }), HistoryLocalCipher::Failure::Kind::missingKey);
    EXPECT_FALSE(keychain.contains(service, accountOf(owner)));

    const HistoryLocalCipher created = makeOffMain(owner, true);
    ASSERT_TRUE(keychain.contains(service, accountOf(owner)));
    EXPECT_EQ(keychain.accessibility(service, accountOf(owner)),
              Keychain::Accessibility::AfterFirstUnlockThisDeviceOnly);
    const QByteArray sealed = created.seal("x", QStringLiteral("record"), QStringLiteral("1"));
    // A second cipher, built with create false, opens what the first one sealed, so the key was
    // stored and read back instead of being made anew.
    EXPECT_EQ(makeOffMain(owner, false).open(sealed, QStringLiteral("record"), QStringLiteral("1")), "x");

    // A locked or absent store never leads to a new key.
    const QString fresh = QStringLiteral("fresh@example.com");
    // A store that cannot answer has not said that the key is missing. A key created then could
    // displace the real one and leave its records unreadable.
    for (Keychain::Status status : {Keychain::Status::Unavailable, Keychain::Status::Failure}) {
        keychain.failWith(status);
        EXPECT_EQ(failureOf([&] { makeOffMain(fresh, true); }),
                  HistoryLocalCipher::Failure::Kind::unavailable);
        // The failure is lifted before looking, so the next line sees what the store holds.
        keychain.failWith(std::nullopt);
        EXPECT_FALSE(keychain.contains(service, accountOf(fresh)));
    }
}

TEST_F(HistoryLocalCipherTest, ADamagedKeyItemIsReportedAndNotReplaced) {
    // The sizes on either side of the 32 byte key. Each gets its own owner, and with it its own
    // account in the keychain.
    for (int size : {31, 33}) {
        const QString owner = QStringLiteral("owner%1").arg(size);
        keychain.add(service, accountOf(owner), QByteArray(size, 'k'),
                     Keychain::Accessibility::AfterFirstUnlock);
        // Creation is allowed here and still must not happen: the item exists, and overwriting it
        // would destroy whatever could be recovered from it.
        EXPECT_EQ(failureOf([&] { makeOffMain(owner, true); }),
                  HistoryLocalCipher::Failure::Kind::damagedKey);
        EXPECT_EQ(keychain.read(service, accountOf(owner)).data, QByteArray(size, 'k'));
    }
}

TEST_F(HistoryLocalCipherTest, MainThreadFetchesFillTheCache) {
    const QString owner = QStringLiteral("main@example.com");
    // Built directly on the test's thread, not through makeOffMain, since that is what puts the
    // key into the cache.
    const HistoryLocalCipher first(owner, true);
    // The store goes away; the main thread still has the key.
    keychain.failWith(Keychain::Status::Unavailable);
    const HistoryLocalCipher second(owner, false);
    // That the second cipher could be built shows the cache was used; that it opens the first
    // one's envelope shows it got the same key.
    EXPECT_EQ(second.open(first.seal("x", QStringLiteral("k"), QStringLiteral("i")), QStringLiteral("k"),
                          QStringLiteral("i")),
              "x");
    // Off the main thread nothing new is cached.
    EXPECT_THROW(makeOffMain(QStringLiteral("other@example.com"), true), HistoryLocalCipher::Failure);
    keychain.failWith(std::nullopt);
}

TEST_F(HistoryLocalCipherTest, ProtectItemSetsOwnerOnlyModesAndIgnoresMissingItems) {
    TempHome home;
    const QString folder = home.file(QStringLiteral("f"));
    const QString file = home.file(QStringLiteral("f/x"));
    QDir().mkpath(folder);
    QFile(file).open(QIODevice::WriteOnly);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    ::chmod(QFile::encodeName(file).constData(), 0644);
    // The flag tells whether the item is expected to be a folder: false gives mode 0600, true
    // gives 0700, as a folder needs the execute bit to be entered.
    HistoryLocalCipher::protectItem(file, false);
    HistoryLocalCipher::protectItem(folder, true);
    struct stat info {};
    ::stat(QFile::encodeName(file).constData(), &info);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ::stat(QFile::encodeName(folder).constData(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_NO_THROW(HistoryLocalCipher::protectItem(home.file(QStringLiteral("missing")), false));

    // An item of the other type is left as it is: a folder given a file's mode could not be entered.
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    ::chmod(QFile::encodeName(file).constData(), 0644);
    // Both flags are swapped on purpose, and the modes set just above must survive.
    HistoryLocalCipher::protectItem(folder, false);
    HistoryLocalCipher::protectItem(file, true);
    ::stat(QFile::encodeName(folder).constData(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    ::stat(QFile::encodeName(file).constData(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

} // namespace

TEST_F(HistoryLocalCipherTest, AssociatedDataIsWhatTheJsonWriterMakesOfAnyText) {
    // A fixed seed gives the same texts on each run, so the index printed on a failure is enough
    // to find the case again.
    std::mt19937 random(11);
    for (int i = 0; i < 3000; ++i) {
        const QString owner = oddText(random);
        const QString kind = i % 2 ? QStringLiteral("record") : oddText(random);
        // The two remainders mix the cases: i = 1 pairs a plain kind with a UUID, i = 3 a plain
        // kind with odd text, and i = 6 odd text with odd text.
        const QString id = i % 3 ? QUuid::createUuid().toString(QUuid::WithoutBraces) : oddText(random);
        const auto cipher = HistoryLocalCipher::withKey(owner, QByteArray(32, '\x01'));
        Json::Value array = Json::Value::array();
        for (const QString& text : {QStringLiteral("velmora.history.local.v1"), owner, kind, id}) {
            array.push_back(Json::fromString(text));
        }
        ASSERT_EQ(cipher.associatedData(kind, id), Json::encodeOrThrow(array)) << i;
    }
}

TEST_F(HistoryLocalCipherTest, AnOpenerOpensAndRefusesExactlyWhatOpenDoes) {
    const auto cipher = HistoryLocalCipher::withKey(QStringLiteral("local"), Crypto::randomBytes(32));
    const auto other = HistoryLocalCipher::withKey(QStringLiteral("local"), Crypto::randomBytes(32));
    // The opener keeps the associated data of one kind; kinds change from box to box here.
    const QStringList kinds = {QStringLiteral("record"), QStringLiteral("audio"),
                               QStringLiteral("re/\"c\u00f6rd"), QString()};
    struct Case {
        QByteArray envelope;
        QString kind;
        QString id;
    };
    std::vector<Case> cases;
    int round = 0;
    // The sizes cover the empty text, both sides of a 16 byte boundary and a large body.
    for (const qsizetype size : {0, 1, 15, 16, 17, 1000, 100'000}) {
        const QString& kind = kinds[round++ % kinds.size()];
        // round has already moved on, so this is the next kind in the list. At round 3 the kind is
        // the empty one and the other wraps round to "record"; the two always differ.
        const QString& otherKind = kinds[round % kinds.size()];
        const QString id = QStringLiteral("id-%1/\u00e9").arg(size);
        const QByteArray envelope = cipher.seal(QByteArray(size, 'p'), kind, id);
        QByteArray flippedBody = envelope;
        // This is the first byte after the nonce. With size 0 there is no body, and the byte
        // changed belongs to what follows it.
        flippedBody[HistoryLocalCipher::magic.size() + Crypto::nonceLength] ^= 1;
        QByteArray flippedTag = envelope;
        flippedTag[flippedTag.size() - 1] ^= 0x40;
        QByteArray flippedNonce = envelope;
        flippedNonce[HistoryLocalCipher::magic.size()] ^= 2;
        // Good and bad boxes alternate, so a failure must leave the opener fit for the next box.
        cases.push_back({envelope, kind, id});
        cases.push_back({flippedBody, kind, id});
        cases.push_back({envelope, kind, id});
        cases.push_back({flippedTag, kind, id});
        cases.push_back({flippedNonce, kind, id});
        cases.push_back({envelope, kind, id + u'x'});
        cases.push_back({envelope, otherKind, id});
        cases.push_back({other.seal(QByteArray(size, 'p'), kind, id), kind, id});
        // For size 0 this leaves 32 bytes, which fails as no envelope; for the larger sizes it
        // fails authentication.
        cases.push_back({envelope.chopped(1), kind, id});
        cases.push_back({envelope, kind, id});
    }
    const QString kind = QStringLiteral("record");
    cases.push_back({QByteArray(), kind, QStringLiteral("x")});
    cases.push_back({QByteArray("VLHL1") + QByteArray(27, 0), kind, QStringLiteral("x")});
    cases.push_back({QByteArray("VLHL2") + cipher.seal("p", kind, QStringLiteral("x")).mid(5), kind,
                     QStringLiteral("x")});
    cases.push_back({cipher.seal("last", kind, QStringLiteral("x")), kind, QStringLiteral("x")});

    // Turns a result into bytes that can be compared. The prefix keeps an opened empty text apart
    // from a failure, and the kind is included so that two different failures do not count as
    // equal.
    const auto outcome = [&](const std::function<QByteArray()>& open) -> QByteArray {
        try {
            return "opened:" + open();
        } catch (const HistoryLocalCipher::AuthenticationFailure&) {
            return "authentication";
        } catch (const HistoryLocalCipher::Failure& failure) {
            return "failure " + QByteArray::number(int(failure.kind()));
        }
    };
    // One opener serves the whole list, because what it keeps from one box to the next is what is
    // being tested.
    HistoryLocalCipher::Opener opener(cipher);
    int opened = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const QByteArray expected = outcome([&] { return cipher.open(c.envelope, c.kind, c.id); });
        EXPECT_EQ(outcome([&] { return opener.open(c.envelope, c.kind, c.id); }), expected) << i;
        opened += expected.startsWith("opened:") ? 1 : 0;
    }
    // Guards against both sides refusing everything and so agreeing. Each of the 7 sizes has three
    // untouched boxes, and the last extra case is good too: 22 in all.
    EXPECT_EQ(opened, 7 * 3 + 1);
}

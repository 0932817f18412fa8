/*
 * Checks how personal data is named, keyed and sealed: identifier hashes, verified keychain
 * writes, one encryption key per owner, AES-GCM boxes and the device id. A keychain object
 * registers itself as the current one, and the code under test reaches it from there, so each test
 * declares its keychain before the first call. Tests then plant or inspect items directly in that
 * keychain to see what was really stored. The recurring rule is that an unreadable keychain must
 * never be taken for an empty one.
 */
#include "personal/PersonalCrypto.h"
#include "PersonalTestSupport.h"
#include "base/Crypto.h"
#include "base/Paths.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalModel.h"
#include "personal/PersonalStorage.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <functional>
#include <sys/stat.h>
#include <utility>

using namespace Qt::Literals::StringLiterals;
using PersonalCrypto::CipherError;
using PersonalCrypto::Failure;
using PersonalTest::cipherErrorOf;
using PersonalTest::failureOf;

namespace {
// Used to reach items behind PersonalKeychain's back, so it must equal the service name which that
// code writes under.
const QString service = u"app.velmora.personalization"_s;

// A keychain whose answers a test can bend: reads pass through `onRead` first, so a test can play another
// process that writes in between, or a store that accepts a write and reads back something else.
// `lockedUntilWrite` plays a locked keyring: reads answer Unavailable, and the first write raises the unlock
// prompt, which the user answers; an add then replaces the item it could not see.
class ScriptedKeychain final : public Keychain {
public:
    // The store member is constructed before this body runs, so this registration comes last and
    // calls reach the scripted object, not the store inside it.
    ScriptedKeychain() { Keychain::setCurrent(this); }
    ~ScriptedKeychain() override { Keychain::setCurrent(nullptr); }

    // The count goes up first, so onRead sees 1 for the first read. Locked reads count too but
    // return before the hook. A hook that returns nothing lets the read go on to the store.
    ReadResult read(const QString& s, const QString& a) override {
        ++reads;
        if (lockedUntilWrite) {
            return {Status::Unavailable, {}};
        }
        if (onRead) {
            if (auto answer = onRead(reads)) {
                return *answer;
            }
        }
        return store.read(s, a);
    }
    // Unlocks and then updates the real item, as any write does here.
    Status update(const QString& s, const QString& a, const QByteArray& d) override {
        lockedUntilWrite = false;
        return store.update(s, a, d);
    }
    Status add(const QString& s, const QString& a, const QByteArray& d, Accessibility x) override {
        // The exchange clears the lock and tells whether it was set. Removing the hidden item
        // first lets the add take its place, which makes a wrongly attempted add visible as a
        // changed key.
        if (std::exchange(lockedUntilWrite, false)) {
            store.remove(s, a);
        }
        // Runs just before the store's own add, so an item planted by the hook is already there
        // when that add is tried.
        if (onAdd) {
            onAdd();
        }
        return store.add(s, a, d, x);
    }
    Status remove(const QString& s, const QString& a) override {
        lockedUntilWrite = false;
        return store.remove(s, a);
    }

    // Public so that tests can plant and count items without passing through the hooks.
    InMemoryKeychain store;
    int reads = 0;
    bool lockedUntilWrite = false;
    std::function<std::optional<ReadResult>(int)> onRead;
    std::function<void()> onAdd;
};

// Takes UTF-8 bytes up to the first NUL, so expected texts can spell out exact bytes with escapes.
QString sha256Hex(const char* text) {
    return Crypto::sha256Hex(QByteArray(text));
}

// Gives -1 when the path cannot be examined, which equals no real mode. The mask keeps the set-id
// and sticky bits, so a comparison with 0600 rules those out too.
int modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// One item per owner, named by the hash, so the owner's name does not show in the item name.
QString keyItem(const QString& owner) {
    return u"archive."_s + PersonalStorage::ownerHash(owner);
}
} // namespace

TEST(PersonalStorage, HexAndOwnerHash) {
    EXPECT_EQ(PersonalStorage::hex(QByteArray::fromHex("00abff")), u"00abff"_s);
    EXPECT_EQ(PersonalStorage::hex({}), QString());
    // This is the well-known SHA-256 of "abc": the owner is hashed as given, with no prefix, and
    // the next checks show that neither case nor a trailing space is folded.
    EXPECT_EQ(PersonalStorage::ownerHash(u"abc"_s),
              u"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"_s);
    EXPECT_NE(PersonalStorage::ownerHash(u"Alice"_s), PersonalStorage::ownerHash(u"alice"_s));
    EXPECT_NE(PersonalStorage::ownerHash(u"alice "_s), PersonalStorage::ownerHash(u"alice"_s));
}

TEST(PersonalStorage, EntityIdFoldsCaseAndCompositionButNothingElse) {
    using PersonalStorage::entityID;
    const auto words = PersonalCategory::Words;
    const struct {
        QString a;
        QString b;
        bool same;
    } cases[] = {
        {u"Café"_s, u"cafe\u0301"_s, true}, // case and composition
        {u"\u00c5ngstr\u00f6m"_s, u"A\u030angstro\u0308m"_s, true},
        {u"STRASSE"_s, u"strasse"_s, true},
        {u"word"_s, u" word"_s, false}, // never trimmed
        {u"word"_s, u"word "_s, false},
        {u"straße"_s, u"strasse"_s, false}, // lower-casing is not case folding
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.toStdString() + " / " + c.b.toStdString());
        EXPECT_EQ(entityID(words, c.a) == entityID(words, c.b), c.same);
    }
    // The category is part of the hashed text, so equal keys in different categories do not
    // collide.
    EXPECT_NE(entityID(PersonalCategory::Words, u"x"_s), entityID(PersonalCategory::Settings, u"x"_s));
    // The exact text hashed: raw category, "|", normalised key.
    EXPECT_EQ(entityID(PersonalCategory::LearningHistory, u"ABC"_s), sha256Hex("learningHistory|abc"));
    // U+0130 lower-cases to "i" followed by the combining dot U+0307, whose UTF-8 bytes are cc 87.
    // Turkish rules would give a plain "i" and so another id.
    EXPECT_EQ(entityID(words, u"\u0130"_s), sha256Hex("words|i\xcc\x87")); // no Turkish tailoring
}

TEST(PersonalStorage, FlagIsOnTakesTheFirstPresentValue) {
    // Only "1" means on. A present but empty first value still hides the second, so it gives off
    // even when the second is "1".
    const struct {
        std::optional<QString> first;
        std::optional<QString> second;
        bool on;
    } cases[] = {
        {std::nullopt, u"1"_s, true}, {u"0"_s, u"1"_s, false}, {std::nullopt, std::nullopt, false},
        {u"1"_s, u"0"_s, true},       {u""_s, u"1"_s, false},  {u"true"_s, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PersonalStorage::flagIsOn(c.first, c.second), c.on);
    }
}

TEST(PersonalKeychain, VerifiedWritesReadBack) {
    InMemoryKeychain keychain;
    // Setting nothing means delete, and deleting an item that does not exist is no error.
    EXPECT_NO_THROW(PersonalKeychain::set(u"missing"_s, std::nullopt));
    EXPECT_FALSE(PersonalKeychain::string(u"missing"_s));

    PersonalKeychain::set(u"active-owner"_s, u"alice@example.com"_s);
    EXPECT_EQ(PersonalKeychain::string(u"active-owner"_s), u"alice@example.com"_s);
    EXPECT_EQ(keychain.accessibility(service, u"active-owner"_s),
              Keychain::Accessibility::AfterFirstUnlockThisDeviceOnly);
    PersonalKeychain::set(u"active-owner"_s, u"bob"_s);
    EXPECT_EQ(PersonalKeychain::string(u"active-owner"_s), u"bob"_s);
    PersonalKeychain::set(u"active-owner"_s, std::nullopt);
    EXPECT_FALSE(keychain.contains(service, u"active-owner"_s));

    // An update keeps the attributes an item already had.
    keychain.add(service, u"old"_s, "x", Keychain::Accessibility::AfterFirstUnlock);
    // The item was planted with a weaker accessibility than new items get, so the check below can
    // tell an update from a delete followed by an add.
    PersonalKeychain::set(u"old"_s, u"y"_s);
    EXPECT_EQ(keychain.accessibility(service, u"old"_s), Keychain::Accessibility::AfterFirstUnlock);

    // The bytes ff fe are not valid UTF-8, so the item exists but yields no string.
    keychain.add(service, u"binary"_s, QByteArray("\xff\xfe", 2), Keychain::Accessibility::AfterFirstUnlock);
    EXPECT_FALSE(PersonalKeychain::string(u"binary"_s));

    // With the keychain out of reach only a write of a value throws. A read gives no value and a
    // delete passes silently, so callers cannot take either as proof that an item is absent.
    keychain.failWith(Keychain::Status::Unavailable);
    EXPECT_EQ(failureOf([] { PersonalKeychain::set(u"x"_s, u"1"_s); }), Failure::Kind::Storage);
    EXPECT_FALSE(PersonalKeychain::string(u"old"_s));
    EXPECT_NO_THROW(PersonalKeychain::set(u"old"_s, std::nullopt));
}

TEST(PersonalKeychain, WriteThatReadsBackDifferentlyIsAStorageFailure) {
    ScriptedKeychain keychain;
    // The store accepts the write, but reading back gives other data. Only a comparison after
    // writing can notice this; the second script covers an item that vanished.
    keychain.onRead = [](int) {
        return Keychain::ReadResult{Keychain::Status::Success, "something else"};
    };
    EXPECT_EQ(failureOf([] { PersonalKeychain::set(u"device-id"_s, u"abc"_s); }), Failure::Kind::Storage);
    keychain.onRead = [](int) {
        return Keychain::ReadResult{Keychain::Status::NotFound, {}};
    };
    EXPECT_EQ(failureOf([] { PersonalKeychain::set(u"device-id"_s, u"abc"_s); }), Failure::Kind::Storage);
}

TEST(PersonalCrypto, OwnerKeyIsCreatedOnceAndKeptAsHex) {
    InMemoryKeychain keychain;
    const QByteArray key = PersonalCrypto::key(u"local"_s);
    // 32 bytes is the AES-256 key size, kept in the keychain as 64 hex digits.
    ASSERT_EQ(key.size(), 32);
    EXPECT_EQ(PersonalCrypto::key(u"local"_s), key);
    const QString item = keyItem(u"local"_s);
    EXPECT_TRUE(QRegularExpression(u"^archive\\.[0-9a-f]{64}$"_s).match(item).hasMatch());
    EXPECT_EQ(PersonalKeychain::string(item), PersonalStorage::hex(key));
    EXPECT_EQ(keychain.accessibility(service, item), Keychain::Accessibility::AfterFirstUnlockThisDeviceOnly);

    const QByteArray other = PersonalCrypto::key(u"alice@example.com"_s);
    EXPECT_NE(other, key);
    EXPECT_TRUE(keychain.contains(service, keyItem(u"alice@example.com"_s)));
    // One item per owner: the repeated call for "local" added none.
    EXPECT_EQ(keychain.itemCount(), 2);
}

TEST(PersonalCrypto, MalformedStoredKeyFailsAndIsNeverReplaced) {
    InMemoryKeychain keychain;
    const QString valid = QString(64, u'a');
    // Besides wrong lengths, these are texts that a loose parser could let through: "+f" reads as
    // a signed number, and "é" is one character but two bytes, so that text has 64 characters and
    // 65 bytes.
    for (const QString& stored : QStringList{valid.left(63), valid + u"a"_s, valid.left(62) + u"zz"_s,
                                             valid.left(62) + u"+f"_s, valid.left(62) + u"é0"_s, QString()}) {
        SCOPED_TRACE(stored.toStdString());
        keychain.remove(service, keyItem(u"local"_s));
        keychain.add(service, keyItem(u"local"_s), stored.toUtf8(),
                     Keychain::Accessibility::AfterFirstUnlock);
        EXPECT_EQ(failureOf([] { PersonalCrypto::key(u"local"_s); }), Failure::Kind::Key);
        // The bad value must still be there. Writing a new key over it would make files sealed
        // under the old one unreadable for good.
        EXPECT_EQ(PersonalKeychain::string(keyItem(u"local"_s)), stored);
    }
    keychain.remove(service, keyItem(u"local"_s));
    keychain.add(service, keyItem(u"local"_s), QString(64, u'F').toUtf8(),
                 Keychain::Accessibility::AfterFirstUnlock);
    EXPECT_EQ(PersonalCrypto::key(u"local"_s), QByteArray(32, '\xff')); // upper-case digits decode too
}

TEST(PersonalCrypto, DecodeHexKey) {
    const QString hex = u"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"_s;
    QByteArray expected;
    for (int i = 0; i < 32; ++i) {
        expected.append(char(i));
    }
    EXPECT_EQ(PersonalCrypto::decodeHexKey(hex), expected);
    EXPECT_EQ(PersonalCrypto::decodeHexKey(hex.toUpper()), expected);
    // One digit short, one too many, then two texts of the right length: a "g" in the middle (10 +
    // 2 + 52 = 64) and a space that a number parser might skip.
    for (const QString& bad : QStringList{hex.left(63), hex + u"0"_s, hex.left(10) + u"g0"_s + hex.mid(12),
                                          hex.left(62) + u" 1"_s}) {
        EXPECT_EQ(failureOf([&] { PersonalCrypto::decodeHexKey(bad); }), Failure::Kind::Key)
            << bad.toStdString();
    }
}

// The new key cannot be stored, so the call fails instead of returning a key that would be lost
// after use.
TEST(PersonalCrypto, LockedKeychainCannotKeepANewKey) {
    InMemoryKeychain keychain;
    keychain.failWith(Keychain::Status::Unavailable);
    EXPECT_EQ(failureOf([] { PersonalCrypto::key(u"local"_s); }), Failure::Kind::Storage);
}

// Taking a locked keychain's silence for a missing key would replace the real key once the user unlocks it,
// and every sealed file would be lost.
TEST(PersonalCrypto, LockedKeychainNeverGetsASecondKey) {
    ScriptedKeychain keychain;
    const QByteArray original = PersonalCrypto::key(u"local"_s);
    keychain.lockedUntilWrite = true;
    // The call must stop at the unreadable item. An add at this point would make the scripted
    // keychain drop the original, and the comparison below would fail.
    EXPECT_EQ(failureOf([] { PersonalCrypto::key(u"local"_s); }), Failure::Kind::Storage);
    keychain.lockedUntilWrite = false;
    EXPECT_EQ(PersonalCrypto::key(u"local"_s), original);
    EXPECT_EQ(keychain.store.itemCount(), 1);
}

TEST(PersonalCrypto, LosingTheCreationRaceReturnsTheWinnersKey) {
    ScriptedKeychain keychain;
    const QByteArray winner(32, '\x42');
    // Another process adds its key between our read and our add.
    keychain.onAdd = [&] {
        keychain.store.add(service, keyItem(u"local"_s), PersonalStorage::hex(winner).toUtf8(),
                           Keychain::Accessibility::AfterFirstUnlockThisDeviceOnly);
    };
    // The first read finds nothing, the hook plants the winner's item, and the caller must then
    // return that stored key, not the one it generated itself.
    EXPECT_EQ(PersonalCrypto::key(u"local"_s), winner);

    // The winner's item exists but cannot be read back: a storage failure, nothing replaced.
    keychain.onAdd = {};
    keychain.onRead = [](int) {
        return Keychain::ReadResult{Keychain::Status::Unavailable, {}};
    };
    EXPECT_EQ(failureOf([] { PersonalCrypto::key(u"local"_s); }), Failure::Kind::Storage);
    keychain.onRead = {};
    EXPECT_EQ(PersonalCrypto::key(u"local"_s), winner);
}

TEST(PersonalCrypto, OpensAKnownAesGcmVector) {
    // AES-256 GCM test case 16 of the published GCM test vectors, with associated data.
    const QByteArray key =
        QByteArray::fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const QByteArray plain =
        QByteArray::fromHex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    const QByteArray aad = QByteArray::fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    // The layout is nonce, ciphertext, tag: 12 + 60 + 16 = 88 bytes.
    const QByteArray combined =
        QByteArray::fromHex("cafebabefacedbaddecaf888"
                            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                            "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
                            "76fc6ece0f4e1768cddf8853bb2d551b");
    EXPECT_EQ(PersonalCrypto::open(combined, key, aad), plain);
    const auto box = PersonalCrypto::sealedBox(combined);
    EXPECT_EQ(box.nonce.toHex(), QByteArray("cafebabefacedbaddecaf888"));
    EXPECT_EQ(box.tag.toHex(), QByteArray("76fc6ece0f4e1768cddf8853bb2d551b"));
    EXPECT_EQ(box.ciphertext.size(), plain.size());
    EXPECT_EQ(box.combined(), combined);

    // Dropping the last of the 20 bytes of associated data is enough to fail, although key and box
    // are right.
    EXPECT_EQ(cipherErrorOf([&] { PersonalCrypto::open(combined, key, aad.left(19)); }),
              CipherError::Kind::AuthenticationFailure);
    QByteArray tampered = combined;
    // Offset 20 lies in the ciphertext, which starts at 12, so this flips one bit of its ninth
    // byte and leaves nonce and tag intact.
    tampered[20] = char(tampered[20] ^ 0x01);
    EXPECT_EQ(cipherErrorOf([&] { PersonalCrypto::open(tampered, key, aad); }),
              CipherError::Kind::AuthenticationFailure);
}

TEST(PersonalCrypto, SealAndOpenFailures) {
    const QByteArray key(32, '\x07');
    EXPECT_EQ(failureOf([&] { PersonalCrypto::seal("x", key.left(31), "ad"); }), Failure::Kind::Key);
    const QByteArray first = PersonalCrypto::seal("hello", key, "owner|name");
    const QByteArray second = PersonalCrypto::seal("hello", key, "owner|name");
    // Sealing adds 28 bytes whatever the text: a 12-byte nonce and a 16-byte tag.
    EXPECT_EQ(first.size(), 5 + 28);
    EXPECT_NE(first, second); // a fresh nonce each time
    EXPECT_EQ(PersonalCrypto::open(first, key, "owner|name"), QByteArray("hello"));
    EXPECT_EQ(cipherErrorOf([&] { PersonalCrypto::open(first, key, "owner|other"); }),
              CipherError::Kind::AuthenticationFailure);
    // A wrong key and wrong associated data give the same error, so a caller cannot tell them
    // apart.
    EXPECT_EQ(cipherErrorOf([&] { PersonalCrypto::open(first, QByteArray(32, '\x08'), "owner|name"); }),
              CipherError::Kind::AuthenticationFailure);
    // 27 bytes cannot hold even a nonce and a tag, so this is a size error, found before any
    // decryption.
    EXPECT_EQ(cipherErrorOf([&] { PersonalCrypto::open(first.left(27), key, "owner|name"); }),
              CipherError::Kind::IncorrectParameterSize);
    EXPECT_EQ(cipherErrorOf([&] { PersonalCrypto::sealedBox(QByteArray(27, 'x')); }),
              CipherError::Kind::IncorrectParameterSize);
    // The key is checked before the box is looked at.
    EXPECT_EQ(failureOf([&] { PersonalCrypto::open("short", key.left(16), "ad"); }), Failure::Kind::Key);
    EXPECT_EQ(PersonalCrypto::open(PersonalCrypto::seal({}, key, "ad"), key, "ad"), QByteArray());
    // 28 bytes is the smallest box and splits into an empty ciphertext. sealedBox() only splits;
    // these filler bytes would not authenticate.
    EXPECT_EQ(PersonalCrypto::sealedBox(QByteArray(28, 'x')).ciphertext, QByteArray());
}

TEST(PersonalStorage, DeviceIdIsStableLowerCaseUuid) {
    TempHome home;
    InMemoryKeychain keychain;
    const QRegularExpression uuid(u"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"_s);
    const QString id = PersonalStorage::deviceID();
    EXPECT_TRUE(uuid.match(id).hasMatch()) << id.toStdString();
    EXPECT_EQ(PersonalStorage::deviceID(), id);
    EXPECT_EQ(PersonalKeychain::string(u"device-id"_s), id);

    keychain.remove(service, u"device-id"_s);
    // With neither a keychain item nor a file there is nothing to recover, so a new id is made.
    const QString renewed = PersonalStorage::deviceID();
    EXPECT_TRUE(uuid.match(renewed).hasMatch());
    EXPECT_NE(renewed, id);

    // A stored id is returned as it is.
    PersonalKeychain::set(u"device-id"_s, u"Legacy-ID"_s);
    // The keychain's value is not checked for UUID form, while a damaged fallback file is
    // replaced.
    EXPECT_EQ(PersonalStorage::deviceID(), u"Legacy-ID"_s);
    EXPECT_FALSE(QFile::exists(Paths::appSupport() + u"/device-id"_s));
}

TEST(PersonalStorage, DeviceIdOfALockedKeychainIsNeverReplaced) {
    TempHome home;
    ScriptedKeychain keychain;
    const QString original = PersonalStorage::deviceID();
    keychain.lockedUntilWrite = true;
    // The id in the keychain cannot be read, so a different one is handed out without writing to
    // the keychain; a write would have unlocked it and replaced the original.
    const QString standIn = PersonalStorage::deviceID();
    EXPECT_NE(standIn, original);
    EXPECT_EQ(PersonalStorage::deviceID(), standIn); // kept aside, stable while the keychain is locked
    keychain.lockedUntilWrite = false;
    // The original wins over the id kept aside. Only when the keychain turns out to hold no id
    // does the file's id move in, as the next test shows.
    EXPECT_EQ(PersonalStorage::deviceID(), original);
}

TEST(PersonalStorage, DeviceIdFallsBackToAPrivateFileWithoutKeychain) {
    TempHome home;
    InMemoryKeychain keychain;
    keychain.failWith(Keychain::Status::Unavailable);
    const QString file = Paths::appSupport() + u"/device-id"_s;

    const QString id = PersonalStorage::deviceID();
    // The keychain still fails, so the same answer twice must come from the file.
    EXPECT_EQ(PersonalStorage::deviceID(), id);
    ASSERT_TRUE(QFile::exists(file));
    // Readable and writable by the user alone, since the file stands in for a keychain item.
    EXPECT_EQ(modeOf(file), 0600);

    // A damaged file is replaced by a new id.
    QFile damaged(file);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("not an id");
    damaged.close();
    const QString replacement = PersonalStorage::deviceID();
    EXPECT_NE(replacement, id);
    EXPECT_EQ(PersonalStorage::deviceID(), replacement);

    // Once the keychain answers again the id moves into it, unchanged.
    keychain.failWith(std::nullopt);
    // The order matters here: the id has to be in the keychain before the file goes, or a failure
    // in between would lose it.
    EXPECT_EQ(PersonalStorage::deviceID(), replacement);
    EXPECT_EQ(PersonalKeychain::string(u"device-id"_s), replacement);
    EXPECT_FALSE(QFile::exists(file));
}

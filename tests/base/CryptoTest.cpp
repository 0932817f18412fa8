#include "base/Crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

TEST(Crypto, Sha256KnownVector) {
    EXPECT_EQ(Crypto::sha256Hex("abc"),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Crypto, AesGcmKnownVector) {
    // AES-256 GCM test case 14 of the published GCM test vectors: zero key, zero nonce, one zero block.
    const QByteArray key(32, '\0');
    const QByteArray nonce(12, '\0');
    const auto box = Crypto::sealWithNonce(key, nonce, QByteArray(16, '\0'));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->toHex(), QByteArray("000000000000000000000000"
                                       "cea7403d4d606b6e074ec5d3baf39d18"
                                       "d0d1c8a799996bf0265b98b5d48ab919"));
    EXPECT_EQ(Crypto::open(key, *box).value(), QByteArray(16, '\0'));
}

TEST(Crypto, OpenRefusesWrongKeyAssociatedDataOrTampering) {
    const QByteArray key = Crypto::randomBytes(32);
    const auto box = Crypto::seal(key, "secret", "owner|file");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->size(), 12 + 6 + 16);
    EXPECT_EQ(Crypto::open(key, *box, "owner|file").value(), QByteArray("secret"));
    EXPECT_FALSE(Crypto::open(key, *box, "owner|other"));
    EXPECT_FALSE(Crypto::open(Crypto::randomBytes(32), *box, "owner|file"));
    QByteArray tampered = *box;
    tampered[14] = char(tampered[14] ^ 1);
    EXPECT_FALSE(Crypto::open(key, tampered, "owner|file"));
    EXPECT_FALSE(Crypto::open(key, box->left(27), "owner|file"));
    EXPECT_FALSE(Crypto::seal(QByteArray(16, 'k'), "x"));
    EXPECT_EQ(Crypto::open(key, *Crypto::seal(key, {}), {}).value(), QByteArray());
}

// A queue may still be sealing when the process ends (a store saving as the user quits): the library must
// not tear itself down under it. In child processes that exit while a thread seals without pause.
TEST(CryptoDeathTest, ExitingWhileAThreadSealsDoesNotCrash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 5; ++round) {
        EXPECT_EXIT(
            {
                const QByteArray key = Crypto::randomBytes(32);
                std::atomic<int> sealed{0};
                std::thread([key, &sealed] {
                    for (;;) {
                        if (Crypto::seal(key, QByteArray(64, 'x'), "exit")) {
                            sealed.fetch_add(1);
                        }
                    }
                }).detach();
                while (sealed.load() < 100) {
                    std::this_thread::yield();
                }
                std::exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

/*
 * Keeps one 32-byte key per owner and uses it to seal and open byte strings. key() fetches the
 * stored hex text, or has it created, and passes it through decodeHexKey(); callers then hand the
 * raw key to seal() and open(). Both functions check the key length before the cipher runs, and
 * open() also has sealedBox() check that the input can hold a nonce and a tag.
 */
#include "personal/PersonalCrypto.h"

#include "base/Crypto.h"
#include "base/Text.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "platform/Keychain.h"

#include <stdexcept>

namespace PersonalCrypto {

namespace {
// Returns -1 for everything but ASCII hex digits, so digits of other scripts are refused too.
int hexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}
} // namespace

QByteArray decodeHexKey(const QString& text) {
    // Checked first because the loop reads characters 0 to 63 without further range checks.
    if (text.size() != keyLength * 2) {
        throw Failure::key(QStringLiteral("stored key is not 64 characters"));
    }
    QByteArray key(keyLength, Qt::Uninitialized);
    for (int i = 0; i < keyLength; ++i) {
        const int high = hexDigit(text.at(2 * i).unicode());
        const int low = hexDigit(text.at(2 * i + 1).unicode());
        if (high < 0 || low < 0) {
            throw Failure::key(QStringLiteral("stored key is not hexadecimal"));
        }
        // The first digit is the high half: "a5" gives 10 << 4 | 5 = 165.
        key[i] = char(high << 4 | low);
    }
    return key;
}

QByteArray key(const QString& owner) {
    // Held through lookup and creation, so threads asking for a first key do so one after another.
    std::lock_guard lock(PersonalStorage::mutex());
    const QString name = QStringLiteral("archive.") + PersonalStorage::ownerHash(owner);
    // Only a keychain that answers "no such item" gets a new key: a locked or failing one would have the
    // new key replace the real one, and every sealed file would be lost.
    const Keychain::ReadResult stored = Keychain::current().readOrAdd(
        PersonalKeychain::service, name,
        [] { return PersonalStorage::hex(Crypto::randomBytes(keyLength)).toUtf8(); },
        Keychain::Accessibility::AfterFirstUnlockThisDeviceOnly);
    if (stored.status != Keychain::Status::Success) {
        throw Failure::storage(QStringLiteral("personal key cannot be read or stored"));
    }
    const auto text = Text::decodeUtf8(stored.data);
    if (!text) {
        throw Failure::key(QStringLiteral("stored key is not text")); // a malformed key is never replaced
    }
    return decodeHexKey(*text);
}

QByteArray seal(const QByteArray& plaintext, const QByteArray& key, const QByteArray& associatedData) {
    if (key.size() != keyLength) {
        throw Failure::key(QStringLiteral("key is not 32 bytes"));
    }
    std::optional<QByteArray> box;
    try {
        box = Crypto::seal(key, plaintext, associatedData);
    } catch (const Crypto::Failure&) {
        // No random nonce could be drawn.
    }
    if (!box) {
        throw Failure::payload();
    }
    return *box;
}

SealedBox sealedBox(const QByteArray& combined) {
    // Exactly 28 bytes pass: that is a sealed empty plaintext.
    if (combined.size() < nonceLength + tagLength) {
        throw CipherError(CipherError::Kind::IncorrectParameterSize);
    }
    return SealedBox{combined.left(nonceLength),
                     combined.mid(nonceLength, combined.size() - nonceLength - tagLength),
                     combined.right(tagLength)};
}

QByteArray open(const QByteArray& combined, const QByteArray& key, const QByteArray& associatedData) {
    if (key.size() != keyLength) {
        throw Failure::key(QStringLiteral("key is not 32 bytes"));
    }
    // The parts are dropped; the call is there to throw IncorrectParameterSize, so short input is
    // not reported as an authentication failure.
    sealedBox(combined); // the size check
    auto plain = Crypto::open(key, combined, associatedData);
    if (!plain) {
        throw CipherError(CipherError::Kind::AuthenticationFailure);
    }
    return *plain;
}

} // namespace PersonalCrypto

#pragma once

#include "base/Error.h"
#include "base/PersonalCryptoFailure.h"

#include <QByteArray>
#include <QString>

// The owner's personal key and AES-256-GCM sealing in the combined form (12-byte nonce, ciphertext, 16-byte
// tag), with the failure type of the whole personal store.
namespace PersonalCrypto {

// What the AES-GCM layer reports, passed on unchanged: a combined form too short to hold nonce and tag, or a
// box that does not authenticate (wrong key, wrong associated data, changed bytes). The domain and codes are
// those of the design's platform, so logged errors read the same everywhere.
class CipherError : public Error {
public:
    enum class Kind { IncorrectParameterSize = 1, AuthenticationFailure = 2 };

    explicit CipherError(Kind kind)
        : Error(QStringLiteral("CryptoKit.CryptoKitError"), qint64(kind))
        , m_kind(kind) {}
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

inline constexpr int keyLength = 32;
inline constexpr int nonceLength = 12;
inline constexpr int tagLength = 16;

struct SealedBox {
    QByteArray nonce;
    QByteArray ciphertext;
    QByteArray tag;

    QByteArray combined() const { return nonce + ciphertext + tag; }
};

// The owner's 32-byte key, kept as 64 lower-case hex digits in the personal keychain item "archive." + the
// owner hash; created on first use, never replaced. Throws Failure::key for a stored text that is not a key,
// Failure::storage when the keychain refuses to keep a new key or cannot say whether it holds one (locked,
// unavailable): only a keychain that answers "no such item" gets a new key.
QByteArray key(const QString& owner);
// 64 hexadecimal digits (either case) to 32 bytes; anything else throws Failure::key.
QByteArray decodeHexKey(const QString& text);

// Throws Failure::key for a key that is not 32 bytes, Failure::payload when the cipher gives no box.
QByteArray seal(const QByteArray& plaintext, const QByteArray& key, const QByteArray& associatedData);
// Splits a combined form; fewer than 28 bytes throw CipherError::IncorrectParameterSize.
SealedBox sealedBox(const QByteArray& combined);
// Throws Failure::key for a key that is not 32 bytes (checked first), then CipherError.
QByteArray open(const QByteArray& combined, const QByteArray& key, const QByteArray& associatedData);

} // namespace PersonalCrypto

#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QString>
#include <optional>

// SHA-256 and AES-256-GCM in the combined form (12-byte nonce, ciphertext, 16-byte tag), as every sealed file
// and record of the program stores them.
namespace Crypto {

// A failure of the system's cryptography itself (never of the data): domain "Crypto.Failure", code the case's
// position (digest 0, random 1, unavailable 2: the system's libcrypto cannot be loaded).
class Failure : public Error {
public:
    enum class Kind { Digest, Random, Unavailable };

    explicit Failure(Kind kind, QString description = {})
        : Error(QStringLiteral("Crypto.Failure"), qint64(kind), std::move(description))
        , m_kind(kind) {}
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

inline constexpr int keyLength = 32;
inline constexpr int nonceLength = 12;
inline constexpr int tagLength = 16;

// Computed in memory; neither fails (Kind::Digest stays for the error code it has always had).
QByteArray sha256(const QByteArray& data);
QString sha256Hex(const QByteArray& data); // lower-case hexadecimal

// Cryptographically secure random bytes; throws Failure (Kind::Random) when the system generator
// fails.
QByteArray randomBytes(int count);

// Seal, open and the random bytes throw Failure (Kind::Unavailable) when libcrypto cannot be loaded.

// Seals with a fresh random nonce. Empty optional when the key is not 32 bytes or the cipher fails.
std::optional<QByteArray> seal(const QByteArray& key, const QByteArray& plaintext,
                               const QByteArray& associatedData = {});
// Seals with the given nonce; for tests with known vectors.
std::optional<QByteArray> sealWithNonce(const QByteArray& key, const QByteArray& nonce,
                                        const QByteArray& plaintext, const QByteArray& associatedData = {});
// Opens a combined box. Empty optional on a wrong key, wrong associated data, a short or tampered box.
std::optional<QByteArray> open(const QByteArray& key, const QByteArray& combined,
                               const QByteArray& associatedData = {});

// A decryption context that keeps its key schedule between boxes: for opening many boxes under one key on
// one thread, where a fresh context per box costs about as much as the decryption of a small record. Not
// shared between threads. Opens exactly what `open` opens.
class Opener {
public:
    // Throws Failure (Kind::Unavailable) when libcrypto cannot be loaded. A key that is not 32 bytes makes
    // an opener that opens nothing.
    explicit Opener(const QByteArray& key);
    ~Opener();
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;

    std::optional<QByteArray> open(const char* combined, qsizetype size, const QByteArray& associatedData);

private:
    void* m_ctx = nullptr; // EVP_CIPHER_CTX, keyed; null when the key was refused
};

} // namespace Crypto

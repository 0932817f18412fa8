#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// SHA-256 and AES-256-GCM in the combined form (12-byte nonce, ciphertext, 16-byte tag), as every sealed file
// and record of the program stores them.
namespace Crypto {

inline constexpr int keyLength = 32;
inline constexpr int nonceLength = 12;
inline constexpr int tagLength = 16;

QByteArray sha256(const QByteArray& data);
QString sha256Hex(const QByteArray& data); // lower-case hexadecimal

// Cryptographically secure random bytes; throws std::runtime_error when the system generator fails.
QByteArray randomBytes(int count);

// Seals with a fresh random nonce. Empty optional when the key is not 32 bytes or the cipher fails.
std::optional<QByteArray> seal(const QByteArray& key, const QByteArray& plaintext,
                               const QByteArray& associatedData = {});
// Seals with the given nonce; for tests with known vectors.
std::optional<QByteArray> sealWithNonce(const QByteArray& key, const QByteArray& nonce,
                                        const QByteArray& plaintext, const QByteArray& associatedData = {});
// Opens a combined box. Empty optional on a wrong key, wrong associated data, a short or tampered box.
std::optional<QByteArray> open(const QByteArray& key, const QByteArray& combined,
                               const QByteArray& associatedData = {});

} // namespace Crypto

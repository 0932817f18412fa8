#include "base/Crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QCryptographicHash>

#include <memory>

namespace Crypto {

namespace {
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(const QByteArray& data) {
    return reinterpret_cast<const unsigned char*>(data.constData());
}
unsigned char* bytes(QByteArray& data) {
    return reinterpret_cast<unsigned char*>(data.data());
}

// OpenSSL's reason for the last failure on this thread, for the log.
QString lastOpenSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return {};
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

// Fetched once: an implicit fetch on every seal and open costs more than sealing a small record.
const EVP_CIPHER* aes256Gcm() {
    static const EVP_CIPHER* cipher = [] {
        const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        return fetched ? fetched : EVP_aes_256_gcm();
    }();
    return cipher;
}
} // namespace

// Qt's own digest: a hash (the owner's folder name, an account key) must not wake OpenSSL, whose first use
// loads its configuration and providers, some megabytes, in a process that may never seal anything.
QByteArray sha256(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

QString sha256Hex(const QByteArray& data) {
    return QString::fromLatin1(sha256(data).toHex());
}

QByteArray randomBytes(int count) {
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(bytes(out), count) != 1) {
        throw Failure(Failure::Kind::Random, lastOpenSslError());
    }
    return out;
}

std::optional<QByteArray> sealWithNonce(const QByteArray& key, const QByteArray& nonce,
                                        const QByteArray& plaintext, const QByteArray& associatedData) {
    if (key.size() != keyLength || nonce.size() != nonceLength) {
        return std::nullopt;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), aes256Gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1) {
        return std::nullopt;
    }
    int length = 0;
    if (!associatedData.isEmpty() && EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes(associatedData),
                                                       int(associatedData.size())) != 1) {
        return std::nullopt;
    }
    QByteArray out(nonceLength + plaintext.size() + tagLength, Qt::Uninitialized);
    std::copy(nonce.cbegin(), nonce.cend(), out.begin());
    unsigned char* cipher = bytes(out) + nonceLength;
    int written = 0;
    if (!plaintext.isEmpty()) {
        if (EVP_EncryptUpdate(ctx.get(), cipher, &length, bytes(plaintext), int(plaintext.size())) != 1) {
            return std::nullopt;
        }
        written = length;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), cipher + written, &length) != 1) {
        return std::nullopt;
    }
    written += length;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagLength, cipher + written) != 1) {
        return std::nullopt;
    }
    return out;
}

std::optional<QByteArray> seal(const QByteArray& key, const QByteArray& plaintext,
                               const QByteArray& associatedData) {
    return sealWithNonce(key, randomBytes(nonceLength), plaintext, associatedData);
}

std::optional<QByteArray> open(const QByteArray& key, const QByteArray& combined,
                               const QByteArray& associatedData) {
    if (key.size() != keyLength || combined.size() < nonceLength + tagLength) {
        return std::nullopt;
    }
    const auto* nonce = bytes(combined);
    const auto* cipher = nonce + nonceLength;
    const int cipherLength = int(combined.size()) - nonceLength - tagLength;
    QByteArray tag = combined.right(tagLength);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), aes256Gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), nonce) != 1) {
        return std::nullopt;
    }
    int length = 0;
    if (!associatedData.isEmpty() && EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes(associatedData),
                                                       int(associatedData.size())) != 1) {
        return std::nullopt;
    }
    QByteArray plain(cipherLength, Qt::Uninitialized);
    int written = 0;
    if (cipherLength > 0) {
        if (EVP_DecryptUpdate(ctx.get(), bytes(plain), &length, cipher, cipherLength) != 1) {
            return std::nullopt;
        }
        written = length;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagLength, bytes(tag)) != 1) {
        return std::nullopt;
    }
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + written, &length) != 1) {
        return std::nullopt;
    }
    return plain;
}

} // namespace Crypto

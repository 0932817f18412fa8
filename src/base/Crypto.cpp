#include "base/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QCryptographicHash>

#include <dlfcn.h>
#include <memory>
#include <mutex>

namespace Crypto {

namespace {

// libcrypto, opened on the first seal, open or random draw rather than linked: linked, the dynamic loader
// would map and relocate it at every start although an idle application may never need it. The declarations
// of <openssl/*.h> give each entry its type; nothing here calls them directly.
struct Library {
    decltype(&OPENSSL_init_crypto) init;
    decltype(&ERR_get_error) getError;
    decltype(&ERR_clear_error) clearError;
    decltype(&ERR_error_string_n) errorString;
    decltype(&RAND_bytes) randBytes;
    decltype(&EVP_CIPHER_fetch) cipherFetch;
    decltype(&EVP_aes_256_gcm) aes256Gcm;
    decltype(&EVP_CIPHER_CTX_new) ctxNew;
    decltype(&EVP_CIPHER_CTX_free) ctxFree;
    decltype(&EVP_CIPHER_CTX_ctrl) ctxCtrl;
    decltype(&EVP_EncryptInit_ex) encryptInit;
    decltype(&EVP_EncryptUpdate) encryptUpdate;
    decltype(&EVP_EncryptFinal_ex) encryptFinal;
    decltype(&EVP_DecryptInit_ex) decryptInit;
    decltype(&EVP_DecryptUpdate) decryptUpdate;
    decltype(&EVP_DecryptFinal_ex) decryptFinal;
};

std::once_flag libraryLoaded;
Library library;
bool libraryUsable = false;
QString libraryFailure;

void loadLibrary() {
    // Never closed: the cipher fetched below lives in it for the whole process.
    void* handle = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        libraryFailure =
            QStringLiteral("libcrypto cannot be loaded: ") + QString::fromLocal8Bit(reason ? reason : "");
        return;
    }
    bool complete = true;
    const auto bind = [&](auto& entry, const char* name) {
        void* symbol = ::dlsym(handle, name);
        if (!symbol) {
            libraryFailure = QStringLiteral("libcrypto lacks ") + QLatin1StringView(name);
            complete = false;
        }
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(symbol);
    };
    bind(library.init, "OPENSSL_init_crypto");
    bind(library.getError, "ERR_get_error");
    bind(library.clearError, "ERR_clear_error");
    bind(library.errorString, "ERR_error_string_n");
    bind(library.randBytes, "RAND_bytes");
    bind(library.cipherFetch, "EVP_CIPHER_fetch");
    bind(library.aes256Gcm, "EVP_aes_256_gcm");
    bind(library.ctxNew, "EVP_CIPHER_CTX_new");
    bind(library.ctxFree, "EVP_CIPHER_CTX_free");
    bind(library.ctxCtrl, "EVP_CIPHER_CTX_ctrl");
    bind(library.encryptInit, "EVP_EncryptInit_ex");
    bind(library.encryptUpdate, "EVP_EncryptUpdate");
    bind(library.encryptFinal, "EVP_EncryptFinal_ex");
    bind(library.decryptInit, "EVP_DecryptInit_ex");
    bind(library.decryptUpdate, "EVP_DecryptUpdate");
    bind(library.decryptFinal, "EVP_DecryptFinal_ex");
    // Without its exit handler: by default the library frees its locks and tables as the process exits, under
    // any queue still sealing or opening (a store saving as the user quits), which then crashes.
    if (complete && library.init(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
        libraryFailure = QStringLiteral("libcrypto cannot be initialised");
        complete = false;
    }
    libraryUsable = complete;
}

// The loaded library; throws Failure (Kind::Unavailable) when it cannot be loaded, so that a missing library
// is never taken for a wrong key or a damaged box.
const Library& lib() {
    std::call_once(libraryLoaded, loadLibrary);
    if (!libraryUsable) {
        throw Failure(Failure::Kind::Unavailable, libraryFailure);
    }
    return library;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { library.ctxFree(ctx); } // made only once lib() succeeded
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
    const unsigned long code = lib().getError();
    lib().clearError();
    if (code == 0) {
        return {};
    }
    char text[256];
    lib().errorString(code, text, sizeof text);
    return QString::fromLatin1(text);
}

// Fetched once: an implicit fetch on every seal and open costs more than sealing a small record.
const EVP_CIPHER* aes256Gcm() {
    static const EVP_CIPHER* cipher = [] {
        const EVP_CIPHER* fetched = lib().cipherFetch(nullptr, "AES-256-GCM", nullptr);
        return fetched ? fetched : lib().aes256Gcm();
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
    if (count > 0 && lib().randBytes(bytes(out), count) != 1) {
        throw Failure(Failure::Kind::Random, lastOpenSslError());
    }
    return out;
}

std::optional<QByteArray> sealWithNonce(const QByteArray& key, const QByteArray& nonce,
                                        const QByteArray& plaintext, const QByteArray& associatedData) {
    if (key.size() != keyLength || nonce.size() != nonceLength) {
        return std::nullopt;
    }
    CipherCtx ctx(lib().ctxNew());
    if (!ctx || lib().encryptInit(ctx.get(), aes256Gcm(), nullptr, nullptr, nullptr) != 1 ||
        lib().ctxCtrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) != 1 ||
        lib().encryptInit(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1) {
        return std::nullopt;
    }
    int length = 0;
    if (!associatedData.isEmpty() && lib().encryptUpdate(ctx.get(), nullptr, &length, bytes(associatedData),
                                                         int(associatedData.size())) != 1) {
        return std::nullopt;
    }
    QByteArray out(nonceLength + plaintext.size() + tagLength, Qt::Uninitialized);
    std::copy(nonce.cbegin(), nonce.cend(), out.begin());
    unsigned char* cipher = bytes(out) + nonceLength;
    int written = 0;
    if (!plaintext.isEmpty()) {
        if (lib().encryptUpdate(ctx.get(), cipher, &length, bytes(plaintext), int(plaintext.size())) != 1) {
            return std::nullopt;
        }
        written = length;
    }
    if (lib().encryptFinal(ctx.get(), cipher + written, &length) != 1) {
        return std::nullopt;
    }
    written += length;
    if (lib().ctxCtrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagLength, cipher + written) != 1) {
        return std::nullopt;
    }
    return out;
}

std::optional<QByteArray> seal(const QByteArray& key, const QByteArray& plaintext,
                               const QByteArray& associatedData) {
    return sealWithNonce(key, randomBytes(nonceLength), plaintext, associatedData);
}

namespace {
// The part of an opening after the context holds the key and the nonce.
std::optional<QByteArray> finishOpen(EVP_CIPHER_CTX* ctx, const unsigned char* cipher, int cipherLength,
                                     const unsigned char* tag, const QByteArray& associatedData) {
    int length = 0;
    if (!associatedData.isEmpty() &&
        lib().decryptUpdate(ctx, nullptr, &length, bytes(associatedData), int(associatedData.size())) != 1) {
        return std::nullopt;
    }
    QByteArray plain(cipherLength, Qt::Uninitialized);
    int written = 0;
    if (cipherLength > 0) {
        if (lib().decryptUpdate(ctx, bytes(plain), &length, cipher, cipherLength) != 1) {
            return std::nullopt;
        }
        written = length;
    }
    // OpenSSL only reads the tag, whatever the pointer's type says.
    if (lib().ctxCtrl(ctx, EVP_CTRL_GCM_SET_TAG, tagLength, const_cast<unsigned char*>(tag)) != 1) {
        return std::nullopt;
    }
    if (lib().decryptFinal(ctx, bytes(plain) + written, &length) != 1) {
        return std::nullopt;
    }
    return plain;
}
} // namespace

Opener::Opener(const QByteArray& key) {
    const Library& crypto = lib();
    if (key.size() != keyLength) {
        return;
    }
    CipherCtx ctx(crypto.ctxNew());
    if (!ctx || crypto.decryptInit(ctx.get(), aes256Gcm(), nullptr, nullptr, nullptr) != 1 ||
        crypto.ctxCtrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) != 1 ||
        crypto.decryptInit(ctx.get(), nullptr, nullptr, bytes(key), nullptr) != 1) {
        return;
    }
    m_ctx = ctx.release();
}

Opener::~Opener() {
    if (m_ctx) {
        library.ctxFree(static_cast<EVP_CIPHER_CTX*>(m_ctx));
    }
}

std::optional<QByteArray> Opener::open(const char* combined, qsizetype size,
                                       const QByteArray& associatedData) {
    if (!m_ctx || size < nonceLength + tagLength) {
        return std::nullopt;
    }
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(m_ctx);
    const auto* nonce = reinterpret_cast<const unsigned char*>(combined);
    // A new nonce restarts the message and keeps the key schedule.
    if (lib().decryptInit(ctx, nullptr, nullptr, nullptr, nonce) != 1) {
        return std::nullopt;
    }
    const int cipherLength = int(size) - nonceLength - tagLength;
    return finishOpen(ctx, nonce + nonceLength, cipherLength, nonce + nonceLength + cipherLength,
                      associatedData);
}

std::optional<QByteArray> open(const QByteArray& key, const QByteArray& combined,
                               const QByteArray& associatedData) {
    if (key.size() != keyLength || combined.size() < nonceLength + tagLength) {
        return std::nullopt;
    }
    const auto* nonce = bytes(combined);
    const auto* cipher = nonce + nonceLength;
    const int cipherLength = int(combined.size()) - nonceLength - tagLength;

    CipherCtx ctx(lib().ctxNew());
    if (!ctx || lib().decryptInit(ctx.get(), aes256Gcm(), nullptr, nullptr, nullptr) != 1 ||
        lib().ctxCtrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) != 1 ||
        lib().decryptInit(ctx.get(), nullptr, nullptr, bytes(key), nonce) != 1) {
        return std::nullopt;
    }
    return finishOpen(ctx.get(), cipher, cipherLength, cipher + cipherLength, associatedData);
}

} // namespace Crypto

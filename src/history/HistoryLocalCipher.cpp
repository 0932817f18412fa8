#include "history/HistoryLocalCipher.h"

#include "base/Crypto.h"
#include "base/Json.h"
#include "base/PosixError.h"
#include "base/ThreadCheck.h"
#include "platform/Keychain.h"

#include <QFile>
#include <QHash>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>

namespace {

const QString purposeLabel = QStringLiteral("velmora.history.local.v1");
constexpr auto mainThreadKeyWait = std::chrono::milliseconds(2500);

using Failure = HistoryLocalCipher::Failure;

// Keys fetched for the main thread, by label; never cleared.
std::mutex& keyCacheMutex() {
    static std::mutex mutex;
    return mutex;
}
QHash<QString, QByteArray>& keyCache() {
    static QHash<QString, QByteArray> cache;
    return cache;
}

std::optional<QByteArray> cachedKey(const QString& label) {
    std::lock_guard lock(keyCacheMutex());
    const auto it = keyCache().constFind(label);
    if (it == keyCache().constEnd()) {
        return std::nullopt;
    }
    return *it;
}

// The outcome of one main-thread fetch, written by its worker.
struct FetchSlot {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    QByteArray key;
    std::exception_ptr error;
};

} // namespace

HistoryLocalCipher::HistoryLocalCipher(const QString& owner, bool create)
    : m_owner(owner)
    , m_key(loadKey(owner, create)) {}

HistoryLocalCipher HistoryLocalCipher::withKey(const QString& owner, const QByteArray& key) {
    if (key.size() != Crypto::keyLength) {
        throw Failure(Failure::Kind::damagedKey);
    }
    HistoryLocalCipher cipher;
    cipher.m_owner = owner;
    cipher.m_key = key;
    return cipher;
}

void HistoryLocalCipher::forgetCachedKeys() {
    std::lock_guard lock(keyCacheMutex());
    keyCache().clear();
}

QByteArray HistoryLocalCipher::loadKey(const QString& label, bool create) {
    if (std::optional<QByteArray> key = cachedKey(label)) {
        return *key;
    }
    if (!ThreadCheck::isMainThread()) {
        return keychainKey(label, create);
    }
    // The secret store answers over D-Bus and may hang (a locked keyring asking for a password); the main
    // thread waits a bounded time and a late answer still fills the cache for the next fetch.
    auto slot = std::make_shared<FetchSlot>();
    std::thread worker([slot, label, create] {
        pthread_setname_np(pthread_self(), "velmora.keyfetch");
        QByteArray key;
        std::exception_ptr error;
        try {
            key = keychainKey(label, create);
            std::lock_guard lock(keyCacheMutex());
            keyCache().insert(label, key);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(slot->mutex);
        slot->key = key;
        slot->error = error;
        slot->finished = true;
        slot->done.notify_all();
    });
    worker.detach();
    std::unique_lock lock(slot->mutex);
    if (!slot->done.wait_for(lock, mainThreadKeyWait, [&] { return slot->finished; })) {
        throw Failure(Failure::Kind::unavailable, QStringLiteral("keychain wait timed out"));
    }
    if (slot->error) {
        std::rethrow_exception(slot->error);
    }
    return slot->key;
}

QByteArray HistoryLocalCipher::keychainKey(const QString& label, bool create) {
    const QString account = Crypto::sha256Hex(label.toUtf8());
    Keychain& keychain = Keychain::current();
    // Only a positive "no such item" may lead to a new key: a locked or absent store must never make us
    // replace a key that exists.
    const auto readKey = [&]() -> std::optional<QByteArray> {
        const Keychain::ReadResult read = keychain.read(keychainService, account);
        if (read.status == Keychain::Status::NotFound) {
            return std::nullopt;
        }
        if (read.status != Keychain::Status::Success) {
            throw Failure(Failure::Kind::unavailable);
        }
        if (read.data.size() != Crypto::keyLength) {
            throw Failure(Failure::Kind::damagedKey);
        }
        return read.data;
    };
    if (std::optional<QByteArray> key = readKey()) {
        return *key;
    }
    if (!create) {
        throw Failure(Failure::Kind::missingKey);
    }
    QByteArray generated;
    try {
        generated = Crypto::randomBytes(Crypto::keyLength);
    } catch (const std::exception&) {
        throw Failure(Failure::Kind::unavailable, QStringLiteral("no random bytes"));
    }
    const Keychain::Status added = keychain.add(keychainService, account, generated,
                                                Keychain::Accessibility::AfterFirstUnlockThisDeviceOnly);
    if (added != Keychain::Status::Success && added != Keychain::Status::Duplicate) {
        throw Failure(Failure::Kind::unavailable);
    }
    const std::optional<QByteArray> stored = readKey();
    if (!stored) {
        throw Failure(Failure::Kind::unavailable);
    }
    if (added == Keychain::Status::Duplicate) {
        return *stored; // another thread or process made it first
    }
    if (*stored != generated) {
        throw Failure(Failure::Kind::unavailable);
    }
    return *stored;
}

QByteArray HistoryLocalCipher::associatedData(const QString& kind, const QString& id) const {
    // Written by hand rather than through a JSON tree, which cost more than the decryption it guards; the
    // bytes are those of Json::encode over the same array.
    QByteArray out;
    out.reserve(purposeLabel.size() + m_owner.size() + kind.size() + id.size() + 16);
    out += '[';
    Json::appendString(out, purposeLabel);
    out += ',';
    Json::appendString(out, m_owner);
    out += ',';
    Json::appendString(out, kind);
    out += ',';
    Json::appendString(out, id);
    out += ']';
    return out;
}

QByteArray HistoryLocalCipher::seal(const QByteArray& plaintext, const QString& kind,
                                    const QString& id) const {
    const QByteArray aad = associatedData(kind, id);
    std::optional<QByteArray> box = Crypto::seal(m_key, plaintext, aad);
    if (!box) {
        throw Failure(Failure::Kind::invalidEnvelope, QStringLiteral("seal"));
    }
    return magic + *box;
}

QByteArray HistoryLocalCipher::open(const QByteArray& envelope, const QString& kind,
                                    const QString& id) const {
    if (envelope.size() < envelopeOverhead || !envelope.startsWith(magic)) {
        throw Failure(Failure::Kind::invalidEnvelope);
    }
    const QByteArray aad = associatedData(kind, id);
    std::optional<QByteArray> plain = Crypto::open(m_key, envelope.mid(magic.size()), aad);
    if (!plain) {
        throw AuthenticationFailure();
    }
    return *plain;
}

HistoryLocalCipher::Opener::Opener(const HistoryLocalCipher& cipher)
    : m_cipher(cipher)
    , m_crypto(cipher.m_key) {}

QByteArray HistoryLocalCipher::Opener::open(QByteArrayView envelope, const QString& kind, const QString& id) {
    if (envelope.size() < envelopeOverhead || !envelope.startsWith(magic)) {
        throw Failure(Failure::Kind::invalidEnvelope);
    }
    // The bytes of associatedData, with everything before the id written once per kind.
    if (m_prefixSize == 0 || kind != m_kind) {
        m_kind = kind;
        m_associatedData = m_cipher.associatedData(kind, QString());
        m_prefixSize = m_associatedData.size() - 3; // without the empty id's quotes and the bracket
    }
    m_associatedData.truncate(m_prefixSize);
    Json::appendString(m_associatedData, id);
    m_associatedData += ']';
    std::optional<QByteArray> plain =
        m_crypto.open(envelope.constData() + magic.size(), envelope.size() - magic.size(), m_associatedData);
    if (!plain) {
        throw AuthenticationFailure();
    }
    return *plain;
}

void HistoryLocalCipher::protectItem(const QString& path, bool isDirectory) {
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return;
        }
        throw PosixError(errno, QStringLiteral("protect: lstat"));
    }
    // A link would hand the permissions to whatever it points at, and a file mode on a folder standing where
    // a file belongs would make it untraversable: only an item of the expected type is changed.
    if (isDirectory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
        return;
    }
    const mode_t mode = isDirectory ? 0700 : 0600;
    if ((info.st_mode & 07777) != mode && ::chmod(native.constData(), mode) != 0) {
        throw PosixError(errno, QStringLiteral("protect: chmod"));
    }
}

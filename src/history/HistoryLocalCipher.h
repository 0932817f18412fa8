#pragma once

#include "base/Crypto.h"
#include "base/Error.h"

#include <QByteArray>
#include <QString>

// The at-rest envelope of the history records, recordings, round spools and the recognition journal: "VLHL1",
// then an AES-256-GCM combined box whose associated data binds the purpose label, the owner, the kind and the
// id, so an envelope copied to another item, kind or account does not open. One key per owner label, kept in
// the keychain service "app.velmora.history.local". An immutable value, usable from any thread.
class HistoryLocalCipher {
public:
    class Failure : public Error {
    public:
        enum class Kind { unavailable, missingKey, damagedKey, invalidEnvelope };
        explicit Failure(Kind kind, QString description = {})
            : Error(QStringLiteral("Velmora.HistoryLocalCipher.Failure"), qint64(kind),
                    std::move(description))
            , m_kind(kind) {}
        Kind kind() const { return m_kind; }

    private:
        Kind m_kind;
    };

    // AES-GCM refused the box: a wrong key, owner, kind or id, or damaged bytes.
    class AuthenticationFailure : public Error {
    public:
        AuthenticationFailure()
            : Error(QStringLiteral("CryptoKit.CryptoKitError"), 2, QStringLiteral("authenticationFailure")) {}
    };

    static inline const QString keychainService = QStringLiteral("app.velmora.history.local");
    static inline const QByteArray magic = QByteArrayLiteral("VLHL1");
    static constexpr int envelopeOverhead = 33; // magic, nonce and tag

    // Loads the label's key, creating it when there is none and `create` is set. Throws Failure.
    HistoryLocalCipher(const QString& owner, bool create);
    // A cipher over a given key; for tests and benchmarks. Throws Failure (damagedKey) unless 32 bytes.
    static HistoryLocalCipher withKey(const QString& owner, const QByteArray& key);

    const QString& owner() const { return m_owner; }

    // Throws Failure (invalidEnvelope) when the box cannot be made.
    QByteArray seal(const QByteArray& plaintext, const QString& kind, const QString& id) const;
    // Throws Failure (invalidEnvelope) for bytes that are no envelope, AuthenticationFailure when the box
    // does not open under this owner, kind and id.
    QByteArray open(const QByteArray& envelope, const QString& kind, const QString& id) const;

    // The UTF-8 of the compact JSON array [label, owner, kind, id].
    QByteArray associatedData(const QString& kind, const QString& id) const;

    // Opens many envelopes of one cipher on one thread with a single decryption context; what `open` opens
    // and throws. Used while the cipher lives, never shared between threads. Throws Crypto::Failure when
    // libcrypto cannot be loaded.
    class Opener {
    public:
        explicit Opener(const HistoryLocalCipher& cipher);
        QByteArray open(QByteArrayView envelope, const QString& kind, const QString& id);

    private:
        const HistoryLocalCipher& m_cipher;
        Crypto::Opener m_crypto;
        // The associated data of the last box; its first m_prefixSize bytes, up to the id, serve every box
        // of the same kind.
        QString m_kind;
        QByteArray m_associatedData;
        qsizetype m_prefixSize = 0;
    };

    // Owner-only permissions on an item that exists (0700 folder, 0600 regular file); nothing for a missing
    // item, a symbolic link or an item of the other type. Throws PosixError.
    static void protectItem(const QString& path, bool isDirectory);

    // Keys fetched on the main thread stay cached for the process; tests, whose keychains come and go, drop
    // them between cases.
    static void forgetCachedKeys();

private:
    HistoryLocalCipher() = default;
    static QByteArray loadKey(const QString& label, bool create);
    static QByteArray keychainKey(const QString& label, bool create);

    QString m_owner;
    QByteArray m_key;
};

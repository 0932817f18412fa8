#pragma once

#include "base/Error.h"

// The failure type of the personal store, an error type of base because the auth keychain of core reports its
// failed writes with it too.
namespace PersonalCrypto {

// The error of the personal store, also thrown by the auth keychain and the account flows. Its log domain is
// "PersonalCrypto.Failure" and its code the case's position (key 0, storage 1, payload 2, account 3).
class Failure : public Error {
public:
    enum class Kind { Key, Storage, Payload, Account };

    explicit Failure(Kind kind, QString description = {})
        : Error(QStringLiteral("PersonalCrypto.Failure"), qint64(kind), std::move(description))
        , m_kind(kind) {}
    Kind kind() const { return m_kind; }

    static Failure key(QString description = {}) { return Failure(Kind::Key, std::move(description)); }
    static Failure storage(QString description = {}) {
        return Failure(Kind::Storage, std::move(description));
    }
    static Failure payload(QString description = {}) {
        return Failure(Kind::Payload, std::move(description));
    }
    static Failure account(QString description = {}) {
        return Failure(Kind::Account, std::move(description));
    }

private:
    Kind m_kind;
};

} // namespace PersonalCrypto

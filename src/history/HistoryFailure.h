/*
 * Pairs a failure kind with an optional description on top of Error, passing the base a fixed
 * domain and the kind's number and keeping the kind for callers to branch on. The named static
 * functions only build the object and return it by value.
 */
#pragma once

#include "base/Error.h"

// The failure of the history store and its database. Logged with the domain "Velmora.HistoryFailure" and the
// case's position as code.
class HistoryFailure : public Error {
public:
    // The order sets the codes given to Error: database is 0, protocolError is 4. Inserting a kind
    // before the end renumbers those after it.
    enum class Kind { database, damagedLegacy, key, account, protocolError };

    explicit HistoryFailure(Kind kind, QString description = {})
        : Error(QStringLiteral("Velmora.HistoryFailure"), qint64(kind), std::move(description))
        , m_kind(kind) {}
    Kind kind() const { return m_kind; }

    static HistoryFailure database(QString description = {}) {
        return HistoryFailure(Kind::database, std::move(description));
    }
    static HistoryFailure damagedLegacy(QString description = {}) {
        return HistoryFailure(Kind::damagedLegacy, std::move(description));
    }
    static HistoryFailure key(QString description = {}) {
        return HistoryFailure(Kind::key, std::move(description));
    }
    static HistoryFailure account(QString description = {}) {
        return HistoryFailure(Kind::account, std::move(description));
    }
    static HistoryFailure protocolError(QString description = {}) {
        return HistoryFailure(Kind::protocolError, std::move(description));
    }

private:
    Kind m_kind;
};

#pragma once

#include "personal/PersonalCrypto.h"
#include "personal/PersonalModel.h"

#include <QByteArray>
#include <QString>

// Helpers shared by the personal store's tests.
namespace PersonalTest {

// The bytes of tests/personal/golden/<name>, without a trailing line break.
QByteArray golden(const char* name);

inline const QString defaultKey = QStringLiteral("word\tcafé");

// The one builder of local operations in the tests: a "set" of Words by "device-a" unless told otherwise; the
// entity is derived from `key` and the category.
PersonalLocalOperation operation(const QString& id, qint64 clock, const QString& key = defaultKey,
                                 const PersonalValues& fields = {},
                                 const QString& kind = QStringLiteral("set"), qint64 generation = 0,
                                 PersonalCategory category = PersonalCategory::Words,
                                 const QString& deviceId = QStringLiteral("device-a"));

// The kind of the error of type E that fn throws, if it throws one.
template <typename E, typename Fn>
std::optional<typename E::Kind> thrownKind(Fn&& fn) {
    try {
        fn();
    } catch (const E& error) {
        return error.kind();
    }
    return std::nullopt;
}

template <typename Fn>
std::optional<PersonalCrypto::Failure::Kind> failureOf(Fn&& fn) {
    return thrownKind<PersonalCrypto::Failure>(std::forward<Fn>(fn));
}

template <typename Fn>
std::optional<PersonalCrypto::CipherError::Kind> cipherErrorOf(Fn&& fn) {
    return thrownKind<PersonalCrypto::CipherError>(std::forward<Fn>(fn));
}

} // namespace PersonalTest

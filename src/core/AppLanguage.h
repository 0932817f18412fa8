#pragma once

#include <QList>
#include <QString>
#include <optional>

// The user's interface-language choice as stored under the "language" setting. The order of the cases is the
// order of the choices shown to the user.
class AppLanguage {
public:
    enum Value { system, en, zh, zhHant, ja, ko, es, fr, de, pt, it };

    constexpr AppLanguage(Value value)
        : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    // Matches the raw values exactly (case-sensitive); nothing for any other text.
    static std::optional<AppLanguage> init(const QString& rawValue);
    static const QList<AppLanguage>& allCases();

    QString rawValue() const;
    QString id() const { return rawValue(); }
    // The menu label: the language's own name, or the bilingual "System".
    QString displayName() const;
    // True when this choice, resolved against the system's first preferred language, is a Chinese interface.
    bool isChinese() const;

private:
    Value m_value;
};

size_t qHash(AppLanguage language, size_t seed = 0);

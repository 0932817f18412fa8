#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// The system's language and region settings: the user's preferred interface languages and the current locale.
// Callable from any thread.
class SystemLocale {
public:
    virtual ~SystemLocale() = default;

    // The preferred interface languages, most preferred first, as BCP 47 tags ("zh-Hant-TW", "en-GB").
    virtual QStringList preferredLanguages() const = 0;
    // The identifier of the current locale ("en_GB", "de_DE"; "C" when none is set).
    virtual QString currentLocaleIdentifier() const = 0;

    // The first preferred language, when there is one.
    std::optional<QString> firstPreferredLanguage() const;

    // The system's settings unless a test installed its own.
    static SystemLocale& current();
    static void setCurrent(SystemLocale* locale); // nullptr restores the system's
};

#pragma once

#include "platform/SystemLocale.h"

// The locale settings as Qt reads them from the environment: LANGUAGE for the preferred languages, then
// LC_ALL, LC_MESSAGES and LANG.
class LinuxSystemLocale final : public SystemLocale {
public:
    QStringList preferredLanguages() const override;
    QString currentLocaleIdentifier() const override;
};

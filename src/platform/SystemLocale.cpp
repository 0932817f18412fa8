/*
 * Gives access to the locale in force, an installed one before the Linux one, and derives the
 * first preferred language from whichever implementation is behind it.
 */
#include "platform/SystemLocale.h"

#include "platform/linux/LinuxSystemLocale.h"

#include <atomic>

namespace {
std::atomic<SystemLocale*> installed{nullptr};
}

std::optional<QString> SystemLocale::firstPreferredLanguage() const {
    const QStringList languages = preferredLanguages();
    // first() must not be called on an empty list.
    if (languages.isEmpty()) {
        return std::nullopt;
    }
    return languages.first();
}

SystemLocale& SystemLocale::current() {
    static LinuxSystemLocale system;
    SystemLocale* locale = installed.load(std::memory_order_acquire);
    return locale ? *locale : system;
}

void SystemLocale::setCurrent(SystemLocale* locale) {
    installed.store(locale, std::memory_order_release);
}

/*
 * Lets a test stand in for the system's language settings. Getters return copies and setters
 * replace whole values under one mutex, so a test can change the settings while another thread
 * reads them.
 */
#include "support/TestSystemLocale.h"

TestSystemLocale::TestSystemLocale(QStringList preferred, QString currentLocale)
    : m_preferred(std::move(preferred))
    , m_current(std::move(currentLocale)) {
    SystemLocale::setCurrent(this);
}

TestSystemLocale::~TestSystemLocale() {
    // Leaves no current locale at all; an instance that was current earlier does not come back.
    SystemLocale::setCurrent(nullptr);
}

QStringList TestSystemLocale::preferredLanguages() const {
    const std::lock_guard lock(m_mutex);
    return m_preferred;
}

QString TestSystemLocale::currentLocaleIdentifier() const {
    const std::lock_guard lock(m_mutex);
    return m_current;
}

void TestSystemLocale::setPreferredLanguages(const QStringList& preferred) {
    const std::lock_guard lock(m_mutex);
    m_preferred = preferred;
}

void TestSystemLocale::setCurrentLocaleIdentifier(const QString& identifier) {
    const std::lock_guard lock(m_mutex);
    m_current = identifier;
}

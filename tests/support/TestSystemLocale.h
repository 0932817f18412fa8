#pragma once

#include "platform/SystemLocale.h"

#include <mutex>

// The system's language settings as a test sets them; installs itself as the current SystemLocale for its
// lifetime.
class TestSystemLocale final : public SystemLocale {
public:
    explicit TestSystemLocale(QStringList preferred = {}, QString currentLocale = QStringLiteral("en_US"));
    ~TestSystemLocale() override;
    TestSystemLocale(const TestSystemLocale&) = delete;
    TestSystemLocale& operator=(const TestSystemLocale&) = delete;

    QStringList preferredLanguages() const override;
    QString currentLocaleIdentifier() const override;

    void setPreferredLanguages(const QStringList& preferred);
    void setCurrentLocaleIdentifier(const QString& identifier);

private:
    mutable std::mutex m_mutex;
    QStringList m_preferred;
    QString m_current;
};

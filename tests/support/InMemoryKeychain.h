#pragma once

#include "platform/Keychain.h"

#include <QMap>
#include <QPair>
#include <mutex>

// A keychain kept in memory for tests; installs itself as the current keychain. `failWith` makes every later
// operation answer that status, as a locked or absent secret store would.
class InMemoryKeychain final : public Keychain {
public:
    InMemoryKeychain();
    ~InMemoryKeychain() override;

    ReadResult read(const QString& service, const QString& account) override;
    Status update(const QString& service, const QString& account, const QByteArray& data) override;
    Status add(const QString& service, const QString& account, const QByteArray& data,
               Accessibility accessibility) override;
    Status remove(const QString& service, const QString& account) override;

    void failWith(std::optional<Status> status);
    bool contains(const QString& service, const QString& account) const;
    Accessibility accessibility(const QString& service, const QString& account) const;
    int itemCount() const;

private:
    struct Item {
        QByteArray data;
        Accessibility accessibility;
    };
    mutable std::mutex m_mutex;
    QMap<QPair<QString, QString>, Item> m_items;
    std::optional<Status> m_failure;
};

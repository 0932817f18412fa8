#pragma once

#include "platform/Keychain.h"

#include <QHash>
#include <QPair>
#include <functional>
#include <mutex>

// A keychain that remembers what another one answered for the items a filter picks, so that a value read on
// every tick or capture costs no Secret Service round trip. Only a certain answer is kept (the item's value,
// or "no such item"); a locked, unavailable or failing store is asked again next time and never remembered
// as missing. Every write goes to the store and forgets the item, so the next read (a write's own read-back
// included) asks the store again. This process must be the only writer of the items it caches.
class CachedKeychain final : public Keychain {
public:
    using Filter = std::function<bool(const QString& service, const QString& account)>;

    // `inner` must outlive the cache.
    CachedKeychain(Keychain& inner, Filter cacheable);

    ReadResult read(const QString& service, const QString& account) override;
    ReadResult readWithoutPrompt(const QString& service, const QString& account) override;
    Status update(const QString& service, const QString& account, const QByteArray& data) override;
    Status add(const QString& service, const QString& account, const QByteArray& data,
               Accessibility accessibility) override;
    Status remove(const QString& service, const QString& account) override;
    void allowPrompt() override { m_inner.allowPrompt(); }
    Presence servicePresence() override { return m_inner.servicePresence(); }
    bool serviceResponsive() override { return m_inner.serviceResponsive(); }
    void prepareForQuit() override { m_inner.prepareForQuit(); }

    // Forgets everything remembered.
    void clear();
    // Reads answered from memory so far (for tests and benchmarks).
    int hits() const;

private:
    using Key = QPair<QString, QString>;
    ReadResult cachedRead(const QString& service, const QString& account, bool prompt);
    void forget(const QString& service, const QString& account);

    Keychain& m_inner;
    Filter m_cacheable;
    mutable std::mutex m_mutex; // a leaf lock: never held across a call of the inner keychain
    QHash<Key, ReadResult> m_entries;
    quint64 m_writes = 0; // bumped by every write, so a read that overlapped one is not remembered
    int m_hits = 0;
};

/*
 * Answers repeated keychain reads from memory and passes writes on to the inner keychain. Both
 * kinds of read meet in cachedRead, which looks in the map, asks the inner store without holding
 * the lock, and keeps the answer if no write came between. The write counter, shared by all items,
 * is what tells it so.
 */
#include "platform/CachedKeychain.h"

CachedKeychain::CachedKeychain(Keychain& inner, Filter cacheable)
    : m_inner(inner)
    , m_cacheable(std::move(cacheable)) {}

Keychain::ReadResult CachedKeychain::read(const QString& service, const QString& account) {
    return cachedRead(service, account, true);
}

Keychain::ReadResult CachedKeychain::readWithoutPrompt(const QString& service, const QString& account) {
    return cachedRead(service, account, false);
}

Keychain::ReadResult CachedKeychain::cachedRead(const QString& service, const QString& account, bool prompt) {
    // Without a filter nothing is cached; calling an empty std::function would throw.
    if (!m_cacheable || !m_cacheable(service, account)) {
        return prompt ? m_inner.read(service, account) : m_inner.readWithoutPrompt(service, account);
    }
    const Key key{service, account};
    quint64 writesBefore = 0;
    {
        std::lock_guard lock(m_mutex);
        if (const auto found = m_entries.constFind(key); found != m_entries.constEnd()) {
            ++m_hits;
            return *found;
        }
        writesBefore = m_writes;
    }
    const ReadResult result =
        prompt ? m_inner.read(service, account) : m_inner.readWithoutPrompt(service, account);
    if (result.status == Status::Success || result.status == Status::NotFound) {
        std::lock_guard lock(m_mutex);
        // A read that noted 4 and finds 5 here returns its result but does not keep it. A write to
        // another item has the same effect, which costs only one more read later.
        if (m_writes == writesBefore) {
            m_entries.insert(key, result);
        }
    }
    return result;
}

void CachedKeychain::forget(const QString& service, const QString& account) {
    std::lock_guard lock(m_mutex);
    ++m_writes;
    m_entries.remove(Key{service, account});
}

Keychain::Status CachedKeychain::update(const QString& service, const QString& account,
                                        const QByteArray& data) {
    // Forgetting first keeps reads during the write from being answered with the old entry.
    forget(service, account);
    const Status status = m_inner.update(service, account, data);
    forget(service, account); // a read that began during the write may not keep what it saw
    return status;
}

Keychain::Status CachedKeychain::add(const QString& service, const QString& account, const QByteArray& data,
                                     Accessibility accessibility) {
    forget(service, account);
    const Status status = m_inner.add(service, account, data, accessibility);
    forget(service, account);
    return status;
}

Keychain::Status CachedKeychain::remove(const QString& service, const QString& account) {
    forget(service, account);
    const Status status = m_inner.remove(service, account);
    forget(service, account);
    return status;
}

void CachedKeychain::clear() {
    std::lock_guard lock(m_mutex);
    // Counts as a write, so that a read already under way does not put its answer back into the
    // emptied map.
    ++m_writes;
    m_entries.clear();
}

int CachedKeychain::hits() const {
    std::lock_guard lock(m_mutex);
    return m_hits;
}

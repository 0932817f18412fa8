/*
 * Keeps keychain items in a map keyed by service and account, and registers itself as the current
 * keychain for as long as the object lives. The four store operations take the mutex, answer the
 * injected failure first if one is set, and only then look at the map, so a failing call changes
 * nothing. The inspection methods ignore that failure, which lets a test check what is stored
 * while the store appears broken.
 */
#include "support/InMemoryKeychain.h"

InMemoryKeychain::InMemoryKeychain() {
    Keychain::setCurrent(this);
}

InMemoryKeychain::~InMemoryKeychain() {
    Keychain::setCurrent(nullptr);
}

Keychain::ReadResult InMemoryKeychain::read(const QString& service, const QString& account) {
    std::lock_guard lock(m_mutex);
    if (m_failure) {
        return {*m_failure, {}};
    }
    const auto it = m_items.constFind({service, account});
    if (it == m_items.cend()) {
        return {Status::NotFound, {}};
    }
    return {Status::Success, it->data};
}

Keychain::Status InMemoryKeychain::update(const QString& service, const QString& account,
                                          const QByteArray& data) {
    std::lock_guard lock(m_mutex);
    if (m_failure) {
        return *m_failure;
    }
    // Changes the data alone: the accessibility given to add() stays, and a missing item is not
    // created.
    auto it = m_items.find({service, account});
    if (it == m_items.end()) {
        return Status::NotFound;
    }
    it->data = data;
    return Status::Success;
}

Keychain::Status InMemoryKeychain::add(const QString& service, const QString& account, const QByteArray& data,
                                       Accessibility accessibility) {
    std::lock_guard lock(m_mutex);
    if (m_failure) {
        return *m_failure;
    }
    // QMap::insert would replace an existing item, so a duplicate has to be caught before it.
    if (m_items.contains({service, account})) {
        return Status::Duplicate;
    }
    m_items.insert({service, account}, Item{data, accessibility});
    return Status::Success;
}

Keychain::Status InMemoryKeychain::remove(const QString& service, const QString& account) {
    std::lock_guard lock(m_mutex);
    if (m_failure) {
        return *m_failure;
    }
    return m_items.remove({service, account}) ? Status::Success : Status::NotFound;
}

void InMemoryKeychain::failWith(std::optional<Status> status) {
    std::lock_guard lock(m_mutex);
    // An empty optional ends the failure; the items stored before it are still there.
    m_failure = status;
}

bool InMemoryKeychain::contains(const QString& service, const QString& account) const {
    std::lock_guard lock(m_mutex);
    return m_items.contains({service, account});
}

Keychain::Accessibility InMemoryKeychain::accessibility(const QString& service,
                                                        const QString& account) const {
    std::lock_guard lock(m_mutex);
    // A missing item gives a value-initialized Item, whose accessibility is the enum's zero value,
    // so ask contains() first where that matters.
    return m_items.value({service, account}).accessibility;
}

int InMemoryKeychain::itemCount() const {
    std::lock_guard lock(m_mutex);
    return int(m_items.size());
}

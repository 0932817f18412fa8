#include "base/HookList.h"

#include <QObject>

void HookHandle::remove() {
    if (std::shared_ptr<HookDetail::Registry> registry = m_registry.lock()) {
        registry->remove(m_id);
    }
    m_registry.reset();
}

bool HookHandle::isActive() const {
    const std::shared_ptr<HookDetail::Registry> registry = m_registry.lock();
    return registry && registry->contains(m_id);
}

namespace HookDetail {

void removeWhenDestroyed(QObject* context, const HookHandle& handle) {
    // Runs on the thread that destroys the context, before its members are gone.
    QObject::connect(context, &QObject::destroyed, [handle] { HookHandle(handle).remove(); });
}

} // namespace HookDetail

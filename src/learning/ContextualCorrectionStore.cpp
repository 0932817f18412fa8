#include "learning/ContextualCorrectionStore.h"

ContextualCorrectionStore& ContextualCorrectionStore::shared() {
    static ContextualCorrectionStore* store = new ContextualCorrectionStore; // lives for the whole process
    return *store;
}

void ContextualCorrectionStore::reload(bool) {
    std::lock_guard lock(m_lock);
    ++m_epoch; // nothing is loaded yet to drop
}

quint64 ContextualCorrectionStore::epoch() const {
    std::lock_guard lock(m_lock);
    return m_epoch;
}

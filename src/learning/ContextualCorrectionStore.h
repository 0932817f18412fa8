#pragma once

#include <QtGlobal>
#include <mutex>

// Contextual corrections learned from the user's edits, per owner. What exists so far is what the session
// state needs of it: dropping what is loaded when the account changes.
class ContextualCorrectionStore {
public:
    static ContextualCorrectionStore& shared();

    // Under the store's lock: advances the epoch (work of an older epoch is dropped) and drops the loaded
    // index and pending state. With `load`, an owner's store is loaded again on the store's own queue once
    // loading exists; the session setter passes false.
    void reload(bool load);
    quint64 epoch() const;

private:
    mutable std::mutex m_lock;
    quint64 m_epoch = 0;
};

#pragma once

#include <QtGlobal>
#include <mutex>

// Contextual corrections learned from the user's edits, per owner. What exists so far is what the session
// state needs of it: dropping what is loaded when the account changes.
class ContextualCorrectionStore {
public:
    static ContextualCorrectionStore& shared();

    // Under the store's lock: advances the epoch (work of an older epoch is dropped) and drops the loaded
    // index; the next configure loads again. With `clear`, the owner's saved events are emptied as well (on
    // the store's queue): history deletions pass true, a session change false.
    void reload(bool clear);
    quint64 epoch() const;

private:
    mutable std::mutex m_lock;
    quint64 m_epoch = 0;
};

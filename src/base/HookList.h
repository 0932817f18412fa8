#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

// Callbacks that later layers register with an earlier one, so the earlier one can tell them of a change
// without knowing them. Registration happens at start-up; running copies the list and calls it unlocked, so a
// hook may take any lock of its own (or register another hook) without deadlocking the caller.
template <typename... Args>
class HookList {
public:
    using Hook = std::function<void(Args...)>;

    void add(Hook hook) {
        std::lock_guard lock(m_mutex);
        m_hooks.push_back(std::move(hook));
    }

    // Calls every hook in registration order.
    void run(Args... args) const {
        std::vector<Hook> hooks;
        {
            std::lock_guard lock(m_mutex);
            hooks = m_hooks;
        }
        for (const Hook& hook : hooks) {
            hook(args...);
        }
    }

    // For tests that install their own hooks.
    void clear() {
        std::lock_guard lock(m_mutex);
        m_hooks.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Hook> m_hooks;
};

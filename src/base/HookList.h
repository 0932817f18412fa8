#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class QObject;

namespace HookDetail {
// What a handle needs of its list, whatever the list's arguments.
class Registry {
public:
    virtual ~Registry() = default;
    virtual void remove(std::uint64_t id) = 0;
    virtual bool contains(std::uint64_t id) const = 0;
};
} // namespace HookDetail

// One registration in a HookList. Copyable; letting it go keeps the hook (what the composition root registers
// for the life of the process). remove() ends the registration from any thread; a run in progress on another
// thread may still be inside the hook when remove() returns.
class HookHandle {
public:
    HookHandle() = default;
    HookHandle(std::weak_ptr<HookDetail::Registry> registry, std::uint64_t id)
        : m_registry(std::move(registry))
        , m_id(id) {}

    void remove();
    bool isActive() const;

private:
    std::weak_ptr<HookDetail::Registry> m_registry;
    std::uint64_t m_id = 0;
};

// Ends a registration when it ends itself: an object that registers a hook capturing itself keeps one as a
// member, so no hook outlives its owner. Move-only.
class ScopedHook {
public:
    ScopedHook() = default;
    ScopedHook(HookHandle handle) // NOLINT: taking over a handle is what the type is for
        : m_handle(std::move(handle)) {}
    ScopedHook(ScopedHook&& other) noexcept
        : m_handle(std::exchange(other.m_handle, {})) {}
    ScopedHook& operator=(ScopedHook&& other) noexcept {
        if (this != &other) {
            m_handle.remove();
            m_handle = std::exchange(other.m_handle, {});
        }
        return *this;
    }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;
    ~ScopedHook() { m_handle.remove(); }

    void reset() { std::exchange(m_handle, {}).remove(); }

private:
    HookHandle m_handle;
};

namespace HookDetail {
// Removes the registration when `context` is destroyed.
void removeWhenDestroyed(QObject* context, const HookHandle& handle);
} // namespace HookDetail

// Callbacks that later layers register with an earlier one, so the earlier one can tell them of a change
// without knowing them. Each layer lists its hooks, with who registers each, in its hooks header. Running
// copies the list and calls it unlocked, so a hook may take any lock of its own (or register another hook)
// without deadlocking the caller; a hook removed meanwhile is skipped.
template <typename... Args>
class HookList {
public:
    using Hook = std::function<void(Args...)>;

    HookList()
        : m_state(std::make_shared<State>()) {}
    HookList(const HookList&) = delete;
    HookList& operator=(const HookList&) = delete;

    // Registers for as long as the returned handle (or a ScopedHook made of it) does not end it.
    HookHandle add(Hook hook) {
        std::lock_guard lock(m_state->mutex);
        const std::uint64_t id = ++m_state->lastId;
        m_state->hooks.emplace_back(id, std::move(hook));
        return HookHandle(m_state, id);
    }

    // Registers until `context` is destroyed (or the handle ends it first).
    HookHandle add(QObject* context, Hook hook) {
        HookHandle handle = add(std::move(hook));
        HookDetail::removeWhenDestroyed(context, handle);
        return handle;
    }

    // Calls every hook in registration order.
    void run(Args... args) const {
        std::vector<std::pair<std::uint64_t, Hook>> hooks;
        {
            std::lock_guard lock(m_state->mutex);
            hooks = m_state->hooks;
        }
        for (const auto& [id, hook] : hooks) {
            if (m_state->contains(id)) {
                hook(args...);
            }
        }
    }

    bool isEmpty() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->hooks.empty();
    }

    // For tests that install their own hooks.
    void clear() {
        std::lock_guard lock(m_state->mutex);
        m_state->hooks.clear();
    }

private:
    struct State : HookDetail::Registry {
        mutable std::mutex mutex;
        std::uint64_t lastId = 0;
        std::vector<std::pair<std::uint64_t, Hook>> hooks;

        void remove(std::uint64_t id) override {
            Hook removed; // destroyed unlocked: its captures may register or remove hooks
            std::lock_guard lock(mutex);
            for (auto it = hooks.begin(); it != hooks.end(); ++it) {
                if (it->first == id) {
                    removed = std::move(it->second);
                    hooks.erase(it);
                    break;
                }
            }
        }
        bool contains(std::uint64_t id) const override {
            std::lock_guard lock(mutex);
            for (const auto& entry : hooks) {
                if (entry.first == id) {
                    return true;
                }
            }
            return false;
        }
    };
    std::shared_ptr<State> m_state;
};

/*
 * Keeps one process-wide set of four callbacks behind a mutex: each setter stores a callback in
 * its slot, and the function that uses the slot copies it out and runs it on the caller's thread.
 * A later registration replaces the earlier one.
 */
#include "backend/AccountServices.h"

#include <QCoroTask>

#include <mutex>

namespace Backend::AccountServices {

namespace {

struct Registry {
    std::mutex mutex;
    std::function<QCoro::Task<void>()> prepareSpeechAccess;
    std::function<void()> startHistorySync;
    std::function<void()> verifyBinding;
    std::function<void()> ensureDictionaryStore;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

template <typename Function>
void store(Function Registry::*slot, Function function) {
    std::lock_guard lock(registry().mutex);
    registry().*slot = std::move(function);
}

// A copy taken under the lock, so a service runs without it.
template <typename Function>
Function load(Function Registry::*slot) {
    std::lock_guard lock(registry().mutex);
    return registry().*slot;
}

void call(std::function<void()> Registry::*slot) {
    // An empty std::function tests false; calling it would throw std::bad_function_call.
    if (const auto function = load(slot)) {
        function();
    }
}

} // namespace

void setPrepareSpeechAccess(std::function<QCoro::Task<void>()> prepare) {
    store(&Registry::prepareSpeechAccess, std::move(prepare));
}
void setStartHistorySync(std::function<void()> start) {
    store(&Registry::startHistorySync, std::move(start));
}
void setVerifyBinding(std::function<void()> verify) {
    store(&Registry::verifyBinding, std::move(verify));
}
void setEnsureDictionaryStore(std::function<void()> ensure) {
    store(&Registry::ensureDictionaryStore, std::move(ensure));
}

QCoro::Task<void> prepareSpeechAccess() {
    // The copy lives in the coroutine frame until the awaited task ends. If the callback is a
    // lambda coroutine, its captures therefore stay valid across suspensions, even when another
    // registration replaces the slot meanwhile.
    if (const auto prepare = load(&Registry::prepareSpeechAccess)) {
        co_await prepare();
    }
}
void startHistorySync() {
    call(&Registry::startHistorySync);
}
void verifyBinding() {
    call(&Registry::verifyBinding);
}
void ensureDictionaryStore() {
    call(&Registry::ensureDictionaryStore);
}

} // namespace Backend::AccountServices

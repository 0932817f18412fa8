#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

// Runs `work` on a thread of its own, waits for it and returns what it returned (or throws what it threw).
// For a test's setup and checks that call the keychain: the main thread's keychain calls give up after a
// moment, so that no window ever freezes, and a test keyring on a loaded machine can take longer than that;
// any other thread waits for the keychain's answer.
template <typename Work>
std::invoke_result_t<Work&> offMainThread(Work&& work) {
    using Result = std::invoke_result_t<Work&>;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
        std::thread([&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
        if (failure) {
            std::rethrow_exception(failure);
        }
    } else {
        std::optional<Result> result;
        std::thread([&] {
            try {
                result.emplace(work());
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
        if (failure) {
            std::rethrow_exception(failure);
        }
        return std::move(*result);
    }
}

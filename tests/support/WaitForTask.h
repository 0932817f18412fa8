#pragma once

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

// Runs the calling thread's event loop until `task` ends and returns its value or rethrows its exception.
// (QCoro::waitFor never returns when the awaited task throws.)
template <typename T>
T waitForTask(QCoro::Task<T>&& task) {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor([](QCoro::Task<T> task, std::exception_ptr& failure) -> QCoro::Task<void> {
            try {
                co_await task;
            } catch (...) {
                failure = std::current_exception();
            }
        }(std::move(task), failure));
        if (failure) {
            std::rethrow_exception(failure);
        }
    } else {
        std::optional<T> value;
        QCoro::waitFor([](QCoro::Task<T> task, std::optional<T>& value,
                          std::exception_ptr& failure) -> QCoro::Task<void> {
            try {
                value.emplace(co_await task);
            } catch (...) {
                failure = std::current_exception();
            }
        }(std::move(task), value, failure));
        if (failure) {
            std::rethrow_exception(failure);
        }
        return std::move(*value);
    }
}

#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace PersonalLockedCall {

// Runs `body` through `run`, a locking step that takes a function without result, and hands back the
// body's result (or its exception).
template <typename Run, typename Body>
auto call(Run&& run, Body&& body) -> std::invoke_result_t<Body&> {
    using Result = std::invoke_result_t<Body&>;
    if constexpr (std::is_void_v<Result>) {
        run(std::function<void()>([&] { body(); }));
    } else {
        std::optional<Result> result;
        run(std::function<void()>([&] { result.emplace(body()); }));
        return std::move(*result);
    }
}

} // namespace PersonalLockedCall

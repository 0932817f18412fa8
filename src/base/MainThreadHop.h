#pragma once

#include <coroutine>
#include <functional>
#include <memory>

// `co_await MainThreadHop{work}` inside a coroutine: runs `work` on the main thread, then resumes the
// coroutine on the thread it was on, through that thread's event loop. Neither thread waits for the other, so
// a worker that hops can never deadlock with a main thread that waits for the worker. On the main thread
// itself, or before the application object exists, `work` runs at once. A thread without an event loop
// resumes on the main thread. Await a named object: g++ 12 destroys temporaries inside a co_await operand
// twice.
struct MainThreadHop {
    struct State;

    std::function<void()> work;
    std::shared_ptr<State> state = {};

    ~MainThreadHop();
    bool await_ready();
    void await_suspend(std::coroutine_handle<> handle);
    void await_resume() const noexcept {}
};

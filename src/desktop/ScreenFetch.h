#pragma once

#include "desktop/ScreenContext.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QObject;
struct RunningApplication;

// The round's background read of the text around the caret. Started at round start, read twice (round start
// and clean-up); a late result is still stored and seen by a later wait.
class ScreenFetch {
public:
    // Starts the read on the global thread pool and returns at once.
    static std::shared_ptr<ScreenFetch> start(const std::optional<RunningApplication>& application,
                                              double budgetSeconds);

    // Runs `continuation` on the main thread (where `context` lives; dropped when it is gone) once the read
    // has finished or `timeoutSeconds` have passed, whichever comes first; the waiting happens on a pool
    // thread, never on the caller's.
    static void wait(const std::shared_ptr<ScreenFetch>& fetch, double timeoutSeconds, QObject* context,
                     std::function<void()> continuation);

    // The result; empty until the read has finished, and when it yielded nothing.
    std::optional<ScreenContext> value() const;
    bool isFinished() const;
    // Blocks the calling thread until the read finished or the timeout passed; true when it finished.
    bool waitFor(double timeoutSeconds) const;

private:
    void store(std::optional<ScreenContext> value);

    mutable std::mutex m_lock;
    mutable std::condition_variable m_done;
    bool m_finished = false;
    std::optional<ScreenContext> m_value;
};

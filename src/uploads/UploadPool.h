#pragma once

#include "base/SerialQueue.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>

#include <memory>
#include <type_traits>

// Runs `work` on Qt's global thread pool; awaiting the future resumes the coroutine on its own thread with
// the result. For the uploads space's file, decode and keychain work, which touches no published state.
// Callers keep the future in a named variable before awaiting it: GCC 12 destroys some temporaries of a
// co_await expression twice. (Include only from .cpp files.)
namespace UploadPool {

template <typename Work>
auto run(Work work) -> QFuture<std::invoke_result_t<Work>> {
    using Result = std::invoke_result_t<Work>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    runInPool([promise, work = std::move(work)]() mutable {
        promise->addResult(work());
        promise->finish();
        // Let go of the promise on the thread that reads the result: the future's shared state is counted
        // inside Qt Core, where the thread sanitizer cannot see that the reader was done with it first.
        runOn(QCoreApplication::instance(), [promise = std::move(promise)] {});
    });
    return future;
}

} // namespace UploadPool

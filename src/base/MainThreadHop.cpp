/*
 * Work that cannot run inline is posted to the application object, and the resumption is then
 * posted back to the awaiting thread's event dispatcher, which is looked up before the thread is
 * left.
 */
#include "base/MainThreadHop.h"

#include "base/SerialQueue.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

#include <atomic>

struct MainThreadHop::State {
    std::atomic<bool> abandoned{false}; // the awaiting frame was destroyed: never resume it
};

MainThreadHop::~MainThreadHop() {
    if (state) {
        state->abandoned = true;
    }
}

bool MainThreadHop::await_ready() {
    const QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        work();
        return true;
    }
    return false;
}

void MainThreadHop::await_suspend(std::coroutine_handle<> handle) {
    state = std::make_shared<State>();
    QAbstractEventDispatcher* origin = QAbstractEventDispatcher::instance(QThread::currentThread());
    // The closure holds its own reference to the state, because the hop can die with the coroutine
    // frame while a resumption is still queued.
    auto resume = [shared = state, handle] {
        if (!shared->abandoned) {
            handle.resume();
        }
    };
    runOn(QCoreApplication::instance(), [work = std::move(work), origin, resume] {
        work();
        if (origin) {
            runOn(origin, resume);
        } else {
            resume();
        }
    });
}

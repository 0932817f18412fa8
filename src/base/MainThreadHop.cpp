#include "base/MainThreadHop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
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
    auto resume = [shared = state, handle] {
        if (!shared->abandoned) {
            handle.resume();
        }
    };
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [work = std::move(work), origin, resume] {
            work();
            if (origin) {
                QMetaObject::invokeMethod(origin, resume, Qt::QueuedConnection);
            } else {
                resume();
            }
        },
        Qt::QueuedConnection);
}

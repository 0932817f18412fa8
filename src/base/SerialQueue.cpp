#include "base/SerialQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

SerialQueue::SerialQueue(const QString& label)
    : m_label(label)
    , m_thread(std::make_unique<QThread>()) {
    m_thread->setObjectName(label);
    m_context = new QObject;
    m_context->moveToThread(m_thread.get());
    m_thread->start();
}

SerialQueue::~SerialQueue() {
    drain();
    m_thread->quit();
    m_thread->wait();
    // The thread has stopped, so nothing can be running on the context any more.
    delete m_context;
}

void SerialQueue::async(std::function<void()> work) {
    QMetaObject::invokeMethod(m_context, std::move(work), Qt::QueuedConnection);
}

void SerialQueue::after(int ms, std::function<void()> work) {
    QObject* context = m_context;
    QMetaObject::invokeMethod(
        context,
        [context, ms, work = std::move(work)]() mutable { QTimer::singleShot(ms, context, std::move(work)); },
        Qt::QueuedConnection);
}

void SerialQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return;
    }
    QSemaphore done;
    QMetaObject::invokeMethod(
        m_context,
        [&] {
            work();
            done.release();
        },
        Qt::QueuedConnection);
    done.acquire();
}

void SerialQueue::drain() {
    sync([] {});
}

bool SerialQueue::isCurrent() const {
    return QThread::currentThread() == m_thread.get();
}

void runOn(QObject* context, std::function<void()> work) {
    QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

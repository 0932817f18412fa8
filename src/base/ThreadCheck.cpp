/*
 * Tells whether the caller is on the application object's thread, and ends the process when an
 * affinity check fails.
 */
#include "base/ThreadCheck.h"

#include <QCoreApplication>
#include <QThread>

namespace ThreadCheck {

bool isMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void fail(const char* function, const char* what) {
    qFatal("%s must run on %s", function, what);
}

} // namespace ThreadCheck

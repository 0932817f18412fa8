/*
 * Keeps one chain of maintenance passes going: a finished pass either schedules a timer for the
 * next one or, if a wake came in meanwhile, runs it directly. The running flag keeps a wake from
 * starting a second pass beside a suspended one, and a generation number makes timers that a wake
 * has replaced do nothing.
 */
#include "backend/MaintenanceLoop.h"

#include "backend/AccountServices.h"
#include "backend/Backend.h"
#include "backend/Usage.h"
#include "base/Clock.h"
#include "base/ThreadCheck.h"
#include "core/AuthKeychain.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QPointer>

using namespace Qt::Literals::StringLiterals;

namespace Backend {

MaintenanceLoop::MaintenanceLoop(QObject* parent)
    : QObject(parent) {}

void MaintenanceLoop::start() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_started) {
        m_started = true;
        runPass();
        return;
    }
    // A pass suspends at its co_await, so a wake can arrive in the middle of one. It is only noted
    // here, and several such wakes lead to one extra pass.
    if (m_running) {
        m_wakeAgain = true;
        return;
    }
    ++m_sleepGeneration; // the pass this wake replaces must not run as well
    runPass();
}

void MaintenanceLoop::sleep() {
    // A scheduled timer is not cancelled; it compares its captured generation on firing, and only
    // the latest one may start a pass.
    const quint64 generation = ++m_sleepGeneration;
    Clock::current().schedule(periodMs, this, [this, generation] {
        if (generation == m_sleepGeneration && !m_running) {
            runPass();
        }
    });
}

QCoro::Task<void> MaintenanceLoop::runPass() {
    // The loop may be destroyed while the coroutine is suspended, so this is tested after each
    // co_await before a member is touched.
    QPointer<MaintenanceLoop> self(this);
    m_running = true;
    const bool worked = AuthKeychain::string(u"session"_s).has_value() || inviteToken().has_value();
    if (worked) {
        // Every step's failure is left for a later pass.
        co_await AccountServices::prepareSpeechAccess();
        if (!self) {
            co_return;
        }
        AccountServices::startHistorySync();
        QMetaObject::invokeMethod(
            this, [] { AccountServices::verifyBinding(); }, Qt::QueuedConnection);
        // The count starts at 0 and skips idle passes, so 11 and 23 are the twelfth and
        // twenty-fourth working passes.
        if (m_passes % 12 == 11) {
            co_await flushUsage(true);
            if (!self) {
                co_return;
            }
        }
        ++m_passes;
    }
    m_running = false;
    Q_EMIT passFinished(worked);
    if (std::exchange(m_wakeAgain, false)) {
        runPass();
        co_return;
    }
    sleep();
}

void prewarmSpeechAccess() {
    static MaintenanceLoop* loop = new MaintenanceLoop(QCoreApplication::instance());
    loop->start();
}

} // namespace Backend

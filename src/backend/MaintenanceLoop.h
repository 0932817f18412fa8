#pragma once

#include <QCoroFwd>
#include <QObject>

namespace Backend {

// The background maintenance of the signed-in application: every 300 s (on the current Clock) it prepares
// recognizer access, starts history sync and checks the account binding; every twelfth pass it also flushes
// usage. A pass without a session or invite token does nothing. Runs on the thread it was created on.
class MaintenanceLoop : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 periodMs = 300'000;

    explicit MaintenanceLoop(QObject* parent = nullptr);

    // The first call starts the loop with a pass at once; a later one wakes it for an immediate pass (after
    // the running one, when a pass is running).
    void start();

    bool isStarted() const { return m_started; }
    // Passes that did their work so far.
    int passCount() const { return m_passes; }

Q_SIGNALS:
    // After each pass; `worked` is false for a pass that found no session or invite token.
    void passFinished(bool worked);

private:
    QCoro::Task<void> runPass();
    void sleep();

    bool m_started = false;
    bool m_running = false;
    bool m_wakeAgain = false;
    quint64 m_sleepGeneration = 0;
    int m_passes = 0;
};

// Starts the process's maintenance loop, or wakes it when it already runs. Main thread.
void prewarmSpeechAccess();

} // namespace Backend

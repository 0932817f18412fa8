#pragma once

#include <QMap>
#include <QString>
#include <memory>

class QProcess;

// Runs one test of the current test program again in a new process, for what only a fresh process shows
// (values read back from disk at start-up, process-wide caches). The child inherits the current environment
// (so a TempHome's folders) plus `environment`, and `isChildRun()` is true there.
struct ChildRun {
    int exitCode = -1; // -1 when the child crashed or did not finish
    QString output;    // standard output and error together
};
ChildRun runTestInChild(const QString& testName, const QMap<QString, QString>& environment = {});

// Starts the test in a child as runTestInChild does, without waiting, for tests that stop the child
// themselves (killing it mid-write); its output is read from the returned process.
std::unique_ptr<QProcess> startTestInChild(const QString& testName,
                                           const QMap<QString, QString>& environment = {});

// True inside a process started by runTestInChild; tests meant only for the child skip themselves otherwise.
bool isChildRun();

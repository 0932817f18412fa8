#include "support/ChildProcess.h"

#include <QCoreApplication>
#include <QProcess>

namespace {
const QString childVariable = QStringLiteral("VELMORA_TEST_CHILD");
}

std::unique_ptr<QProcess> startTestInChild(const QString& testName,
                                           const QMap<QString, QString>& environment) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
        env.insert(it.key(), it.value());
    }
    env.insert(childVariable, QStringLiteral("1"));
    auto child = std::make_unique<QProcess>();
    child->setProcessEnvironment(env);
    child->setProcessChannelMode(QProcess::MergedChannels);
    child->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + testName});
    return child;
}

ChildRun runTestInChild(const QString& testName, const QMap<QString, QString>& environment) {
    const std::unique_ptr<QProcess> child = startTestInChild(testName, environment);
    ChildRun run;
    if (!child->waitForFinished(60'000)) {
        child->kill();
        child->waitForFinished();
    } else if (child->exitStatus() == QProcess::NormalExit) {
        run.exitCode = child->exitCode();
    }
    run.output = QString::fromUtf8(child->readAll());
    return run;
}

bool isChildRun() {
    return qEnvironmentVariableIsSet("VELMORA_TEST_CHILD");
}

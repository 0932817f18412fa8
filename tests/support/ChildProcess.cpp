#include "support/ChildProcess.h"

#include "support/TempHome.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

namespace {
const QString childVariable = QStringLiteral("VELMORA_TEST_CHILD");

// The child's temporary folder, inside one of the parent's that goes when the child's process object does: a
// child that is killed or crashes never runs its own clean-up, and its temporary homes would stay behind.
class ChildTemporaryFolder : public QObject {
public:
    explicit ChildTemporaryFolder(QObject* process)
        : QObject(process) {
        m_dir.setAutoRemove(false);
    }
    ~ChildTemporaryFolder() override {
        if (m_dir.isValid()) {
            TempHome::removeTree(m_dir.path());
        }
    }
    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

} // namespace

std::unique_ptr<QProcess> startTestInChild(const QString& testName,
                                           const QMap<QString, QString>& environment) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
        env.insert(it.key(), it.value());
    }
    env.insert(childVariable, QStringLiteral("1"));
    auto child = std::make_unique<QProcess>();
    // Destroyed after the process object has ended the child (its own destructor kills and waits).
    auto* temporary = new ChildTemporaryFolder(child.get());
    if (temporary->isValid() && !environment.contains(QStringLiteral("TMPDIR"))) {
        env.insert(QStringLiteral("TMPDIR"), temporary->path());
    }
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

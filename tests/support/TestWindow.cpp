/*
 * Runs a helper window as a child process and talks with it in lines over its standard input and
 * output. The constructor launches the process and, for the GTK kind, also waits for its greeting;
 * it ends with either m_started set or a failure text. send() writes a command and leaves the
 * waiting to readLine(), which collects output in m_buffer and takes one line off it. Answers
 * carry no identifier, so they match commands by order alone.
 */
#include "support/TestWindow.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>

TestWindow::TestWindow(Kind kind) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    // An inherited NO_AT_BRIDGE would keep GTK from loading its accessibility bridge.
    environment.remove(QStringLiteral("NO_AT_BRIDGE"));
    m_process.setProcessEnvironment(environment);
    // Standard error stays apart, so toolkit warnings are not read as answer lines.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // Hang guards only: many desktops starting at once on a loaded machine can take many seconds.
    constexpr int startLimitMs = 60'000;
    if (kind == Kind::qt) {
        m_process.start(QStringLiteral(VELMORA_QT_TEXT_WINDOW), {});
    } else {
        m_process.start(QStringLiteral("/usr/bin/python3"),
                        {QStringLiteral(VELMORA_SOURCE_DIR "/tests/support/gtk_entry_window.py")});
    }
    if (!m_process.waitForStarted(startLimitMs)) {
        m_startFailure =
            QStringLiteral("the test window's process did not start within 60 s: ") + m_process.errorString();
        return;
    }
    if (kind == Kind::gtk) {
        const std::optional<QByteArray> line = readLine(startLimitMs);
        // An empty optional also differs from STARTED, so a timeout and an early end both land
        // here; the process state tells them apart.
        if (line != QByteArray("STARTED")) {
            m_startFailure = line ? QStringLiteral("the GTK test window said \"%1\" for STARTED")
                                        .arg(QString::fromUtf8(*line))
                             : m_process.state() == QProcess::NotRunning
                                 ? QStringLiteral("the GTK test window ended before it said STARTED")
                                 : QStringLiteral("the GTK test window did not say STARTED within 60 s");
            return;
        }
    }
    m_started = true;
}

TestWindow::~TestWindow() {
    if (m_process.state() == QProcess::NotRunning) {
        return;
    }
    m_process.closeWriteChannel();
    m_process.terminate();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

std::optional<QByteArray> TestWindow::send(const QByteArray& command, int timeoutMs) {
    m_process.write(command + '\n');
    m_process.waitForBytesWritten(1000);
    return readLine(timeoutMs);
}

std::optional<QByteArray> TestWindow::readLine(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        // Reading comes before the exit check, so a line written just before the process ended is
        // still returned. Further lines from the same read stay in m_buffer for the next call.
        m_buffer += m_process.readAllStandardOutput();
        const qsizetype end = m_buffer.indexOf('\n');
        if (end >= 0) {
            const QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            return line;
        }
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning) {
            return std::nullopt;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        m_process.waitForReadyRead(5);
    }
}

QString TestWindow::jsonText(const QByteArray& answer) {
    // For TEXT "a" the payload is "a" with its quotes; the brackets make it an array, since a
    // QJsonDocument holds an array or an object at its top level.
    const QByteArray payload = answer.mid(answer.indexOf(' ') + 1);
    return QJsonDocument::fromJson("[" + payload + "]").array().at(0).toString();
}

QByteArray TestWindow::json(const QString& text) {
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    // Strips the brackets: the 5 bytes ["a"] become the 3 bytes "a", quotes included.
    return array.mid(1, array.size() - 2);
}

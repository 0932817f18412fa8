#include "support/TestWindow.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>

TestWindow::TestWindow(Kind kind) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    environment.remove(QStringLiteral("NO_AT_BRIDGE"));
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    if (kind == Kind::qt) {
        m_process.start(QStringLiteral(VELMORA_QT_TEXT_WINDOW), {});
        m_started = m_process.waitForStarted(30'000);
    } else {
        m_process.start(QStringLiteral("/usr/bin/python3"),
                        {QStringLiteral(VELMORA_SOURCE_DIR "/tests/support/gtk_entry_window.py")});
        m_started = m_process.waitForStarted(30'000) && readLine(10'000) == QByteArray("STARTED");
    }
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
    const QByteArray payload = answer.mid(answer.indexOf(' ') + 1);
    return QJsonDocument::fromJson("[" + payload + "]").array().at(0).toString();
}

QByteArray TestWindow::json(const QString& text) {
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <optional>

// A real window on the test desktop, in a child process: the Qt window (a line edit, a text area and a
// password field, accessibility on) or the GTK 3 entry. Commands go in one a line; each answers one line.
// While waiting for an answer the caller's event loop keeps running, so this process can serve its clipboard
// meanwhile.
class TestWindow {
public:
    enum class Kind { qt, gtk };

    explicit TestWindow(Kind kind);
    ~TestWindow(); // stops the window by its pid
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    bool started() const { return m_started; }
    // Which wait of the start ran out (empty once started).
    const QString& startFailure() const { return m_startFailure; }
    qint64 pid() const { return m_process.processId(); }

    // Sends `command` and returns the answer line (without its line break); empty on a timeout.
    std::optional<QByteArray> send(const QByteArray& command, int timeoutMs = 60'000);
    // The answer's payload after the first word, decoded as a JSON string ("TEXT \"...\"").
    static QString jsonText(const QByteArray& answer);
    static QByteArray json(const QString& text);

private:
    std::optional<QByteArray> readLine(int timeoutMs);

    QProcess m_process;
    QByteArray m_buffer;
    bool m_started = false;
    QString m_startFailure;
};

#pragma once

// A real GTK terminal (GNOME Terminal, MATE Terminal, Xfce Terminal) on the test desktop holding the keyboard
// focus, as XtermWindow is for xterm. Its shell copies every byte that reaches the terminal into a file at
// once (raw mode, no echo). GNOME Terminal's windows belong to its server, which the launcher reaches over
// the session bus: each window gets a server of its own, started as a child of the test like the other
// terminals, so that nothing outlives the test; it takes GNOME Terminal's own name (the one the desktop tells
// it by), so only one such window at a time. The launcher waits for it with gdbus. Settings stay in memory.
// Header only; include it after the other headers (it brings X11TestDesktop.h).

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>
#include <algorithm>

#include "support/X11TestDesktop.h"

class GtkTerminalWindow {
public:
    enum class Kind { gnomeTerminal, mateTerminal, xfceTerminal };

    GtkTerminalWindow(Kind kind, const QString& outputPath)
        : m_kind(kind)
        , m_path(outputPath)
        , m_display(XOpenDisplay(nullptr)) {
        QFile::remove(m_path);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // GNOME Terminal's server refuses to start in a locale that is not UTF-8.
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
        for (QProcess* process : {&m_terminal, &m_launcher}) {
            process->setProcessEnvironment(env);
            process->setStandardOutputFile(QProcess::nullDevice());
            process->setStandardErrorFile(QProcess::nullDevice());
        }
        // The shell's arguments: the script, then the file as its $0.
        const QStringList shell = {QStringLiteral("sh"), QStringLiteral("-c"),
                                   QStringLiteral("stty raw -echo && touch \"$0\" && exec cat > \"$0\""),
                                   m_path};
        switch (kind) {
        case Kind::gnomeTerminal:
            m_terminal.start(QStringLiteral("/usr/libexec/gnome-terminal-server"), QStringList());
            m_shell = shell;
            break;
        case Kind::mateTerminal:
            m_terminal.start(QStringLiteral("mate-terminal"),
                             QStringList{QStringLiteral("--disable-factory"), QStringLiteral("-x")} + shell);
            break;
        case Kind::xfceTerminal:
            m_terminal.start(QStringLiteral("xfce4-terminal"),
                             QStringList{QStringLiteral("--disable-server"), QStringLiteral("-x")} + shell);
            break;
        }
    }
    ~GtkTerminalWindow() {
        for (QProcess* process : {&m_launcher, &m_terminal}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        if (m_display) {
            XCloseDisplay(m_display);
        }
    }
    GtkTerminalWindow(const GtkTerminalWindow&) = delete;
    GtkTerminalWindow& operator=(const GtkTerminalWindow&) = delete;

    static const char* name(Kind kind) {
        switch (kind) {
        case Kind::gnomeTerminal:
            return "GNOME Terminal";
        case Kind::mateTerminal:
            return "MATE Terminal";
        case Kind::xfceTerminal:
            return "Xfce Terminal";
        }
        return "";
    }
    static bool installed(Kind kind) {
        switch (kind) {
        case Kind::gnomeTerminal:
            return QFile::exists(QStringLiteral("/usr/libexec/gnome-terminal-server")) &&
                   !QStandardPaths::findExecutable(QStringLiteral("gnome-terminal")).isEmpty();
        case Kind::mateTerminal:
            return !QStandardPaths::findExecutable(QStringLiteral("mate-terminal")).isEmpty();
        case Kind::xfceTerminal:
            return !QStandardPaths::findExecutable(QStringLiteral("xfce4-terminal")).isEmpty();
        }
        return false;
    }

    // The process that owns the window (GNOME Terminal's server).
    qint64 pid() const { return m_terminal.processId(); }
    unsigned long window() const { return m_window; }

    // Waits until the terminal runs its copying shell and its window has the keyboard focus.
    bool focus(int ms = 30'000) {
        QDeadlineTimer deadline(ms);
        m_terminal.waitForStarted(ms);
        while (!deadline.hasExpired() && m_display && m_terminal.state() == QProcess::Running) {
            if (m_kind == Kind::gnomeTerminal && !m_opened) {
                openGnomeTerminalWindow(deadline);
            }
            if (!m_window) {
                m_window = viewableWindowOf(m_display, pid());
            }
            if (m_window && QFile::exists(m_path)) {
                XSetInputFocus(m_display, m_window, RevertToPointerRoot, CurrentTime);
                XSync(m_display, False);
                Window focus = 0;
                int revert = 0;
                XGetInputFocus(m_display, &focus, &revert);
                if (focus == m_window) {
                    return true;
                }
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(10);
        }
        return false;
    }

    QByteArray received() const {
        QFile file(m_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Waits until what the terminal received ends with `tail`; all of it.
    QByteArray receivedUntil(const QByteArray& tail, int ms = 30'000) {
        processEventsUntil([&] { return received().endsWith(tail); }, ms);
        return received();
    }

private:
    // The launcher asks the server for a window once the server is on the session bus (before, it would only
    // say that nobody provides the name).
    void openGnomeTerminalWindow(const QDeadlineTimer& deadline) {
        m_opened = true;
        QProcess wait;
        wait.setStandardOutputFile(QProcess::nullDevice());
        wait.setStandardErrorFile(QProcess::nullDevice());
        const qint64 seconds = std::max<qint64>(1, deadline.remainingTime() / 1000);
        wait.start(QStringLiteral("gdbus"),
                   {QStringLiteral("wait"), QStringLiteral("--session"), QStringLiteral("--timeout"),
                    QString::number(seconds), QStringLiteral("org.gnome.Terminal")});
        if (!wait.waitForFinished(int(seconds * 1000) + 5000) || wait.exitCode() != 0) {
            return;
        }
        m_launcher.start(QStringLiteral("gnome-terminal"), QStringList{QStringLiteral("--")} + m_shell);
        m_launcher.waitForStarted(5000);
    }

    Kind m_kind;
    QString m_path;
    Display* m_display;
    QProcess m_terminal;
    QProcess m_launcher;
    QStringList m_shell;
    bool m_opened = false;
    unsigned long m_window = 0;
};

#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

// How a later start of the program reaches the running application: a local socket beside the
// single-instance lock, in $XDG_RUNTIME_DIR, readable and writable by its owner only. A connection carries
// one command, a short lower-case word and a line feed; the application answers "ok" or "unknown" and a line
// feed, then closes. Only a peer of the same user is heard, only the holder of the single-instance lock
// listens, and a peer that sends too much or takes too long is dropped.
class InstanceChannel : public QObject {
    Q_OBJECT

public:
    // Shows the main window, or the onboarding window while onboarding is needed.
    static inline const QString reopenCommand = QStringLiteral("reopen");
    // Start or stop a round exactly as a tap of the talk key does: for desktops whose own shortcut settings
    // bind a key to a command, where the application cannot hear the key itself (Wayland).
    static inline const QString toggleDictationCommand = QStringLiteral("toggle-dictation");
    static inline const QString toggleTranslationCommand = QStringLiteral("toggle-translation");

    static constexpr int maxCommandBytes = 64;
    static constexpr int maxPeers = 8;
    static constexpr int peerTimeoutMs = 2000;

    // `notListening`: nobody took the connection (no application, or one still launching); `noAnswer`: it was
    // taken but not answered in time, so the command may still be carried out.
    enum class Answer { done, unknownCommand, noAnswer, notListening };

    // `peerTimeoutMs` bounds how long one peer may hold its connection.
    explicit InstanceChannel(QObject* parent = nullptr, int peerTimeout = peerTimeoutMs);
    ~InstanceChannel() override;

    // The socket, or empty when there is no usable runtime folder (or the path is too long for a socket).
    static QString socketPath();

    // What `command` does when a peer sends it. Main thread only.
    void handle(const QString& command, std::function<void()> action);

    // Starts listening; the caller holds the single-instance lock, so a socket file left by a program that
    // ended is replaced. False when there is nowhere to listen.
    bool listen();
    bool isListening() const { return m_listener >= 0; }

    // From another process: sends `command` to the running application and waits at most `waitMs` for the
    // answer. Needs no application object.
    static Answer send(const QString& command, int waitMs);

private:
    struct Peer;

    void acceptPeers();
    void readFrom(Peer* peer);
    void drop(Peer* peer);

    int m_peerTimeout;
    int m_listener = -1;
    QString m_path;
    QSocketNotifier* m_notifier = nullptr;
    QHash<QString, std::function<void()>> m_actions;
    std::vector<std::unique_ptr<Peer>> m_peers;
};

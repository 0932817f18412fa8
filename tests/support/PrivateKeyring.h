#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <atomic>
#include <memory>
#include <thread>

// A bus and a gnome-keyring of the test's own, whose login keyring has a known password, so the keyring can
// be restarted locked, as after a log-in that did not unlock it. Nothing is started on demand on its bus: an
// unlock prompt fails at once unless a KeyringPrompter answers it. Stops everything it started.
class PrivateKeyring {
public:
    // What the bus starts on demand: nothing, or a Secret Service that never comes up (a keyring installed
    // but unable to start), which the bus gives up on after `startTimeoutMs`.
    enum class OnDemand { nothing, hangingKeyring };

    explicit PrivateKeyring(OnDemand onDemand = OnDemand::nothing, int startTimeoutMs = 3000);
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // Whether dbus-daemon and gnome-keyring-daemon are installed.
    static bool available();

    QString busAddress() const { return m_address; }

    // Starts the daemon; with `unlocked` it is given the password, which creates or unlocks the login
    // keyring.
    bool startKeyring(bool unlocked);
    void stopKeyring();
    // A locked login keyring: created unlocked once, then the daemon restarted without the password.
    bool startLocked();
    // Stops the running daemon (SIGSTOP) or lets it go on (SIGCONT): a keyring that a loaded machine or its
    // own start keeps from answering. Its name stays owned, and calls to it wait.
    bool pauseKeyring();
    bool resumeKeyring();

private:
    bool waitForService(bool present);

    QTemporaryDir m_dir;
    QProcess m_bus;
    QProcess m_keyring;
    QString m_address;
};

// A keyring that hangs: owns the Secret Service's name on a PrivateKeyring's bus and never answers a call.
class SilentSecretService {
public:
    explicit SilentSecretService(const QString& busAddress);
    ~SilentSecretService();
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;

    // Whether it owns the name.
    bool ready() const { return m_ready; }
    // The calls it left unanswered so far.
    int calls() const { return m_calls.load(); }

private:
    struct _GDBusConnection* m_bus = nullptr;
    unsigned m_filter = 0;
    bool m_ready = false;
    std::atomic<int> m_calls{0};
};

// The desktop's prompter for the keyring's unlock prompts (the name gnome-keyring asks to show them), on a
// PrivateKeyring's bus: it counts the prompts and answers each as a user would who cancels at once (`refuse`)
// or never answers (`hold`).
class KeyringPrompter {
public:
    enum class Answer { refuse, hold };

    KeyringPrompter(const QString& busAddress, Answer answer);
    ~KeyringPrompter();
    KeyringPrompter(const KeyringPrompter&) = delete;
    KeyringPrompter& operator=(const KeyringPrompter&) = delete;

    // Whether it owns the prompter's name on the bus.
    bool ready() const { return m_ready.load(); }
    // The prompts gnome-keyring asked for so far.
    int prompts() const { return m_prompts.load(); }

    struct Loop;

private:
    std::unique_ptr<Loop> m_loop;
    std::atomic<bool> m_ready{false};
    std::atomic<int> m_prompts{0};
    std::thread m_thread;
};

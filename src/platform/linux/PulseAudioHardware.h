#pragma once

#include "platform/AudioHardware.h"

#include <memory>
#include <mutex>

// The devices of the PulseAudio server (also pipewire-pulse) named by $PULSE_SERVER or the session's default.
// One connection, on PulseAudio's own thread ("velmora.pulse"), serves every call; it is made at the first
// call and made again after the server went away. Each call waits for its answer with a deadline, so a server
// that hangs or is gone costs at most that long. Never starts a server.
class PulseAudioHardware final : public AudioHardware {
public:
    PulseAudioHardware();
    ~PulseAudioHardware() override;

    QList<Device> inputDevices() override;
    std::optional<Device> defaultInput() override;
    std::optional<Device> defaultOutput() override;
    std::optional<Device> outputDevice(const QString& uid) override;
    std::optional<bool> outputMuted(const QString& uid) override;
    bool setOutputMuted(const QString& uid, bool muted) override;
    void observeDefaults(std::function<void()> changed) override;

    // How long one call may take, connection included.
    static constexpr int callDeadlineMs = 1500;

    struct Connection;

private:
    struct Observer;
    std::unique_ptr<Connection> m_connection;
    std::mutex m_observerLock;
    std::unique_ptr<Observer> m_observer;
};

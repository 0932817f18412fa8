#pragma once

#include "platform/AudioHardware.h"

#include <memory>
#include <mutex>

// The devices of the PulseAudio server (also pipewire-pulse) named by $PULSE_SERVER or the session's default.
// Each call opens its own short connection with a deadline, so a server that hangs or is gone costs at most
// that long and no call shares state with another thread's. Never starts a server.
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

private:
    struct Observer;
    std::mutex m_observerLock;
    std::unique_ptr<Observer> m_observer;
};

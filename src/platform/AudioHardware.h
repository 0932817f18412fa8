#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <optional>

// The sound server's devices: the inputs a microphone can be chosen from, the default input and output, and
// the output's mute switch. Devices are named by a persistent unique id (the server's device name) and carry
// the server's current numeric id and a display name. Every call is bounded in time and absorbs the server's
// errors: an unreachable server reads as no devices, unknown values and failed writes. Callable from any
// thread, except observeDefaults (main thread).
class AudioHardware {
public:
    struct Device {
        quint32 id = 0;
        QString uid;
        QString name;
        bool operator==(const Device&) const = default;
    };

    virtual ~AudioHardware() = default;

    // Devices that record sound (never the monitors of outputs), in the server's order.
    virtual QList<Device> inputDevices() = 0;
    virtual std::optional<Device> defaultInput() = 0;
    virtual std::optional<Device> defaultOutput() = 0;
    // The output device whose unique id is `uid`, when it is attached.
    virtual std::optional<Device> outputDevice(const QString& uid) = 0;

    // The output's mute switch; nothing when it cannot be read.
    virtual std::optional<bool> outputMuted(const QString& uid) = 0;
    // False when the switch could not be set.
    virtual bool setOutputMuted(const QString& uid, bool muted) = 0;

    // Calls `changed` on the main thread after the default input or output may have changed, for the life of
    // the process; also once when listening has begun, for a change made while it was starting.
    virtual void observeDefaults(std::function<void()> changed) = 0;

    // The sound server's devices unless a test installed its own.
    static AudioHardware& current();
    static void setCurrent(AudioHardware* hardware); // nullptr restores the server's
};

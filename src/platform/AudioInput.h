#pragma once

#include "base/Error.h"

#include <QByteArrayView>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// One recording stream from an input device (the design's audio engine with its input tap). An input is
// opened (set up with its device, ready to start at once, but not recording: no sound reaches it), started
// once and stopped; it is made, used and destroyed on one thread with an event loop, and calls its handlers
// there. Tests install a factory of their own.
class AudioInput {
public:
    enum class SampleType { UInt8, Int16, Int32, Float };

    struct Format {
        int sampleRate = 0;
        int channels = 0;
        SampleType sampleType = SampleType::Float;

        int bytesPerFrame() const;
        // Such as "48000 Hz, 2 ch, float32 interleaved".
        QString description() const;
    };

    // Interleaved frames in format(), in the order they were recorded; any length, whole frames.
    using DataHandler = std::function<void(QByteArrayView frames)>;
    // The stream stopped by itself: the device went away, the server failed.
    using FailureHandler = std::function<void(const QString& reason)>;

    // Thrown by open (code 2: no input device or no usable format) and start (code 3: the stream did not
    // start), with domain "AudioInput".
    class Failure : public Error {
    public:
        Failure(qint64 code, const QString& description);
    };

    virtual ~AudioInput() = default;

    virtual Format format() const = 0;
    // The device's unique id and display name.
    virtual QString deviceUID() const = 0;
    virtual QString deviceName() const = 0;
    // Whether the device is asked for a different format than the one it prefers; for the log only.
    virtual bool voiceProcessing() const { return false; }

    // Throws Failure; each handler is called on this input's thread until stop().
    virtual void start(DataHandler data, FailureHandler failure) = 0;
    // Hands over what was recorded up to now, then stops; no handler is called afterwards.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // Whether an opened input can still start: false once the server dropped it. Any thread.
    virtual bool isConnected() const { return true; }

    // Opens the device with the unique id `deviceUID`, or the system's default input when it is absent or
    // names no attached device (`selectionFailed` then tells whether a named device could not be used).
    // Throws Failure.
    static std::unique_ptr<AudioInput> open(const std::optional<QString>& deviceUID,
                                            bool* selectionFailed = nullptr);

    using Factory = std::function<std::unique_ptr<AudioInput>(const std::optional<QString>& deviceUID,
                                                              bool* selectionFailed)>;
    // Installs the factory open() uses; an empty one restores the system's. For tests.
    static void setFactory(Factory factory);

    // The first channel of `frames` as float samples in -1...1, into `out` (resized, reused).
    static void firstChannel(const Format& format, QByteArrayView frames, std::vector<float>& out);
};

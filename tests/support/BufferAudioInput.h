#pragma once

#include "platform/AudioInput.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

// Audio from buffers and WAV files in place of a microphone. A test fills a BufferAudioSource and installs it
// (AudioInput::setFactory through install()); every input opened afterwards plays the source's frames from
// the start in bursts on a timer of the capture thread, then stays silent. Failures can be planted: opening
// without a device, a stream that does not start, and a device that goes away after some bytes.
class BufferAudioSource : public std::enable_shared_from_this<BufferAudioSource> {
public:
    static std::shared_ptr<BufferAudioSource> make(const AudioInput::Format& format, QByteArray frames);
    // The frames of a WAV file; nothing when it cannot be read.
    static std::shared_ptr<BufferAudioSource> fromWav(const QString& path);

    // Installs this source as the factory of AudioInput::open; removed by uninstall() (and by the destructor
    // of the Installation it returns).
    struct Installation {
        ~Installation();
    };
    [[nodiscard]] std::unique_ptr<Installation> install();

    AudioInput::Format format;
    QByteArray frames;
    int burstFrames = 4096; // frames per timer tick
    int intervalMs = 2;
    // Planted failures.
    bool noDevice = false;                 // open() throws code 2
    bool startFails = false;               // start() throws code 3
    qint64 failAfterBytes = -1;            // the stream fails after delivering this many bytes
    bool failEveryInput = false;           // ... in every input opened, not only the first
    std::atomic<bool> disconnected{false}; // every input reads as dropped by its server
    // The device uid each open asked for, last first; and how many inputs were opened.
    std::optional<QString> lastRequestedUID;
    std::atomic<int> opened{0};
    std::atomic<int> started{0};
};

// Tones for tests: `seconds` of a sine of `hertz` at `amplitude` in every channel, or per channel when
// `perChannelHertz` is given (0 Hz means a constant `amplitude`).
QByteArray makeTone(const AudioInput::Format& format, double seconds, double hertz, double amplitude,
                    const QList<double>& perChannelHertz = {});

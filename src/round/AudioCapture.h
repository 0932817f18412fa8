#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class AudioConverter;
class AudioInput;
class SerialQueue;

// Records the microphone for one dictation round and hands it, chunk by chunk, to one consumer as 16 kHz mono
// signed 16-bit little-endian PCM. The input is read in buffers of 2048 frames at the device's rate (until
// the first chunk has come out, each delivery of the input is a buffer of its own, so the first words leave
// without waiting for 2048 frames); of each
// buffer only the first channel is kept and converted, with the converter's state carried from buffer to
// buffer. The consumer is called on the capture thread ("velmora.capture"), which also prepares the next
// round's capture ahead of time and owns the prepared slot. Start, stop and the checks run on the main
// thread.
class AudioCapture : public std::enable_shared_from_this<AudioCapture> {
public:
    // Domain "Velmora": code 1 no converter for the device's format, 2 no input device, 3 unreadable audio
    // file. A stream that does not start is thrown as the platform's AudioInput::Failure.
    class Failure : public Error {
    public:
        Failure(qint64 code, const QString& description);
    };

    using DataHandler = std::function<void(const QByteArray& pcm)>;

    static constexpr int targetRate = 16000;
    static constexpr int tapFrames = 2048;
    static constexpr int noAudioCheckMs = 1500;

    // A new capture with no consumer; prepared by nobody yet.
    static std::shared_ptr<AudioCapture> create();
    ~AudioCapture();
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // The capture thread: prepares captures, runs the inputs and calls the consumers.
    static SerialQueue& prepareQueue();

    // Main thread, at launch and after every round: when the microphone may be used, prepares the next
    // round's capture for the microphone setting `micUID` on the capture thread. Returns that permission.
    static bool warmUp(const std::optional<QString>& micUID);
    // Capture thread: fills the prepared slot unless it holds a capture that is still current.
    static void prepare(const std::optional<QString>& micUID);
    // Main thread: the prepared capture when it still matches the default input and `micUID`; the slot is
    // empty afterwards. Waits for the capture thread's work queued before.
    static std::shared_ptr<AudioCapture> takePrepared(const std::optional<QString>& micUID);

    // Main thread, before start.
    void setOnData(DataHandler handler) { m_onData = std::move(handler); }
    // Main thread: starts recording from the input for `micUID` (the prepared one when still current).
    // Throws Failure or AudioInput::Failure; the capture then is not running and is dropped.
    void start(const std::optional<QString>& micUID);
    // Main thread: stops, delivers what was recorded up to now and logs the summary. A capture is never
    // started again.
    void stop();

    // Any thread: the whole WAV or AIFF file at `path` in the target format; empty when its format cannot be
    // converted. Throws Failure (code 3) when the file cannot be read.
    static QByteArray decodeFile(const QString& path);

    // Output room for one buffer of `frames` at `rate`: frames × 16000 / rate + 32, truncated.
    static qsizetype outputCapacity(qsizetype frames, double rate);

    struct Statistics {
        qint64 tapCalls = 0;
        qint64 convertFails = 0;
        qint64 frames = 0;
        float peak = 0;
        double rms = 0;
        qint64 firstCallMs = -1;
    };
    Statistics statistics() const;
    bool isPrepared() const { return m_isPrepared; }
    bool wasPrepared() const { return m_wasPrepared; }
    bool isRunning() const { return m_running.load(); }
    qint64 restarts() const { return m_restarts; }

    // The user's message when the microphone cannot start.
    static QString unavailableMessage();

private:
    AudioCapture();

    // Capture thread.
    void prepareEngine(const std::optional<QString>& micUID);
    void configureEngine(const std::optional<QString>& micUID);
    qint64 startEngine();
    void discardPrepared();
    void takeFrames(QByteArrayView bytes);
    void handleBuffer(QByteArrayView frames);
    // Any thread that may read the default input.
    bool preparedIsCurrent(const std::optional<QString>& micUID) const;
    // Main thread.
    void handleConfigurationChange();
    void checkFirstAudio();

    DataHandler m_onData;

    // Capture thread only.
    std::unique_ptr<AudioInput> m_input;
    std::unique_ptr<AudioConverter> m_converter;
    QByteArray m_pending;
    std::vector<float> m_mono;
    int m_frameBytes = 0;
    bool m_flowing = false; // a chunk has come out since the start

    mutable std::mutex m_statLock; // guards the statistics below
    QDateTime m_startedAt;
    qint64 m_tapCalls = 0;
    qint64 m_convertFails = 0;
    qint64 m_frames = 0;
    float m_peak = 0;
    double m_sumSq = 0;
    qint64 m_sumN = 0;
    qint64 m_firstCallMs = -1;

    // Written on the thread that owns the capture at the time (capture thread until taken, then main).
    bool m_observing = false; // prepared or running: the design's configuration observer
    qint64 m_restarts = 0;
    bool m_isPrepared = false;
    quint32 m_preparedInputID = 0;
    std::optional<QString> m_preparedMicUID;
    std::optional<QString> m_micUID;
    bool m_staleConfig = false;
    bool m_wasPrepared = false;
    std::atomic<bool> m_running{false};
    int m_inChannels = 0;
    int m_inRate = 0;
};

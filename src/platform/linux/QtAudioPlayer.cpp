/*
 * Plays a WAV recording from memory on the default output. `load` parses and checks the data and
 * returns a player that holds the frames; `play` opens a sink on the device that is the default at
 * that moment and lets it read from a buffer over them. The end is recognised from the sink going
 * idle with the buffer used up, which then calls `onFinished`.
 */
#include "platform/linux/QtAudioPlayer.h"

#include "base/ThreadCheck.h"
#include "platform/AudioHardware.h"
#include "platform/WavFile.h"

#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QMediaDevices>

namespace {

// Prefers the sink that the server names as its default; Qt's own default is used when there is
// none or no Qt device has that id.
QAudioDevice defaultOutput() {
    const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
    if (const std::optional<AudioHardware::Device> sink = AudioHardware::current().defaultOutput()) {
        for (const QAudioDevice& device : outputs) {
            if (device.id() == sink->uid.toUtf8()) {
                return device;
            }
        }
    }
    return QMediaDevices::defaultAudioOutput();
}

// Recordings with other sample types are not played: `load` returns null for them.
std::optional<QAudioFormat::SampleFormat> sampleFormat(const WavFile::Audio& audio) {
    switch (audio.format.sampleType) {
    case AudioInput::SampleType::Int16:
        return QAudioFormat::Int16;
    case AudioInput::SampleType::Float:
        return QAudioFormat::Float;
    default:
        return std::nullopt;
    }
}

class SinkPlayer final : public AudioPlayer {
public:
    SinkPlayer(QByteArray frames, QAudioFormat format)
        : m_frames(std::move(frames))
        , m_format(format) {
        m_buffer.setData(m_frames);
        m_buffer.open(QIODevice::ReadOnly);
    }
    ~SinkPlayer() override { stop(); }

    // Continues after a pause, otherwise starts from the beginning with a new sink. Returns false
    // when there is no output, when the device does not take the format, or when the sink does not
    // start.
    bool play() override {
        VELMORA_ASSERT_MAIN_THREAD();
        if (m_sink && m_sink->state() == QAudio::SuspendedState) {
            m_sink->resume();
            return m_sink->error() == QAudio::NoError;
        }
        const QAudioDevice device = defaultOutput();
        if (device.isNull() || !device.isFormatSupported(m_format)) {
            return false;
        }
        m_sink = std::make_unique<QAudioSink>(device, m_format);
        QObject::connect(m_sink.get(), &QAudioSink::stateChanged, m_sink.get(), [this](QAudio::State state) {
            // Idle after the buffer has been read to its end is the end of the recording.
            if (state == QAudio::IdleState && m_buffer.atEnd()) {
                // Set before the sink stops, so `currentTime` gives the full duration from here
                // on.
                m_ended = true;
                m_sink->stop();
                if (onFinished) {
                    onFinished();
                }
            }
        });
        m_buffer.seek(0);
        m_ended = false;
        m_sink->start(&m_buffer);
        return m_sink->error() == QAudio::NoError && m_sink->state() != QAudio::StoppedState;
    }

    void pause() override {
        if (m_sink) {
            m_sink->suspend();
        }
    }

    void stop() override {
        if (m_sink) {
            // Disconnected first, so stopping early does not call `onFinished`.
            m_sink->disconnect();
            m_sink->stop();
        }
    }

    double currentTime() const override {
        if (m_ended) {
            return duration();
        }
        // Capped at the duration, so the position never passes the end; 0 before the first play.
        return m_sink ? std::min(duration(), m_sink->processedUSecs() / 1e6) : 0;
    }

    double duration() const override {
        const int frameBytes = m_format.bytesPerFrame();
        // Whole frames over the rate: 96,000 bytes of 16-bit stereo are 24,000 frames, at 48,000
        // Hz 0.5 s.
        return frameBytes > 0 ? double(m_frames.size() / frameBytes) / m_format.sampleRate() : 0;
    }

private:
    QByteArray m_frames;
    QAudioFormat m_format;
    QBuffer m_buffer;
    // Declared after `m_buffer` and so destroyed before it, because the sink reads from the
    // buffer.
    std::unique_ptr<QAudioSink> m_sink;
    bool m_ended = false;
};

} // namespace

namespace QtAudioPlayer {

// Returns null for data that does not parse, a rate of 0 or less, or a channel count outside 1 to
// 8.
std::unique_ptr<AudioPlayer> load(const QByteArray& wav) {
    std::optional<WavFile::Audio> audio = WavFile::parse(wav);
    if (!audio || audio->format.sampleRate <= 0 || audio->format.channels < 1 || audio->format.channels > 8) {
        return nullptr;
    }
    const std::optional<QAudioFormat::SampleFormat> sample = sampleFormat(*audio);
    if (!sample) {
        return nullptr;
    }
    QAudioFormat format;
    format.setSampleRate(audio->format.sampleRate);
    format.setChannelCount(audio->format.channels);
    format.setSampleFormat(*sample);
    return std::make_unique<SinkPlayer>(std::move(audio->frames), format);
}

} // namespace QtAudioPlayer

/*
 * Turns a WAV into a cue that can be replayed on the current default output. `load` parses and
 * filters the file, then hands the samples to a `QtSound`, which keeps them in memory behind a
 * read-only buffer. Each play stops the previous one, looks up the output, and starts a sink that
 * pulls from that buffer.
 */
#include "platform/linux/QtSoundPlayer.h"

#include "base/ThreadCheck.h"
#include "platform/AudioHardware.h"
#include "platform/WavFile.h"

#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QMediaDevices>

namespace {

QAudioDevice defaultOutput() {
    const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
    if (const std::optional<AudioHardware::Device> sink = AudioHardware::current().defaultOutput()) {
        for (const QAudioDevice& device : outputs) {
            // Qt's device id is a byte array, so the uid is compared as UTF-8; without a match,
            // Qt's own default is used.
            if (device.id() == sink->uid.toUtf8()) {
                return device;
            }
        }
    }
    return QMediaDevices::defaultAudioOutput();
}

class QtSound final : public SoundPlayer::Sound {
public:
    explicit QtSound(WavFile::Audio audio)
        : m_samples(std::move(audio.frames)) {
        // Only `frames` was moved out above, so `audio.format` is still intact here.
        m_format.setSampleRate(audio.format.sampleRate);
        m_format.setChannelCount(audio.format.channels);
        m_format.setSampleFormat(QAudioFormat::Int16);
        m_buffer.setData(m_samples);
        m_buffer.open(QIODevice::ReadOnly);
    }
    ~QtSound() override {
        if (m_sink) {
            m_sink->stop();
        }
    }

    void play() override {
        VELMORA_ASSERT_MAIN_THREAD();
        stop();
        // The output is chosen at each play, so a cue follows the default output when it changes.
        const QAudioDevice device = defaultOutput();
        if (device.isNull()) {
            return;
        }
        // A sink is bound to its device, so it is rebuilt only when the output differs.
        if (!m_sink || m_device != device) {
            m_sink = std::make_unique<QAudioSink>(device, m_format);
            m_device = device;
        }
        // The last play left the read position wherever it ended; without the rewind a finished
        // cue would replay as silence.
        m_buffer.seek(0);
        m_sink->start(&m_buffer);
    }
    void stop() override {
        VELMORA_ASSERT_MAIN_THREAD();
        if (m_sink) {
            m_sink->stop();
        }
    }

private:
    QByteArray m_samples;
    QAudioFormat m_format;
    QBuffer m_buffer;
    QAudioDevice m_device;
    // Declared after `m_buffer`, so it is destroyed first and never outlives the device it reads
    // from.
    std::unique_ptr<QAudioSink> m_sink;
};

} // namespace

std::unique_ptr<SoundPlayer::Sound> QtSoundPlayer::load(const QByteArray& wav) {
    std::optional<WavFile::Audio> audio = WavFile::parse(wav);
    if (!audio || audio->format.sampleType != AudioInput::SampleType::Int16 || audio->format.channels > 8) {
        return nullptr;
    }
    return std::make_unique<QtSound>(std::move(*audio));
}

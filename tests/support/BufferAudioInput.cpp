/*
 * Plays prepared bytes through the AudioInput interface so that tests need no microphone.
 * install() sets a factory that builds one input per open; a timer in that input then passes the
 * source's frames to the data handler burst by burst, and reports a planted failure once the
 * chosen byte is reached. All inputs of one source share its settings and counters, but each keeps
 * its own position. makeTone() computes sample data that can serve as such frames.
 */
#include "support/BufferAudioInput.h"

#include "platform/WavFile.h"

#include <QFile>
#include <QTimer>
#include <QtEndian>
#include <cmath>
#include <cstring>
#include <numbers>

using namespace Qt::Literals::StringLiterals;

namespace {

class BufferAudioInput final : public AudioInput {
public:
    BufferAudioInput(std::shared_ptr<BufferAudioSource> source, bool first)
        : m_source(std::move(source))
        , m_first(first) {
        m_timer.setInterval(m_source->intervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { tick(); });
    }

    Format format() const override { return m_source->format; }
    QString deviceUID() const override { return u"buffer"_s; }
    QString deviceName() const override { return u"Buffer"_s; }

    void start(DataHandler data, FailureHandler failure) override {
        if (m_source->startFails) {
            throw Failure(3, u"input stream did not start (planted)"_s);
        }
        ++m_source->started;
        m_data = std::move(data);
        m_failure = std::move(failure);
        m_running = true;
        m_timer.start();
    }
    void stop() override {
        m_running = false;
        m_timer.stop();
        m_data = nullptr;
        m_failure = nullptr;
    }
    bool isRunning() const override { return m_running; }
    bool isConnected() const override { return !m_source->disconnected; }

private:
    void tick() {
        if (!m_running) {
            return;
        }
        const qsizetype frameBytes = m_source->format.bytesPerFrame();
        // Near the end only the rest is left: 20,000 bytes at 8,192 a tick give 8,192, 8,192 and
        // 3,616. After that the length is 0 and the timer runs on without data.
        qsizetype length =
            std::min<qsizetype>(m_source->burstFrames * frameBytes, m_source->frames.size() - m_at);
        const qint64 failAt = m_first || m_source->failEveryInput ? m_source->failAfterBytes : -1;
        if (failAt >= 0 && m_at + length >= failAt) {
            // Cuts the burst so that exactly failAt bytes go out: with 10,000 and bursts of 8,192,
            // the second tick delivers 1,808. A value beyond the end of the frames is never
            // reached.
            length = std::max<qint64>(0, failAt - m_at);
        }
        if (length > 0 && m_data) {
            m_data(QByteArrayView(m_source->frames).sliced(m_at, length));
            m_at += length;
        }
        if (failAt >= 0 && m_at >= failAt && m_running) {
            m_running = false;
            m_timer.stop();
            // Calls a copy, since the handler may call stop(), which empties m_failure while it
            // would still be running.
            if (FailureHandler failure = m_failure) {
                failure(u"device removed (planted)"_s);
            }
        }
    }

    std::shared_ptr<BufferAudioSource> m_source;
    bool m_first;
    QTimer m_timer;
    // Neither start() nor stop() resets this, so a restarted input goes on where it stopped.
    qsizetype m_at = 0;
    DataHandler m_data;
    FailureHandler m_failure;
    bool m_running = false;
};

} // namespace

std::shared_ptr<BufferAudioSource> BufferAudioSource::make(const AudioInput::Format& format,
                                                           QByteArray frames) {
    auto source = std::make_shared<BufferAudioSource>();
    source->format = format;
    source->frames = std::move(frames);
    return source;
}

std::shared_ptr<BufferAudioSource> BufferAudioSource::fromWav(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    const std::optional<WavFile::Audio> audio = WavFile::parse(file.readAll());
    return audio ? make(audio->format, audio->frames) : nullptr;
}

BufferAudioSource::Installation::~Installation() {
    AudioInput::setFactory({});
}

std::unique_ptr<BufferAudioSource::Installation> BufferAudioSource::install() {
    // Weak, so the installed factory does not keep the source alive; once it is gone, opening
    // fails as if there were no device. weak_from_this() needs a source owned by a shared_ptr, as
    // make() returns.
    std::weak_ptr<BufferAudioSource> weak = weak_from_this();
    AudioInput::setFactory([weak](const std::optional<QString>& uid, bool*) -> std::unique_ptr<AudioInput> {
        std::shared_ptr<BufferAudioSource> source = weak.lock();
        if (!source || source->noDevice) {
            throw AudioInput::Failure(2, u"no input device (fmt=none)"_s);
        }
        source->lastRequestedUID = uid;
        // fetch_add returns the old count, so exactly one open sees 0 even when several run at
        // once. Opens refused above are not counted.
        const bool first = source->opened.fetch_add(1) == 0;
        return std::make_unique<BufferAudioInput>(source, first);
    });
    return std::make_unique<Installation>();
}

QByteArray makeTone(const AudioInput::Format& format, double seconds, double hertz, double amplitude,
                    const QList<double>& perChannelHertz) {
    const auto frames = static_cast<qsizetype>(seconds * format.sampleRate);
    QByteArray out(frames * format.bytesPerFrame(), Qt::Uninitialized);
    char* at = out.data();
    for (qsizetype i = 0; i < frames; ++i) {
        for (int c = 0; c < format.channels; ++c) {
            const double f = c < perChannelHertz.size() ? perChannelHertz[c] : hertz;
            const double value = f == 0 ? amplitude
                                        : amplitude * std::sin(2 * std::numbers::pi * f *
                                                               static_cast<double>(i) / format.sampleRate);
            switch (format.sampleType) {
            case AudioInput::SampleType::Float: {
                const float sample = static_cast<float>(value);
                std::memcpy(at, &sample, 4);
                at += 4;
                break;
            }
            case AudioInput::SampleType::Int16:
                // Scaling by 32,767 maps -1 to 1 onto -32,767 to 32,767, so amplitude must stay
                // within 1 to fit the type.
                qToLittleEndian(static_cast<qint16>(std::lround(value * 32767)), at);
                at += 2;
                break;
            case AudioInput::SampleType::Int32:
                qToLittleEndian(static_cast<qint32>(std::llround(value * 2147483647.0)), at);
                at += 4;
                break;
            // Unsigned samples centre on 128: 0 gives 128, 1 gives 255 and -1 gives 1.
            case AudioInput::SampleType::UInt8:
                *at++ = static_cast<char>(static_cast<quint8>(std::lround(value * 127 + 128)));
                break;
            }
        }
    }
    return out;
}

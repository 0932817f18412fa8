/*
 * Picks who opens an input and does the arithmetic on interleaved samples. Opening goes to the
 * installed factory, or to PulseAudio when the factory is empty; that factory is shared state
 * behind a lock. The frame size follows from channel count and sample width, and the conversion to
 * float steps through the bytes by it.
 */
#include "platform/AudioInput.h"

#include "platform/linux/PulseAudioInput.h"

#include <QtEndian>
#include <cstring>
#include <mutex>

using namespace Qt::Literals::StringLiterals;

namespace {
std::mutex factoryLock;
// A function-local static is built on first use, so it is ready even for a caller that runs during
// static initialization.
AudioInput::Factory& installedFactory() {
    static AudioInput::Factory factory;
    return factory;
}

int bytesPerSample(AudioInput::SampleType type) {
    switch (type) {
    case AudioInput::SampleType::UInt8:
        return 1;
    case AudioInput::SampleType::Int16:
        return 2;
    case AudioInput::SampleType::Int32:
    case AudioInput::SampleType::Float:
        return 4;
    }
    return 4;
}
} // namespace

// Without channels the size is 0, which firstChannel checks before dividing by it. Two Int16
// channels give 2 * 2 = 4.
int AudioInput::Format::bytesPerFrame() const {
    return channels > 0 ? channels * bytesPerSample(sampleType) : 0;
}

QString AudioInput::Format::description() const {
    QString type;
    switch (sampleType) {
    case SampleType::UInt8:
        type = u"uint8"_s;
        break;
    case SampleType::Int16:
        type = u"int16"_s;
        break;
    case SampleType::Int32:
        type = u"int32"_s;
        break;
    case SampleType::Float:
        type = u"float32"_s;
        break;
    }
    return u"%1 Hz, %2 ch, %3 interleaved"_s.arg(sampleRate).arg(channels).arg(type);
}

AudioInput::Failure::Failure(qint64 code, const QString& description)
    : Error(u"AudioInput"_s, code, description) {}

std::unique_ptr<AudioInput> AudioInput::open(const std::optional<QString>& deviceUID, bool* selectionFailed) {
    Factory factory;
    {
        // Only the copy is made under the lock, so the factory may itself call setFactory without
        // a deadlock.
        std::lock_guard lock(factoryLock);
        factory = installedFactory();
    }
    if (selectionFailed) {
        *selectionFailed = false;
    }
    if (factory) {
        return factory(deviceUID, selectionFailed);
    }
    return PulseAudioInput::open(deviceUID, selectionFailed);
}

void AudioInput::setFactory(Factory factory) {
    std::lock_guard lock(factoryLock);
    installedFactory() = std::move(factory);
}

void AudioInput::firstChannel(const Format& format, QByteArrayView frames, std::vector<float>& out) {
    const int frameBytes = format.bytesPerFrame();
    if (frameBytes <= 0) {
        out.clear();
        return;
    }
    // Whole frames only: 10 bytes of 4-byte frames give 2, and the last 2 bytes are ignored.
    const qsizetype count = frames.size() / frameBytes;
    out.resize(static_cast<size_t>(count));
    const char* data = frames.data();
    for (qsizetype i = 0; i < count; ++i) {
        const char* sample = data + i * frameBytes;
        float value = 0;
        switch (format.sampleType) {
        case SampleType::UInt8:
            // Silence is 128 here: 0 becomes -1, 128 becomes 0 and 255 becomes about 0.992. The
            // cast to quint8 matters where char is signed.
            value = (static_cast<float>(static_cast<quint8>(*sample)) - 128.0f) / 128.0f;
            break;
        case SampleType::Int16:
            value = static_cast<float>(qFromLittleEndian<qint16>(sample)) / 32768.0f;
            break;
        case SampleType::Int32:
            value = static_cast<float>(static_cast<double>(qFromLittleEndian<qint32>(sample)) / 2147483648.0);
            break;
        case SampleType::Float:
            // Copied bytewise, since the view need not be aligned for a float.
            std::memcpy(&value, sample, sizeof value);
            break;
        }
        out[static_cast<size_t>(i)] = value;
    }
}

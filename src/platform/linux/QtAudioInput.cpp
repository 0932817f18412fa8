/*
 * Records from an input device through Qt Multimedia and passes whole frames to the caller's
 * handler. `open` picks a device and a sample format but starts nothing; `start` creates the audio
 * source, and from then on its data signal and a timer both lead to `drain`. `drain` keeps an
 * incomplete last frame for the next round, and `checkState` turns a stop with an error into one
 * failure call. The handlers run on the thread of the poll timer, and `m_running` gates both
 * paths.
 */
#include "platform/linux/QtAudioInput.h"

#include "platform/AudioHardware.h"

#include <QAudioSource>
#include <QMediaDevices>

using namespace Qt::Literals::StringLiterals;

namespace {

// A format without a counterpart gives nullopt, which makes `open` throw rather than deliver
// samples that would be misread.
std::optional<AudioInput::SampleType> sampleType(QAudioFormat::SampleFormat format) {
    switch (format) {
    case QAudioFormat::UInt8:
        return AudioInput::SampleType::UInt8;
    case QAudioFormat::Int16:
        return AudioInput::SampleType::Int16;
    case QAudioFormat::Int32:
        return AudioInput::SampleType::Int32;
    case QAudioFormat::Float:
        return AudioInput::SampleType::Float;
    default:
        return std::nullopt;
    }
}

QString describe(const QAudioFormat& format) {
    return u"%1 Hz, %2 ch, sample format %3"_s.arg(format.sampleRate())
        .arg(format.channelCount())
        .arg(static_cast<int>(format.sampleFormat()));
}

} // namespace

// Tries in turn the device asked for, the server's default source, Qt's default input and the
// first in the list. A missing device that was asked for sets `selectionFailed` and moves on to
// the next choice. Throws code 2 when there is no device or no usable format.
std::unique_ptr<AudioInput> QtAudioInput::open(const std::optional<QString>& deviceUID,
                                               bool* selectionFailed) {
    const QList<QAudioDevice> devices = QMediaDevices::audioInputs();
    if (devices.isEmpty()) {
        throw Failure(2, u"no input device (fmt=none)"_s);
    }
    auto byId = [&](const QByteArray& id) -> std::optional<QAudioDevice> {
        for (const QAudioDevice& device : devices) {
            // An empty id matches nothing, so it falls through to the next choice.
            if (!id.isEmpty() && device.id() == id) {
                return device;
            }
        }
        return std::nullopt;
    };
    std::optional<QAudioDevice> chosen;
    if (deviceUID) {
        chosen = byId(deviceUID->toUtf8());
        if (!chosen && selectionFailed) {
            *selectionFailed = true;
        }
    }
    if (!chosen) {
        if (const std::optional<AudioHardware::Device> input = AudioHardware::current().defaultInput()) {
            // Finds a match only where the server's name for the source equals Qt's id for the
            // device.
            chosen = byId(input->uid.toUtf8());
        }
    }
    if (!chosen) {
        const QAudioDevice fallback = QMediaDevices::defaultAudioInput();
        chosen = fallback.isNull() ? devices.first() : fallback;
    }

    const QAudioFormat preferred = chosen->preferredFormat();
    if (preferred.sampleRate() <= 0 || preferred.channelCount() <= 0) {
        throw Failure(2, u"no input device (fmt="_s + describe(preferred) + u")"_s);
    }
    // Float samples when the device gives them, so nothing is lost before conversion.
    QAudioFormat format = preferred;
    // Changes the sample type alone; rate and channel count stay as the device prefers them, so a
    // 44,100 Hz mono device is asked for 44,100 Hz mono float.
    format.setSampleFormat(QAudioFormat::Float);
    if (!chosen->isFormatSupported(format)) {
        format = preferred;
    }
    const std::optional<SampleType> type = sampleType(format.sampleFormat());
    if (!type) {
        throw Failure(2, u"no input device (fmt="_s + describe(format) + u")"_s);
    }
    // Both formats describe the same bytes: Qt's opens the device, the other tells the caller and
    // `drain` the size of a frame.
    return std::make_unique<QtAudioInput>(*chosen, format,
                                          Format{format.sampleRate(), format.channelCount(), *type});
}

QtAudioInput::QtAudioInput(const QAudioDevice& device, const QAudioFormat& format, Format ownFormat)
    : m_device(device)
    , m_qtFormat(format)
    , m_format(ownFormat) {
    m_poll.setInterval(10);
    QObject::connect(&m_poll, &QTimer::timeout, &m_poll, [this] { drain(); });
}

// The handlers go first and the source is disconnected before it stops, so destruction calls
// neither of them.
QtAudioInput::~QtAudioInput() {
    m_data = nullptr;
    m_failure = nullptr;
    m_poll.stop();
    if (m_source) {
        m_source->disconnect();
        m_source->stop();
    }
}

QString QtAudioInput::deviceUID() const {
    return QString::fromUtf8(m_device.id());
}

QString QtAudioInput::deviceName() const {
    return m_device.description();
}

void QtAudioInput::start(DataHandler data, FailureHandler failure) {
    m_source = std::make_unique<QAudioSource>(m_device, m_qtFormat);
    // A quarter second of room, so a busy thread loses nothing between two reads.
    m_source->setBufferSize(m_qtFormat.bytesForDuration(250'000));
    m_stream = m_source->start();
    if (!m_stream || m_source->error() != QAudio::NoError) {
        // Read before the reset, which destroys the source that holds the error.
        const int error = static_cast<int>(m_source->error());
        m_source.reset();
        m_stream = nullptr;
        throw Failure(3, u"input stream did not start (error %1)"_s.arg(error));
    }
    m_data = std::move(data);
    m_failure = std::move(failure);
    // Set before the signals are connected and the timer starts, since `drain` and `checkState` do
    // nothing while it is false.
    m_running = true;
    QObject::connect(m_stream, &QIODevice::readyRead, &m_poll, [this] { drain(); });
    QObject::connect(m_source.get(), &QAudioSource::stateChanged, &m_poll, [this] { checkState(); });
    m_poll.start();
}

void QtAudioInput::stop() {
    if (!m_running) {
        return;
    }
    // Must come before `m_running` is cleared, or the last samples would stay unread.
    drain();
    m_running = false;
    m_poll.stop();
    // Disconnected before the stop, so the change of state it causes does not reach `checkState`.
    m_source->disconnect();
    m_source->stop();
    m_data = nullptr;
    m_failure = nullptr;
}

// May be called more often than data arrives: the signal and the timer can both fire for the same
// samples, and the second call then reads nothing.
void QtAudioInput::drain() {
    if (!m_running || !m_stream) {
        return;
    }
    const QByteArray bytes = m_stream->readAll();
    if (bytes.isEmpty()) {
        return;
    }
    m_partial.append(bytes);
    const int frameBytes = m_format.bytesPerFrame();
    // With 4-byte frames, 1026 bytes give 1024 to pass on and leave 2 in `m_partial`.
    const qsizetype whole = m_partial.size() - m_partial.size() % frameBytes;
    if (whole <= 0) {
        return;
    }
    // Copied out and removed before the handler runs, so a `stop` from inside the handler does not
    // deliver these frames twice.
    const QByteArray frames = m_partial.left(whole);
    m_partial.remove(0, whole);
    if (m_data) {
        m_data(QByteArrayView(frames));
    }
}

void QtAudioInput::checkState() {
    if (!m_running || !m_source) {
        return;
    }
    const QAudio::Error error = m_source->error();
    // A stop without an error is not a failure and is ignored here.
    if (m_source->state() == QAudio::StoppedState && error != QAudio::NoError) {
        m_running = false;
        m_poll.stop();
        // Called through a copy, after `m_running` is cleared, so a `stop` from inside the handler
        // returns at once.
        if (FailureHandler failure = m_failure) {
            failure(u"input stream stopped (error %1)"_s.arg(static_cast<int>(error)));
        }
    }
}

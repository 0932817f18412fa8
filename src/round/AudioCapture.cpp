/*
 * Records the microphone and hands the sound on in chunks, as one channel at targetRate. The main
 * thread gives the orders, while a serial capture queue opens the input, converts and delivers;
 * start(), stop() and takePrepared() wait for that queue. warmUp() can open an input ahead of time
 * into a single shared slot, takePrepared() takes it out, and start() uses it or opens one itself.
 * From then on takeFrames() cuts the incoming bytes into blocks and handleBuffer() measures,
 * converts and delivers each. decodeFile() brings an audio file to the same form without the
 * queue.
 */
#include "round/AudioCapture.h"

#include "base/LogRedaction.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "core/InterfaceLanguage.h"
#include "platform/AiffFile.h"
#include "platform/AudioConverter.h"
#include "platform/AudioInput.h"
#include "platform/Permissions.h"
#include "platform/WavFile.h"
#include "round/AudioDevices.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <cmath>
#include <exception>

using namespace Qt::Literals::StringLiterals;

static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the converter writes samples in the machine's order");

namespace {

// Capture thread only; kept past the end of main like the thread.
std::shared_ptr<AudioCapture>& preparedSlot() {
    static auto* slot = new std::shared_ptr<AudioCapture>();
    return *slot;
}

qint64 millisecondsSince(const QDateTime& time) {
    return time.msecsTo(QDateTime::currentDateTimeUtc());
}

// Longest audio file decodeFile reads: a frame count must fit in 32 bits, and this bounds memory as well.
constexpr qint64 maxAudioFileBytes = 1024LL * 1024 * 1024;

} // namespace

// Codes used here: 1 when no converter fits the input's rate, 2 when there is no usable input, 3
// when an audio file cannot be opened or read.
AudioCapture::Failure::Failure(qint64 code, const QString& description)
    : Error(u"Velmora"_s, code, description) {}

AudioCapture::AudioCapture()
    : m_startedAt(QDateTime::currentDateTimeUtc()) {}

// Gives each capture a shared owner from the start. weak_from_this() depends on it: without one
// the input's callbacks would hold empty pointers and drop the sound.
std::shared_ptr<AudioCapture> AudioCapture::create() {
    return std::shared_ptr<AudioCapture>(new AudioCapture());
}

AudioCapture::~AudioCapture() {
    // The input belongs to the capture thread: it is stopped and destroyed there.
    if (m_input || m_converter) {
        // The lambda must not use `this`, which is gone by the time it runs, so it takes over the
        // input and the converter. The shared_ptr around each keeps the lambda copyable, which a
        // captured unique_ptr would not.
        auto input = std::make_shared<std::unique_ptr<AudioInput>>(std::move(m_input));
        auto converter = std::make_shared<std::unique_ptr<AudioConverter>>(std::move(m_converter));
        prepareQueue().async([input, converter] {
            if (*input) {
                (*input)->stop();
            }
            input->reset();
            converter->reset();
        });
    }
}

SerialQueue& AudioCapture::prepareQueue() {
    // Never destroyed: inputs may still live on it while the process exits.
    static auto* queue = new SerialQueue(u"velmora.capture"_s);
    return *queue;
}

QString AudioCapture::unavailableMessage() {
    return InterfaceLanguage::localized(u"Can't open the microphone"_s, u"麦克风打不开"_s);
}

qsizetype AudioCapture::outputCapacity(qsizetype frames, double rate) {
    // Written as a negation so that a rate that is not a number ends here as well.
    if (!(rate > 0) || frames < 0) {
        return 0;
    }
    // Room for the converted samples and 32 more: 480 frames at twice the target rate give 240 +
    // 32 = 272. The cap keeps the result within 32 bits.
    const double capacity = static_cast<double>(frames) * (targetRate / rate) + 32;
    return static_cast<qsizetype>(static_cast<quint32>(std::min(capacity, 4294967295.0)));
}

// ---- preparation (capture thread) ----

bool AudioCapture::warmUp(const std::optional<QString>& micUID) {
    VELMORA_ASSERT_MAIN_THREAD();
    // Before the first answer of the sound server the status is not determined yet: prepare all the same.
    const bool authorized =
        Permissions::current().microphoneStatus() != Permissions::MicrophoneStatus::denied;
    if (authorized) {
        // Opening the device happens on the capture queue, so the main thread does not wait for it
        // here.
        prepareQueue().async([micUID] { prepare(micUID); });
    }
    // True says only that permission was not denied. The preparation may still fail later, which
    // shows in the log and in an empty slot.
    return authorized;
}

void AudioCapture::prepare(const std::optional<QString>& micUID) {
    VELMORA_ASSERT_ON_QUEUE(prepareQueue());
    std::shared_ptr<AudioCapture>& slot = preparedSlot();
    if (slot) {
        // Repeated warm-ups with the same microphone and default input keep the input that is
        // already open.
        if (slot->preparedIsCurrent(micUID)) {
            return;
        }
        // The old input is stopped and released before the new one is opened, so the slot does not
        // hold two devices open at a time.
        slot->discardPrepared();
        slot.reset();
    }
    std::shared_ptr<AudioCapture> capture = create();
    try {
        capture->prepareEngine(micUID);
    } catch (const std::exception& error) {
        // A failed preparation is logged and not passed on: the slot stays empty, and the error
        // comes up again in start() if opening still fails then.
        SupportDiagnostics::log(u"mic_prepare_failed"_s, SupportDiagnostics::errorFields(error));
        capture->discardPrepared();
        return;
    }
    slot = std::move(capture);
}

std::shared_ptr<AudioCapture> AudioCapture::takePrepared(const std::optional<QString>& micUID) {
    VELMORA_ASSERT_MAIN_THREAD();
    std::shared_ptr<AudioCapture> taken;
    // Waits for the preparations queued before it, so a warm-up that is still running is finished
    // and then used, not started a second time.
    prepareQueue().sync([&] {
        std::shared_ptr<AudioCapture>& slot = preparedSlot();
        // The slot is empty afterwards in each case: a fitting capture moves to the caller,
        // another one is closed. Null means that the caller has to begin with a fresh capture.
        if (slot && slot->preparedIsCurrent(micUID)) {
            taken = std::move(slot);
        } else if (slot) {
            slot->discardPrepared();
        }
        slot.reset();
    });
    return taken;
}

bool AudioCapture::preparedIsCurrent(const std::optional<QString>& micUID) const {
    // A prepared input that lost its server (a restart, say) would not start.
    return m_isPrepared && !m_staleConfig && m_input && m_input->isConnected() &&
           m_preparedMicUID == micUID && m_preparedInputID == AudioDevices::defaultInputID();
}

void AudioCapture::prepareEngine(const std::optional<QString>& micUID) {
    QElapsedTimer built;
    built.start();
    // Read before the input is opened: if the default changes during the opening, the remembered
    // id differs from the new one and preparedIsCurrent() turns the input down.
    m_preparedInputID = AudioDevices::defaultInputID();
    m_preparedMicUID = micUID;
    configureEngine(micUID);
    m_isPrepared = true;
    m_staleConfig = false;
    m_observing = true;
    SupportDiagnostics::log(u"mic_prepared"_s,
                            {{u"build_ms"_s, built.elapsed()}, {u"voice_processing"_s, false}});
}

void AudioCapture::configureEngine(const std::optional<QString>& micUID) {
    VELMORA_ASSERT_ON_QUEUE(prepareQueue());
    // The old input and converter go first, so a failure further down leaves neither of them
    // behind.
    m_input.reset();
    m_converter.reset();
    // Bytes left from an earlier input may have another frame size and must not be joined to those
    // of the new one.
    m_pending.clear();
    const std::optional<QString> selected = AudioDevices::selectInput(micUID);
    bool selectionFailed = false;
    try {
        m_input = AudioInput::open(selected, &selectionFailed);
    } catch (const AudioInput::Failure& failure) {
        // The missing-input case is turned into this class's own Failure with the same code; other
        // failures pass on unchanged.
        if (failure.code() == 2) {
            throw Failure(2, failure.description());
        }
        throw;
    }
    if (selectionFailed && selected) {
        // The chosen microphone is listed but would not open: the default input records instead.
        SupportDiagnostics::log(u"diagnostic"_s,
                                {{u"message"_s, redactForLog(u"set mic "_s + *selected + u" error -1"_s)}});
    }
    const AudioInput::Format format = m_input->format();
    // A rate or channel count of zero would leave the frame size and the conversion without
    // meaning, so it is treated like a missing device.
    if (format.sampleRate <= 0 || format.channels <= 0) {
        const QString description = format.description();
        m_input.reset();
        throw Failure(2, u"no input device (fmt="_s + description + u")"_s);
    }
    auto converter = std::make_unique<AudioConverter>(format.sampleRate, targetRate);
    if (!converter->isValid()) {
        const QString description = format.description();
        m_input.reset();
        throw Failure(1, u"no converter for "_s + description);
    }
    m_converter = std::move(converter);
    m_frameBytes = format.bytesPerFrame();
    m_mono.reserve(tapFrames);
    m_pending.reserve(static_cast<qsizetype>(tapFrames) * m_frameBytes * 4);
    SupportDiagnostics::log(
        u"diagnostic"_s, {{u"message"_s, redactForLog(u"mic voiceProcessing="_s +
                                                      (m_input->voiceProcessing() ? u"true"_s : u"false"_s) +
                                                      u" fmt="_s + format.description())}});
    m_inChannels = format.channels;
    m_inRate = format.sampleRate;
}

void AudioCapture::discardPrepared() {
    VELMORA_ASSERT_ON_QUEUE(prepareQueue());
    // Cleared first, so that a notice about the input now being closed does not make
    // handleConfigurationChange() rebuild it.
    m_observing = false;
    if (m_input) {
        m_input->stop();
    }
    m_input.reset();
    m_converter.reset();
    m_isPrepared = false;
}

// ---- recording ----

void AudioCapture::start(const std::optional<QString>& micUID) {
    VELMORA_ASSERT_MAIN_THREAD();
    // Taken before the input is opened, so that the logged times to the first buffer and to the
    // end include the opening.
    const QDateTime startedAt = QDateTime::currentDateTimeUtc();
    m_micUID = micUID;
    // Checked again although takePrepared() has checked it, since the server or the default input
    // may have changed in between.
    m_wasPrepared = m_isPrepared && preparedIsCurrent(micUID);
    m_observing = false;
    {
        // The capture thread updates these numbers under the same lock. They are reset here only,
        // so they run on through the rebuilds of one recording.
        std::lock_guard lock(m_statLock);
        m_startedAt = startedAt;
        m_tapCalls = 0;
        m_convertFails = 0;
        m_frames = 0;
        m_sumSq = 0;
        m_sumN = 0;
        m_peak = 0;
        m_firstCallMs = -1;
    }
    m_restarts = 0;
    SupportDiagnostics::log(u"mic_start_begin"_s,
                            {{u"mic_permission"_s, Permissions::current().microphoneAuthorized() ? 3 : 2},
                             {u"input"_s, AudioDevices::defaultInputName()},
                             {u"output"_s, AudioDevices::defaultOutputName()},
                             {u"selected_uid_set"_s, micUID.has_value()},
                             {u"mic_prepared"_s, m_wasPrepared}});

    // An exception thrown on the capture queue is carried over in this pointer and thrown again on
    // the main thread, where the caller can catch it.
    std::exception_ptr failure;
    qint64 startMs = 0;
    prepareQueue().sync([&] {
        try {
            if (!m_wasPrepared) {
                // Prepared but no longer current: it has to be closed before another input is
                // opened in its place.
                if (m_isPrepared) {
                    discardPrepared();
                }
                configureEngine(micUID);
            }
            startMs = startEngine();
        } catch (...) {
            failure = std::current_exception();
            m_input.reset();
        }
    });
    // A prepared input serves one start; the next one has to prepare or configure again.
    m_isPrepared = false;
    if (failure) {
        std::rethrow_exception(failure);
    }
    SupportDiagnostics::log(u"mic_engine_started"_s,
                            {{u"voice_processing"_s, false},
                             {u"channels"_s, m_inChannels},
                             {u"rate"_s, m_inRate},
                             {u"running"_s, isRunning()},
                             {u"start_ms"_s, startMs},
                             {u"since_start_begin_ms"_s, millisecondsSince(startedAt)},
                             {u"mic_prepared"_s, m_wasPrepared}});
    // Set only after a successful start. A failed one has left through the exception above and has
    // no input to rebuild.
    m_observing = true;
    std::weak_ptr<AudioCapture> weak = weak_from_this();
    // The timer does not keep the capture alive: if it has been released by then, the check does
    // nothing.
    QTimer::singleShot(noAudioCheckMs, QCoreApplication::instance(), [weak] {
        if (std::shared_ptr<AudioCapture> capture = weak.lock()) {
            capture->checkFirstAudio();
        }
    });
}

qint64 AudioCapture::startEngine() {
    VELMORA_ASSERT_ON_QUEUE(prepareQueue());
    QElapsedTimer started;
    started.start();
    // The input belongs to this capture and holds both callbacks, so a strong pointer in them
    // would be a cycle that is never freed.
    std::weak_ptr<AudioCapture> weak = weak_from_this();
    // The converter is new at this point and its filter still empty, so takeFrames() begins in its
    // first phase again.
    m_flowing = false;
    m_input->start(
        [weak](QByteArrayView frames) {
            if (std::shared_ptr<AudioCapture> capture = weak.lock()) {
                capture->takeFrames(frames);
            }
        },
        [weak](const QString&) {
            if (std::shared_ptr<AudioCapture> capture = weak.lock()) {
                // Cleared at once on the calling thread, while the rebuild is posted to the main
                // thread: handleConfigurationChange() blocks on the capture queue and could not do
                // so from the queue itself.
                capture->m_running = false;
                runOn(QCoreApplication::instance(), [weak] {
                    if (std::shared_ptr<AudioCapture> capture = weak.lock()) {
                        capture->handleConfigurationChange();
                    }
                });
            }
        });
    m_running = m_input->isRunning();
    return started.elapsed();
}

void AudioCapture::takeFrames(QByteArrayView bytes) {
    VELMORA_ASSERT_ON_QUEUE(prepareQueue());
    if (m_frameBytes <= 0) {
        return;
    }
    // With a block of 1000 bytes and nothing pending, 2300 bytes give two blocks and leave 300;
    // 900 more make 1200, so one block goes out and 200 stay.
    const qsizetype block = static_cast<qsizetype>(tapFrames) * m_frameBytes;
    if (!m_flowing) {
        // Until the converter gives its first samples, whatever came is converted at once.
        m_pending.append(bytes.data(), bytes.size());
        qsizetype offset = 0;
        while (!m_flowing && m_pending.size() - offset >= m_frameBytes) {
            // Rounded down to whole frames: with 4-byte frames, 10 bytes give 8 now and 2 wait for
            // the next call.
            const qsizetype whole = (m_pending.size() - offset) / m_frameBytes * m_frameBytes;
            const qsizetype size = std::min(whole, block);
            handleBuffer(QByteArrayView(m_pending).sliced(offset, size));
            offset += size;
        }
        // Removed after the loop and not within it, because handleBuffer() reads through views
        // into m_pending.
        m_pending.remove(0, offset);
        if (!m_flowing) {
            return;
        }
        // These bytes are in m_pending already; emptying the view keeps the code below from adding
        // them a second time. What is left there is cut into full blocks from here on.
        bytes = {};
    }
    qsizetype offset = 0;
    if (m_pending.isEmpty()) {
        // Whole buffers straight from the input, without a copy.
        while (bytes.size() - offset >= block) {
            handleBuffer(bytes.sliced(offset, block));
            offset += block;
        }
        m_pending.append(bytes.sliced(offset).data(), bytes.size() - offset);
        return;
    }
    m_pending.append(bytes.data(), bytes.size());
    while (m_pending.size() - offset >= block) {
        handleBuffer(QByteArrayView(m_pending).sliced(offset, block));
        offset += block;
    }
    m_pending.remove(0, offset);
}

void AudioCapture::handleBuffer(QByteArrayView frames) {
    const qint64 frameCount = frames.size() / m_frameBytes;
    // m_mono is overwritten for each buffer, so its memory is used again. The other channels are
    // ignored, in the level figures too.
    AudioInput::firstChannel(m_input->format(), frames, m_mono);
    float chunkPeak = 0;
    double sumSq = 0;
    for (float sample : m_mono) {
        // The level is worked out in locals before the lock is taken, so statistics() on another
        // thread waits only for the short update below. The squares are summed as doubles, since a
        // long recording adds up very many small values.
        chunkPeak = std::max(chunkPeak, std::fabs(sample));
        sumSq += static_cast<double>(sample) * sample;
    }
    QByteArray chunk;
    if (m_converter && !m_mono.empty()) {
        chunk = m_converter->process(m_mono.data(), static_cast<qsizetype>(m_mono.size()),
                                     outputCapacity(static_cast<qsizetype>(m_mono.size()), m_inRate));
    }
    {
        std::lock_guard lock(m_statLock);
        // Counts blocks handed to the converter and not the input's own callbacks, which may carry
        // more or less than a block.
        ++m_tapCalls;
        m_frames += frameCount;
        m_peak = std::max(m_peak, chunkPeak);
        m_sumSq += sumSq;
        m_sumN += static_cast<qint64>(m_mono.size());
        // Negative means that no buffer has come yet, so only the first one of a recording sets
        // the time.
        if (m_firstCallMs < 0) {
            m_firstCallMs = millisecondsSince(m_startedAt);
        }
        // While the filter fills, a short first buffer may give nothing: no failure.
        if (chunk.isEmpty() && (m_flowing || !m_converter || m_converter->hasFailed())) {
            ++m_convertFails;
        }
    }
    if (!chunk.isEmpty()) {
        m_flowing = true;
        if (m_onData) {
            // Runs on the capture thread and outside m_statLock. The callback must not wait for
            // the main thread, which may itself be waiting for this queue in stop().
            m_onData(chunk);
        }
    }
}

void AudioCapture::checkFirstAudio() {
    VELMORA_ASSERT_MAIN_THREAD();
    // stop() clears the flag, so a recording that was ended before the timer fired is not reported
    // as silent.
    if (!m_observing) {
        return;
    }
    const Statistics stats = statistics();
    // Either no buffer came or each one failed to convert. The check only writes a log entry; the
    // recording goes on.
    if (stats.tapCalls == 0 || stats.tapCalls == stats.convertFails) {
        SupportDiagnostics::log(u"mic_no_audio_1500ms"_s, {{u"tap_calls"_s, stats.tapCalls},
                                                           {u"convert_fails"_s, stats.convertFails},
                                                           {u"running"_s, isRunning()},
                                                           {u"input"_s, AudioDevices::defaultInputName()}});
    }
}

void AudioCapture::handleConfigurationChange() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_observing) {
        return;
    }
    QDateTime startedAt;
    {
        std::lock_guard lock(m_statLock);
        startedAt = m_startedAt;
    }
    SupportDiagnostics::log(u"mic_config_change"_s, {{u"running"_s, isRunning()},
                                                     {u"since_start_ms"_s, millisecondsSince(startedAt)},
                                                     {u"restarts"_s, m_restarts}});
    // An input that runs again by now needs nothing. Otherwise a recording gets at most three
    // rebuilds: m_restarts of 0, 1 and 2 pass, 3 does not.
    if (isRunning() || m_restarts > 2) {
        return;
    }
    // Counted before the attempt, so failed rebuilds use up the limit as well.
    ++m_restarts;
    std::exception_ptr failure;
    prepareQueue().sync([&] {
        try {
            if (m_input) {
                m_input->stop();
            }
            // Opens the microphone that start() was given, or the default if that one has gone.
            // Bytes still pending from the old input are dropped there.
            configureEngine(m_micUID);
            startEngine();
        } catch (...) {
            failure = std::current_exception();
            m_input.reset();
            m_running = false;
        }
    });
    // The failure stays in the log, since no caller is waiting for it. The capture is left without
    // an input, and stop() still works on it.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            SupportDiagnostics::log(u"mic_restart_failed"_s, SupportDiagnostics::errorFields(error));
        }
        return;
    }
    SupportDiagnostics::log(u"mic_rebuilt"_s, {{u"running"_s, isRunning()}, {u"restarts"_s, m_restarts}});
}

void AudioCapture::stop() {
    VELMORA_ASSERT_MAIN_THREAD();
    // Cleared before the input is stopped, so that a notice arriving late does not start the
    // recording again.
    m_observing = false;
    // Read now for the summary, because the block below sets it to false.
    const bool running = isRunning();
    // Waiting here means that the last chunks have reached the callback when stop() returns.
    prepareQueue().sync([&] {
        if (m_input) {
            // The order matters: first no new frames, then the pending bytes, then the converter's
            // remainder, so the chunks come out in the order of the sound. The input is released
            // last because handleBuffer() still asks it for the format.
            m_input->stop();
            // The last, shorter buffer: what was said just before the stop is kept.
            if (!m_pending.isEmpty() && m_frameBytes > 0) {
                const QByteArray rest = m_pending;
                m_pending.clear();
                handleBuffer(QByteArrayView(rest));
            }
            // And what the converter's filter still holds.
            if (m_converter) {
                const QByteArray tail = m_converter->flush(outputCapacity(tapFrames, m_inRate));
                if (!tail.isEmpty() && m_onData) {
                    m_onData(tail);
                }
            }
        }
        m_running = false;
        m_input.reset();
        m_converter.reset();
    });
    const Statistics stats = statistics();
    QDateTime startedAt;
    {
        std::lock_guard lock(m_statLock);
        startedAt = m_startedAt;
    }
    SupportDiagnostics::log(u"mic_summary"_s, {{u"tap_calls"_s, stats.tapCalls},
                                               {u"convert_fails"_s, stats.convertFails},
                                               {u"frames"_s, stats.frames},
                                               {u"peak"_s, static_cast<double>(stats.peak)},
                                               {u"rms"_s, stats.rms},
                                               {u"first_call_ms"_s, stats.firstCallMs},
                                               {u"held_ms"_s, millisecondsSince(startedAt)},
                                               {u"restarts"_s, m_restarts},
                                               {u"running"_s, running}});
}

AudioCapture::Statistics AudioCapture::statistics() const {
    // One lock for all the values, so that they belong to the same moment and not to two different
    // buffers.
    std::lock_guard lock(m_statLock);
    Statistics stats;
    stats.tapCalls = m_tapCalls;
    stats.convertFails = m_convertFails;
    stats.frames = m_frames;
    stats.peak = m_peak;
    // The root of the mean square: samples 0.5 and -0.5 sum to 0.5 over 2 samples, which gives
    // 0.5. Without samples it is 0, which avoids a division by zero.
    stats.rms = m_sumN >= 1 ? std::sqrt(m_sumSq / static_cast<double>(m_sumN)) : 0;
    stats.firstCallMs = m_firstCallMs;
    return stats;
}

// ---- files ----

QByteArray AudioCapture::decodeFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Failure(3, u"cannot open audio file: "_s + file.errorString());
    }
    // Too large, an unknown format or a rate without a converter give an empty result, whereas a
    // file that cannot be opened or read throws.
    if (file.size() > maxAudioFileBytes) {
        return {};
    }
    // Read in pieces and bounded, also where the size says nothing (a device or a pipe in the file's place).
    QByteArray bytes;
    bytes.reserve(file.size());
    // Pieces of 1 MiB: a source that never ends is given up at most one piece past the limit.
    for (QByteArray piece; !(piece = file.read(1 << 20)).isEmpty();) {
        bytes += piece;
        if (bytes.size() > maxAudioFileBytes) {
            return {};
        }
    }
    // An empty piece ends the loop at the end of the file and on a read error alike; only the
    // error state tells them apart.
    if (file.error() != QFileDevice::NoError) {
        throw Failure(3, u"cannot read audio file: "_s + file.errorString());
    }
    // The content decides and not the file's name: WAV is tried first, AIFF when that fails.
    std::optional<WavFile::Audio> audio = WavFile::parse(bytes);
    if (!audio) {
        audio = AiffFile::parse(bytes);
    }
    if (!audio) {
        return {};
    }
    AudioConverter converter(audio->format.sampleRate, targetRate);
    if (!converter.isValid()) {
        return {};
    }
    std::vector<float> mono;
    // Takes the first channel, as the recording does, so a stereo file gives one sample per frame.
    AudioInput::firstChannel(audio->format, QByteArrayView(audio->frames), mono);
    const qsizetype frames = static_cast<qsizetype>(mono.size());
    return converter.process(mono.data(), frames, outputCapacity(frames, audio->format.sampleRate));
}

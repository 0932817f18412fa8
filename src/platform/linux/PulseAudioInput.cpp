/*
 * Records from one PulseAudio source and passes the samples to the caller's handler on the thread
 * that opened the input. Opening runs on that thread as a chain of waits under one deadline:
 * connect, look the source up, connect a corked stream; the server's callbacks wake each wait.
 * After the start, the read callback gathers bytes in `held` and posts a hand-over, and `deliver`
 * cuts them into whole frames and passes on frames first, a failure second. Stopping disconnects
 * the stream for good, so another recording needs a newly opened input.
 */
#include "platform/linux/PulseAudioInput.h"

#include "base/SerialQueue.h"

#include <pulse/pulseaudio.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <atomic>
#include <mutex>

using namespace Qt::Literals::StringLiterals;

namespace {

// Frames the server gathers before it sends them: small, so the first words arrive soon after the start.
constexpr pa_usec_t fragmentUsec = 10'000;
// What may wait for a busy opening thread; more is dropped rather than held without bound.
constexpr pa_usec_t heldUsecLimit = 5'000'000;

// PulseAudio may leave a description or error text null; that becomes an empty string here.
QString text(const char* value) {
    return value ? QString::fromUtf8(value) : QString();
}

} // namespace

// The server's side of one input. Callbacks run on the PulseAudio thread with its loop lock held; the opening
// thread takes that lock to set up, start, stop and tear down. `lock` guards the frames and failure handed
// over between the two threads.
struct PulseAudioInput::Stream {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    PulseAudioInput* owner = nullptr;
    Format format;
    QString uid;
    QString name;
    // True from the end of a successful open until the stop or the first loss. Atomic, so the
    // opening thread can read it without the loop lock.
    std::atomic<bool> connected{false};

    // Where both locks are held, the loop lock is taken first. Keep that order: the callbacks
    // already hold the loop lock when they take this one, so the reverse order could deadlock.
    std::mutex lock;
    QByteArray held;
    // In bytes, worked out from `heldUsecLimit` once the sample format is known.
    size_t heldLimit = 0;
    bool recording = false; // uncorked: frames are kept
    bool posted = false;    // a hand-over is on its way to the opening thread
    std::optional<QString> failure;

    // With the loop lock held: waits until `done` holds or the deadline passed; whether it holds.
    template <typename Done>
    bool waitFor(const QDeadlineTimer& deadline, Done done) {
        // Lives on this stack frame and is written by the timer callback, so the timer must be
        // freed before the function returns.
        struct Alarm {
            pa_threaded_mainloop* loop;
            bool rang = false;
        } alarm{loop};
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval when{};
        pa_gettimeofday(&when);
        // Turns the milliseconds left into microseconds: 1200 ms left gives 1,200,000. A deadline
        // already passed gives 0, so the timer rings on the loop's next pass instead of waiting
        // again.
        pa_timeval_add(&when, static_cast<pa_usec_t>(std::max<qint64>(0, deadline.remainingTime())) * 1000);
        pa_time_event* timer = api->time_new(
            api, &when,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
                auto* alarm = static_cast<Alarm*>(userdata);
                alarm->rang = true;
                pa_threaded_mainloop_signal(alarm->loop, 0);
            },
            &alarm);
        // The wait releases the loop lock while it sleeps, which lets the callbacks run. Any
        // signal on the loop ends it, also one meant for another change, hence the loop around it.
        while (!done() && !alarm.rang) {
            pa_threaded_mainloop_wait(loop);
        }
        api->time_free(timer);
        // Asked once more, so an answer that came together with the alarm still counts.
        return done();
    }

    // With the loop lock held: runs the operation `start` made until its callback set `finished`.
    template <typename Start>
    bool runOperation(const QDeadlineTimer& deadline, bool& finished, Start start) {
        pa_operation* operation = start();
        if (!operation) {
            return false;
        }
        // Also ends when the connection fails, since the answer would then not come and the wait
        // would use up the whole deadline.
        waitFor(deadline, [&] { return finished || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); });
        if (!finished) {
            // The callback's userdata is a query on the caller's stack. Without the cancel, a late
            // answer would write to it after the caller has returned.
            pa_operation_cancel(operation);
        }
        pa_operation_unref(operation);
        return finished;
    }

    // Keeps at most one hand-over under way. Frames that arrive before it runs join `held` and
    // travel with it, so a busy opening thread does not collect a queue of calls. `deliver` clears
    // `posted` in the same locked step in which it takes the frames, so later frames cause a new
    // post.
    void post() {
        {
            std::lock_guard guard(lock);
            if (posted) {
                return;
            }
            posted = true;
        }
        PulseAudioInput* input = owner;
        runOn(&input->m_receiver, [input] { input->deliver(); });
    }

    // The exchange lets one report through: a dying connection can fail both the context and the
    // stream, and the second call finds `connected` already false. While opening, `connected` is
    // still false, so nothing is posted and `open` throws instead.
    void lost(const QString& reason) {
        if (!connected.exchange(false)) {
            return;
        }
        {
            std::lock_guard guard(lock);
            failure = reason;
        }
        post();
    }

    // Takes what the server has recorded into `held`.
    void take() {
        const void* data = nullptr;
        size_t length = 0;
        // A length of 0 means the server's buffer is empty. A null `data` with a length above 0 is
        // a hole, which has to be dropped like a real fragment.
        while (pa_stream_peek(stream, &data, &length) == 0 && length > 0) {
            {
                std::lock_guard guard(lock);
                // A fragment that does not fit is left out whole. At 48,000 Hz with two float
                // channels the limit is 5 s × 48,000 × 8 = 1,920,000 bytes.
                if (recording && static_cast<size_t>(held.size()) + length <= heldLimit) {
                    // A hole in the stream is silence of that length, so the timing stays true.
                    if (data) {
                        held.append(static_cast<const char*>(data), static_cast<qsizetype>(length));
                    } else {
                        held.append(static_cast<qsizetype>(length), '\0');
                    }
                }
            }
            // Runs for fragments that were not kept, too; without it the next peek would return
            // the same fragment and the loop would not end.
            pa_stream_drop(stream);
        }
    }

    static void onContextState(pa_context* context, void* userdata) {
        auto* self = static_cast<Stream*>(userdata);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
            self->lost(u"the sound server went away"_s);
        }
        // Signals on every change, good or bad, because `waitFor` looks at the state again only
        // when woken.
        pa_threaded_mainloop_signal(self->loop, 0);
    }
    static void onStreamState(pa_stream* stream, void* userdata) {
        auto* self = static_cast<Stream*>(userdata);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            self->lost(u"input stream stopped (%1)"_s.arg(
                text(pa_strerror(pa_context_errno(pa_stream_get_context(stream))))));
        }
        pa_threaded_mainloop_signal(self->loop, 0);
    }
    static void onRead(pa_stream*, size_t, void* userdata) {
        auto* self = static_cast<Stream*>(userdata);
        self->take();
        bool any = false;
        {
            std::lock_guard guard(self->lock);
            // Nothing is held while `recording` is off, and then there is no reason to wake the
            // opening thread.
            any = !self->held.isEmpty();
        }
        if (any) {
            self->post();
        }
    }

    // Works on a half-built stream as well, since `open` can throw at any stage: each part is
    // checked for null. The order matters. Callbacks go first so that the disconnect is not
    // reported as a loss, and the references are released after the thread has ended, when nothing
    // else uses them.
    void tearDown() {
        if (loop) {
            pa_threaded_mainloop_lock(loop);
        }
        if (stream) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
        }
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
        }
        if (loop) {
            // Stopping joins the PulseAudio thread, which needs this lock to finish, so it has to
            // be released before.
            pa_threaded_mainloop_unlock(loop);
            pa_threaded_mainloop_stop(loop);
        }
        if (stream) {
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (context) {
            pa_context_unref(context);
            context = nullptr;
        }
        if (loop) {
            // Freed last, because the context was built on this loop's API.
            pa_threaded_mainloop_free(loop);
            loop = nullptr;
        }
        connected = false;
    }
};

namespace {

// A copy of what is needed from `pa_source_info`, whose pointers are valid only during the
// callback.
struct SourceFacts {
    QByteArray name;
    QString description;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

// Each answer wakes the opening thread, which waits on the loop.
struct SourceQuery {
    pa_threaded_mainloop* loop = nullptr;
    bool finished = false;
    std::optional<SourceFacts> facts;
};

// Called with the source and then once more with `eol` set to end the answer. An unknown name
// gives a call with a negative `eol` and no source, so the query finishes with `facts` empty.
void takeSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<SourceQuery*>(userdata);
    if (eol != 0 || !info) {
        query->finished = true;
        pa_threaded_mainloop_signal(query->loop, 0);
        return;
    }
    query->facts = SourceFacts{QByteArray(info->name ? info->name : ""), text(info->description),
                               info->sample_spec, info->channel_map};
}

struct ServerQuery {
    pa_threaded_mainloop* loop = nullptr;
    bool finished = false;
    QByteArray defaultSource;
};

// When the server gives no default source, `defaultSource` stays empty, and `sourceNamed` turns
// that into no source.
void takeServer(pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<ServerQuery*>(userdata);
    if (info && info->default_source_name) {
        query->defaultSource = info->default_source_name;
    }
    query->finished = true;
    pa_threaded_mainloop_signal(query->loop, 0);
}

// Needs the loop lock and a ready context. An unknown name, a lost connection and a passed
// deadline all come back as nullopt; the caller cannot tell them apart.
std::optional<SourceFacts> sourceNamed(PulseAudioInput::Stream& s, const QDeadlineTimer& deadline,
                                       const QByteArray& name) {
    if (name.isEmpty()) {
        return std::nullopt;
    }
    SourceQuery query;
    query.loop = s.loop;
    s.runOperation(deadline, query.finished, [&] {
        return pa_context_get_source_info_by_name(s.context, name.constData(), takeSource, &query);
    });
    return query.finished ? query.facts : std::nullopt;
}

} // namespace

PulseAudioInput::PulseAudioInput()
    : m_stream(std::make_unique<Stream>()) {
    m_stream->owner = this;
}

PulseAudioInput::~PulseAudioInput() {
    // No callback runs once the server's thread is stopped, so nothing is posted to the receiver after this.
    m_stream->tearDown();
}

// Throws code 2 when there is no usable server, source or sample format, and code 3 when the
// stream cannot be set up. A named device that is not found is no error: `selectionFailed` is set
// and the server's default source is used.
std::unique_ptr<AudioInput> PulseAudioInput::open(const std::optional<QString>& deviceUID,
                                                  bool* selectionFailed) {
    // Shared by every wait below: if connecting takes 400 ms, the queries and the stream have 1100
    // ms left together.
    const QDeadlineTimer deadline(openDeadlineMs);
    // Declared ahead of `unlock`, so it is destroyed after it, and `tearDown` then joins the
    // thread with the lock released. The constructor is private, which rules out make_unique.
    std::unique_ptr<PulseAudioInput> input(new PulseAudioInput());
    Stream& s = *input->m_stream;
    const Failure noServer(2, u"no input device (fmt=none)"_s);
    s.loop = pa_threaded_mainloop_new();
    if (!s.loop) {
        throw noServer;
    }
    pa_threaded_mainloop_set_name(s.loop, "velmora.pulse-capture");
    const std::unique_ptr<pa_proplist, void (*)(pa_proplist*)> properties(pa_proplist_new(),
                                                                          pa_proplist_free);
    pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, "Velmora");
    s.context =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(s.loop), "Velmora", properties.get());
    if (!s.context) {
        throw noServer;
    }
    // Set before connecting so that no change of state is missed. The loop's thread is not running
    // yet, so no lock is needed up to its start.
    pa_context_set_state_callback(s.context, Stream::onContextState, &s);
    if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(s.loop) < 0) {
        throw noServer;
    }
    pa_threaded_mainloop_lock(s.loop);
    // Unlocks on every way out; the destructor of `input` then tears the rest down.
    struct Unlock {
        pa_threaded_mainloop* loop;
        ~Unlock() { pa_threaded_mainloop_unlock(loop); }
    } unlock{s.loop};
    const bool ready = s.waitFor(deadline, [&] {
        const pa_context_state_t state = pa_context_get_state(s.context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    // The wait also ends on a failed connection, so a true result alone does not mean ready.
    if (!ready || pa_context_get_state(s.context) != PA_CONTEXT_READY) {
        throw noServer;
    }

    std::optional<SourceFacts> source;
    if (deviceUID) {
        source = sourceNamed(s, deadline, deviceUID->toUtf8());
        if (!source && selectionFailed) {
            *selectionFailed = true;
        }
    }
    if (!source) {
        ServerQuery server;
        server.loop = s.loop;
        s.runOperation(deadline, server.finished,
                       [&] { return pa_context_get_server_info(s.context, takeServer, &server); });
        // With an explicit device this is the second lookup, on whatever time is left.
        source = sourceNamed(s, deadline, server.defaultSource);
    }
    if (!source) {
        throw noServer;
    }
    // Float samples at the device's own rate and channels: the server converts nothing it need not.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, source->spec.rate, source->spec.channels};
    pa_channel_map map = source->map;
    if (!pa_sample_spec_valid(&spec)) {
        throw Failure(2, u"no input device (fmt=%1 Hz, %2 ch)"_s.arg(spec.rate).arg(spec.channels));
    }
    // The map must describe as many channels as the sample spec, or the stream cannot be created.
    // If it does not, a default layout for that count takes its place.
    if (!pa_channel_map_valid(&map) || map.channels != spec.channels) {
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    }
    pa_proplist_sets(properties.get(), PA_PROP_MEDIA_NAME, "Dictation");
    s.stream = pa_stream_new_with_proplist(s.context, "Dictation", &spec, &map, properties.get());
    if (!s.stream) {
        throw Failure(
            3, u"input stream did not start (%1)"_s.arg(text(pa_strerror(pa_context_errno(s.context)))));
    }
    s.format = Format{static_cast<int>(spec.rate), spec.channels, SampleType::Float};
    s.uid = QString::fromUtf8(source->name);
    s.name = source->description;
    s.heldLimit = pa_usec_to_bytes(heldUsecLimit, &spec);
    pa_stream_set_state_callback(s.stream, Stream::onStreamState, &s);
    pa_stream_set_read_callback(s.stream, Stream::onRead, &s);
    // The value -1 leaves a field to the server. Only `fragsize` is set: 10 ms at 48,000 Hz with
    // two float channels is 480 frames × 8 bytes = 3840 bytes.
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(fragmentUsec, &spec));
    // Names the source that was looked up, so the stream records from the device whose rate and
    // channels were used, even if the default changes in between. The latency flag asks the server
    // to adjust the device's own latency to the fragment size.
    if (pa_stream_connect_record(
            s.stream, source->name.constData(), &attributes,
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY)) < 0) {
        throw Failure(
            3, u"input stream did not start (%1)"_s.arg(text(pa_strerror(pa_context_errno(s.context)))));
    }
    const bool connected = s.waitFor(deadline, [&] {
        const pa_stream_state_t state = pa_stream_get_state(s.stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!connected || pa_stream_get_state(s.stream) != PA_STREAM_READY) {
        throw Failure(
            3, u"input stream did not start (%1)"_s.arg(text(pa_strerror(pa_context_errno(s.context)))));
    }
    // Set under the loop lock, so no state callback can slip in between the check above and this
    // line. From here on a loss is reported through `lost`.
    s.connected = true;
    return input;
}

AudioInput::Format PulseAudioInput::format() const {
    return m_stream->format;
}

QString PulseAudioInput::deviceUID() const {
    return m_stream->uid;
}

QString PulseAudioInput::deviceName() const {
    return m_stream->name;
}

bool PulseAudioInput::isConnected() const {
    return m_stream->connected.load();
}

// Turns false as soon as the PulseAudio thread notices a loss, which can be before the failure
// handler has been called.
bool PulseAudioInput::isRunning() const {
    return m_running && m_stream->connected.load();
}

// A call while running changes nothing, and its handlers are not taken over. After a loss or a
// stop it throws, because the stream is not connected any more.
void PulseAudioInput::start(DataHandler data, FailureHandler failure) {
    Stream& s = *m_stream;
    if (m_running) {
        return;
    }
    pa_threaded_mainloop_lock(s.loop);
    pa_operation* uncork = nullptr;
    if (s.connected && pa_stream_get_state(s.stream) == PA_STREAM_READY) {
        {
            std::lock_guard guard(s.lock);
            // Set before the uncork so that the first fragment is kept.
            s.recording = true;
            s.held.clear();
        }
        uncork = pa_stream_cork(s.stream, 0, nullptr, nullptr);
    }
    // Read while the loop lock is held, since the error belongs to the context that the other
    // thread works on.
    const QString reason = text(pa_strerror(pa_context_errno(s.context)));
    pa_threaded_mainloop_unlock(s.loop);
    if (!uncork) {
        throw Failure(3, u"input stream did not start (%1)"_s.arg(s.connected ? reason : u"not connected"_s));
    }
    // The server's confirmation is not awaited; giving up the reference does not cancel the
    // request.
    pa_operation_unref(uncork);
    // Set after the unlock, yet in time: `deliver` is posted to this thread, which is still busy
    // here.
    m_data = std::move(data);
    m_failure = std::move(failure);
    m_running = true;
}

void PulseAudioInput::stop() {
    if (!m_running) {
        return;
    }
    Stream& s = *m_stream;
    pa_threaded_mainloop_lock(s.loop);
    if (pa_stream_get_state(s.stream) == PA_STREAM_READY) {
        // Fetches what arrived since the last read callback, so the end of the recording is not
        // cut off.
        s.take();
    }
    // Our own disconnect is no failure: the callbacks go first.
    pa_stream_set_state_callback(s.stream, nullptr, nullptr);
    pa_stream_set_read_callback(s.stream, nullptr, nullptr);
    pa_stream_disconnect(s.stream);
    s.connected = false;
    {
        std::lock_guard guard(s.lock);
        // A loss noticed just before the stop is dropped; the caller is ending the recording
        // anyway.
        s.failure.reset();
    }
    pa_threaded_mainloop_unlock(s.loop);
    // Called directly, with `m_running` still true, so the last frames reach the data handler
    // before this returns. A hand-over still under way later finds `m_running` false and does
    // nothing.
    deliver();
    m_running = false;
    m_data = nullptr;
    m_failure = nullptr;
}

void PulseAudioInput::deliver() {
    Stream& s = *m_stream;
    QByteArray frames;
    std::optional<QString> failure;
    {
        std::lock_guard guard(s.lock);
        frames.swap(s.held);
        failure = std::exchange(s.failure, std::nullopt);
        s.posted = false;
    }
    if (!m_running) {
        return;
    }
    // The server sends whole frames; should a batch end inside one, its start waits for the rest.
    if (!m_partial.isEmpty()) {
        frames.prepend(m_partial);
        m_partial.clear();
    }
    const int frameBytes = s.format.bytesPerFrame();
    // With 8-byte frames, 3844 bytes give 3840 to pass on, and the other 4 go to `m_partial`. The
    // check on `frameBytes` avoids a division by zero.
    const qsizetype whole = frameBytes > 0 ? frames.size() - frames.size() % frameBytes : 0;
    if (whole < frames.size()) {
        m_partial = frames.sliced(whole);
    }
    if (whole > 0 && m_data) {
        m_data(QByteArrayView(frames).first(whole));
    }
    // Comes after the data, so the handler has everything recorded before the loss.
    if (failure) {
        fail(*failure);
    }
}

// `m_running` is cleared first, so a `stop` called from the handler returns at once. The handler
// is moved out of its member, which makes it run at most once, and no member is touched after it.
void PulseAudioInput::fail(const QString& reason) {
    m_running = false;
    if (FailureHandler failure = std::exchange(m_failure, nullptr)) {
        m_data = nullptr;
        failure(reason);
    }
}

/*
 * Turns PulseAudio's asynchronous queries into blocking calls with a deadline, and reports changes
 * of the server's defaults. A query puts a waiter and its result on the caller's stack, and the
 * shared connection starts the operation under the loop lock; callbacks on PulseAudio's thread
 * fill the result and finish the waiter. The connection is made on first use and remade when it is
 * no longer ready, so a failed query leaves the next one free to try again. Default devices take
 * two queries: the server's default name, then the device of that name. Change events use a
 * separate connection that stays subscribed.
 */
#include "platform/linux/PulseAudioHardware.h"

#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"

#include <pulse/pulseaudio.h>

#include <QDeadlineTimer>
#include <QObject>
#include <chrono>
#include <condition_variable>

using namespace Qt::Literals::StringLiterals;

namespace {

// Waits for one answer of the server; the server's thread finishes it.
struct Waiter {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;

    void finish() {
        {
            // The lock ends before the notify, so the woken thread does not run straight into a
            // held mutex.
            std::lock_guard guard(lock);
            done = true;
        }
        changed.notify_all();
    }
    bool waitUntil(const QDeadlineTimer& deadline) {
        // The predicate covers an answer that came before the wait began as well as spurious
        // wakeups. A deadline already past gives a wait of 0 ms, which still returns true if the
        // answer is in.
        std::unique_lock guard(lock);
        return changed.wait_for(guard,
                                std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())),
                                [this] { return done; });
    }
};

} // namespace

// The shared connection. Callbacks run on PulseAudio's thread with its loop lock held; a caller takes that
// lock only to start or cancel an operation, never while it waits.
struct PulseAudioHardware::Connection {
    std::mutex setupLock; // one caller at a time makes or remakes the connection
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    Waiter* connecting = nullptr; // guarded by the loop lock

    ~Connection() { tearDown(); }

    void tearDown() {
        // The loop's thread stops first, so no callback runs beside the rest and the context can
        // be touched without the loop lock. The loop is freed last because the context was built
        // on its API. Every step accepts a half-made connection, which the failure paths of
        // ensureReady rely on.
        if (loop) {
            pa_threaded_mainloop_stop(loop);
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        if (loop) {
            pa_threaded_mainloop_free(loop);
            loop = nullptr;
        }
    }

    static void onState(pa_context* context, void* userdata) {
        auto* connection = static_cast<Connection*>(userdata);
        const pa_context_state_t state = pa_context_get_state(context);
        // Steps on the way, such as authorizing, are good states but not ready ones and are passed
        // over. Ready, failed and terminated each finish the waiter, so a refused connection ends
        // the wait early. Clearing the pointer keeps later state changes off a waiter that has
        // left the stack.
        if ((state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) && connection->connecting) {
            connection->connecting->finish();
            connection->connecting = nullptr;
        }
    }

    // The ready context, connecting first when there is none or the server went away.
    bool ensureReady(const QDeadlineTimer& deadline) {
        // Held through the whole connection attempt, so callers who arrive meanwhile queue here
        // and then find the finished connection. Their deadlines keep running while they queue.
        std::lock_guard guard(setupLock);
        if (loop && context) {
            pa_threaded_mainloop_lock(loop);
            const bool ready = pa_context_get_state(context) == PA_CONTEXT_READY;
            pa_threaded_mainloop_unlock(loop);
            if (ready) {
                return true;
            }
            // A context that has failed or terminated cannot be connected again, so both it and
            // its loop are made anew.
            tearDown();
        }
        loop = pa_threaded_mainloop_new();
        if (!loop) {
            return false;
        }
        pa_threaded_mainloop_set_name(loop, "velmora.pulse");
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Velmora");
        context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Velmora", properties);
        // The context keeps its own copy of the properties.
        pa_proplist_free(properties);
        if (!context) {
            tearDown();
            return false;
        }
        Waiter waiter;
        // Set before the loop's thread starts, so this write needs no lock and no state change can
        // come too early to be noticed.
        connecting = &waiter;
        pa_context_set_state_callback(context, onState, this);
        // The null server name means the user's default server; the flag keeps the library from
        // starting a daemon when none is running.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(loop) < 0) {
            connecting = nullptr;
            tearDown();
            return false;
        }
        const bool settled = waiter.waitUntil(deadline);
        // Taking the loop lock waits out a callback that may still be inside finish(), so the
        // waiter is not destroyed under it. The state is read again because a failure finishes the
        // waiter too: with no server running, settled is true and ready is false.
        pa_threaded_mainloop_lock(loop);
        connecting = nullptr;
        const bool ready = settled && pa_context_get_state(context) == PA_CONTEXT_READY;
        pa_threaded_mainloop_unlock(loop);
        if (!ready) {
            tearDown();
        }
        return ready;
    }

    // Starts an operation with `start` (given the context) and waits until `waiter` is finished by its
    // callbacks or the deadline passed; a late operation is cancelled, so its callbacks never run after this.
    template <typename Start>
    bool run(Waiter& waiter, Start start) {
        // One deadline covers both connecting and the answer: if connecting takes 300 ms, the
        // answer has 300 ms less. True means only that the server answered, not that it found or
        // changed something.
        const QDeadlineTimer deadline(PulseAudioHardware::callDeadlineMs);
        if (!ensureReady(deadline)) {
            return false;
        }
        pa_threaded_mainloop_lock(loop);
        pa_operation* operation = start(context);
        pa_threaded_mainloop_unlock(loop);
        // Without an operation no callback will come, so waiting would only use up the deadline.
        if (!operation) {
            return false;
        }
        const bool done = waiter.waitUntil(deadline);
        // As in ensureReady, this lock also lets a callback still running return before the
        // caller's stack objects go.
        pa_threaded_mainloop_lock(loop);
        if (!done) {
            pa_operation_cancel(operation);
        }
        pa_operation_unref(operation);
        pa_threaded_mainloop_unlock(loop);
        return done;
    }
};

namespace {

QString text(const char* value) {
    return value ? QString::fromUtf8(value) : QString();
}

// Filled on PulseAudio's thread and read by the caller once run has returned. A device left empty
// after an answer means the server knows no such name.
struct DeviceQuery {
    Waiter waiter;
    std::optional<AudioHardware::Device> device;
    std::optional<bool> muted;
};

void takeSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* query = static_cast<DeviceQuery*>(userdata);
    // The server sends each match with eol 0, then a last call without one: positive at the end of
    // the list, negative on an error. Only that last call finishes the waiter.
    if (eol != 0 || !info) {
        query->waiter.finish();
        return;
    }
    // The info and its strings last only for this callback, so text copies them.
    query->device = AudioHardware::Device{info->index, text(info->name), text(info->description)};
    query->muted = info->mute != 0;
}

void takeSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<DeviceQuery*>(userdata);
    if (eol != 0 || !info) {
        query->waiter.finish();
        return;
    }
    query->device = AudioHardware::Device{info->index, text(info->name), text(info->description)};
}

struct DefaultNames {
    Waiter waiter;
    std::optional<QByteArray> sink;
    std::optional<QByteArray> source;
};

void takeServer(pa_context*, const pa_server_info* info, void* userdata) {
    auto* names = static_cast<DefaultNames*>(userdata);
    if (info) {
        // A server without a default gives an empty name, while no answer leaves nullopt; callers
        // treat both as no device.
        names->sink = QByteArray(info->default_sink_name ? info->default_sink_name : "");
        names->source = QByteArray(info->default_source_name ? info->default_source_name : "");
    }
    names->waiter.finish();
}

} // namespace

// The listener of default device changes: a connection of its own on PulseAudio's threaded main loop.
struct PulseAudioHardware::Observer {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    QObject mainContext; // lives on the main thread; change reports hop there
    std::function<void()> changed;

    static void onState(pa_context* context, void* userdata) {
        auto* observer = static_cast<Observer*>(userdata);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) {
            // Set before subscribing, so the first event already finds its receiver.
            pa_context_set_subscribe_callback(context, onEvent, observer);
            if (pa_operation* operation =
                    pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, onSubscribed, observer)) {
                // Drops only our reference; the context holds its own until onSubscribed has run.
                pa_operation_unref(operation);
            }
        } else if (state == PA_CONTEXT_FAILED) {
            SupportDiagnostics::log(u"diagnostic"_s,
                                    {{u"message"_s, u"audio route listener lost the sound server"_s}});
        }
    }
    // A change made while the listener was still connecting sent no event: once events flow, the caller
    // looks at the devices once.
    static void onSubscribed(pa_context*, int success, void* userdata) {
        auto* observer = static_cast<Observer*>(userdata);
        if (success) {
            runOn(&observer->mainContext, observer->changed);
        }
    }
    static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata) {
        auto* observer = static_cast<Observer*>(userdata);
        // The type packs the facility in its low four bits and the kind of event above them: a
        // change of the server is 0x17, and masked with 0x0F it gives 7, the server facility.
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
            runOn(&observer->mainContext, observer->changed);
        }
    }

    ~Observer() {
        // The same order as the shared connection's tearDown: the thread stops before the context
        // goes, and the loop is freed last.
        if (loop) {
            pa_threaded_mainloop_stop(loop);
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) {
            pa_threaded_mainloop_free(loop);
        }
    }
};

PulseAudioHardware::PulseAudioHardware()
    : m_connection(std::make_unique<Connection>()) {}

// Defined here because deleting the connection needs its full type.
PulseAudioHardware::~PulseAudioHardware() = default;

namespace {

// The names without their waiter, whose mutex cannot be copied or moved out of defaultNames.
struct Defaults {
    std::optional<QByteArray> sink;
    std::optional<QByteArray> source;
};

Defaults defaultNames(PulseAudioHardware::Connection& connection) {
    DefaultNames names;
    // The result can be ignored: without an answer both names stay nullopt.
    connection.run(names.waiter, [&](pa_context* context) {
        return pa_context_get_server_info(context, takeServer, &names);
    });
    return Defaults{names.sink, names.source};
}

// Looks up one sink by name. `muted`, when given, is written only after an answer, and gets
// nullopt if no sink has that name.
std::optional<AudioHardware::Device> sinkNamed(PulseAudioHardware::Connection& connection,
                                               const QByteArray& name, std::optional<bool>* muted = nullptr) {
    if (name.isEmpty()) {
        return std::nullopt;
    }
    DeviceQuery query;
    if (!connection.run(query.waiter, [&](pa_context* context) {
            return pa_context_get_sink_info_by_name(context, name.constData(), takeSink, &query);
        })) {
        return std::nullopt;
    }
    if (muted) {
        *muted = query.muted;
    }
    return query.device;
}

} // namespace

QList<AudioHardware::Device> PulseAudioHardware::inputDevices() {
    struct Query {
        Waiter waiter;
        QList<Device> devices;
    } query;
    // It captures nothing, so it converts to the plain function pointer the C library takes; the
    // query travels in userdata.
    auto take = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* query = static_cast<Query*>(userdata);
        if (eol != 0 || !info) {
            query->waiter.finish();
            return;
        }
        // A monitor hears an output; it is no microphone.
        if (info->monitor_of_sink == PA_INVALID_INDEX) {
            query->devices.append(Device{info->index, text(info->name), text(info->description)});
        }
    };
    // A list cut short by the deadline is dropped whole, not returned in part.
    if (!m_connection->run(query.waiter, [&](pa_context* context) {
            return pa_context_get_source_info_list(context, take, &query);
        })) {
        return {};
    }
    return query.devices;
}

// Two queries in turn, each with its own deadline, so a slow server can hold the caller for up to
// two of them.
std::optional<AudioHardware::Device> PulseAudioHardware::defaultInput() {
    const Defaults names = defaultNames(*m_connection);
    if (!names.source || names.source->isEmpty()) {
        return std::nullopt;
    }
    DeviceQuery query;
    if (!m_connection->run(query.waiter, [&](pa_context* context) {
            return pa_context_get_source_info_by_name(context, names.source->constData(), takeSource, &query);
        })) {
        return std::nullopt;
    }
    return query.device;
}

std::optional<AudioHardware::Device> PulseAudioHardware::defaultOutput() {
    const Defaults names = defaultNames(*m_connection);
    return names.sink ? sinkNamed(*m_connection, *names.sink) : std::nullopt;
}

std::optional<AudioHardware::Device> PulseAudioHardware::outputDevice(const QString& uid) {
    return sinkNamed(*m_connection, uid.toUtf8());
}

// Nullopt means the state is unknown: an empty name, no answer, or no such sink.
std::optional<bool> PulseAudioHardware::outputMuted(const QString& uid) {
    std::optional<bool> muted;
    sinkNamed(*m_connection, uid.toUtf8(), &muted);
    return muted;
}

bool PulseAudioHardware::setOutputMuted(const QString& uid, bool muted) {
    const QByteArray name = uid.toUtf8();
    if (name.isEmpty()) {
        return false;
    }
    struct Result {
        Waiter waiter;
        int success = 0;
    } result;
    auto done = [](pa_context*, int ok, void* userdata) {
        auto* result = static_cast<Result*>(userdata);
        result->success = ok;
        result->waiter.finish();
    };
    const bool finished = m_connection->run(result.waiter, [&](pa_context* context) {
        return pa_context_set_sink_mute_by_name(context, name.constData(), muted ? 1 : 0, done, &result);
    });
    // Both are needed: an answer in time and the server's consent. False after a timeout does not
    // prove the sink unchanged, since cancelling stops the callback but not a request already
    // sent.
    return finished && result.success != 0;
}

void PulseAudioHardware::observeDefaults(std::function<void()> changed) {
    VELMORA_ASSERT_MAIN_THREAD();
    std::lock_guard lock(m_observerLock);
    // The first listener that starts stays, and a later call's callback is dropped. A failed start
    // leaves m_observer empty, so another call can try again.
    if (m_observer) {
        return;
    }
    auto observer = std::make_unique<Observer>();
    observer->changed = std::move(changed);
    observer->loop = pa_threaded_mainloop_new();
    if (!observer->loop) {
        return;
    }
    pa_threaded_mainloop_set_name(observer->loop, "velmora.pulse-events");
    observer->context = pa_context_new(pa_threaded_mainloop_get_api(observer->loop), "Velmora");
    if (!observer->context) {
        return;
    }
    // Callbacks get the Observer's own address, which stays the same when the unique_ptr is moved
    // into m_observer, even with the loop already running.
    pa_context_set_state_callback(observer->context, Observer::onState, observer.get());
    // Success here means only that connecting has begun; onState subscribes once the context is
    // ready, so the main thread does not wait.
    if (pa_context_connect(observer->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(observer->loop) < 0) {
        SupportDiagnostics::log(u"diagnostic"_s,
                                {{u"message"_s, u"audio route listener: no sound server"_s}});
        return;
    }
    m_observer = std::move(observer);
}

#include "platform/linux/PulseAudioHardware.h"

#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"

#include <pulse/pulseaudio.h>

#include <QDeadlineTimer>
#include <QObject>

using namespace Qt::Literals::StringLiterals;

namespace {

// One short-lived connection to the server, driven on the calling thread until each step is done or the
// deadline has passed.
class PulseCall {
public:
    PulseCall()
        : m_deadline(PulseAudioHardware::callDeadlineMs) {
        m_loop = pa_mainloop_new();
        if (!m_loop) {
            return;
        }
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Velmora");
        m_context = pa_context_new_with_proplist(pa_mainloop_get_api(m_loop), "Velmora", properties);
        pa_proplist_free(properties);
        if (!m_context || pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return;
        }
        pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
        const bool settled = runUntil([&] {
            state = pa_context_get_state(m_context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        m_ready = settled && state == PA_CONTEXT_READY;
    }
    ~PulseCall() {
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop) {
            pa_mainloop_free(m_loop);
        }
    }
    PulseCall(const PulseCall&) = delete;
    PulseCall& operator=(const PulseCall&) = delete;

    bool ready() const { return m_ready; }
    pa_context* context() const { return m_context; }

    // Runs the operation to its end; false when it failed to start or ran past the deadline.
    bool wait(pa_operation* operation) {
        if (!operation) {
            return false;
        }
        const bool done = runUntil([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        if (!done) {
            pa_operation_cancel(operation);
        }
        pa_operation_unref(operation);
        return done;
    }

private:
    template <typename Done>
    bool runUntil(Done done) {
        while (!done()) {
            const qint64 remaining = m_deadline.remainingTime();
            if (remaining <= 0 || pa_mainloop_prepare(m_loop, static_cast<int>(remaining * 1000)) < 0 ||
                pa_mainloop_poll(m_loop) < 0 || pa_mainloop_dispatch(m_loop) < 0) {
                return false;
            }
        }
        return true;
    }

    QDeadlineTimer m_deadline;
    pa_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    bool m_ready = false;
};

QString text(const char* value) {
    return value ? QString::fromUtf8(value) : QString();
}

struct DeviceQuery {
    std::optional<AudioHardware::Device> device;
    std::optional<bool> muted;
};

void takeSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    if (eol != 0 || !info) {
        return;
    }
    auto* query = static_cast<DeviceQuery*>(userdata);
    query->device = AudioHardware::Device{info->index, text(info->name), text(info->description)};
    query->muted = info->mute != 0;
}

void takeSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    if (eol != 0 || !info) {
        return;
    }
    static_cast<DeviceQuery*>(userdata)->device =
        AudioHardware::Device{info->index, text(info->name), text(info->description)};
}

DeviceQuery sinkByName(PulseCall& call, const QByteArray& name) {
    DeviceQuery query;
    if (call.ready() && !name.isEmpty()) {
        call.wait(pa_context_get_sink_info_by_name(call.context(), name.constData(), takeSink, &query));
    }
    return query;
}

struct DefaultNames {
    QByteArray sink;
    QByteArray source;
};

std::optional<DefaultNames> defaultNames(PulseCall& call) {
    if (!call.ready()) {
        return std::nullopt;
    }
    std::optional<DefaultNames> names;
    auto take = [](pa_context*, const pa_server_info* info, void* userdata) {
        if (info) {
            *static_cast<std::optional<DefaultNames>*>(userdata) =
                DefaultNames{QByteArray(info->default_sink_name ? info->default_sink_name : ""),
                             QByteArray(info->default_source_name ? info->default_source_name : "")};
        }
    };
    call.wait(pa_context_get_server_info(call.context(), take, &names));
    return names;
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
            pa_context_set_subscribe_callback(context, onEvent, observer);
            if (pa_operation* operation =
                    pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
                pa_operation_unref(operation);
            }
        } else if (state == PA_CONTEXT_FAILED) {
            SupportDiagnostics::log(u"diagnostic"_s,
                                    {{u"message"_s, u"audio route listener lost the sound server"_s}});
        }
    }
    static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata) {
        auto* observer = static_cast<Observer*>(userdata);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
            runOn(&observer->mainContext, observer->changed);
        }
    }

    ~Observer() {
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

PulseAudioHardware::PulseAudioHardware() = default;

PulseAudioHardware::~PulseAudioHardware() = default;

QList<AudioHardware::Device> PulseAudioHardware::inputDevices() {
    PulseCall call;
    QList<Device> devices;
    if (!call.ready()) {
        return devices;
    }
    auto take = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        // A monitor hears an output; it is no microphone.
        if (eol == 0 && info && info->monitor_of_sink == PA_INVALID_INDEX) {
            static_cast<QList<Device>*>(userdata)->append(
                Device{info->index, text(info->name), text(info->description)});
        }
    };
    if (!call.wait(pa_context_get_source_info_list(call.context(), take, &devices))) {
        return {};
    }
    return devices;
}

std::optional<AudioHardware::Device> PulseAudioHardware::defaultInput() {
    PulseCall call;
    const std::optional<DefaultNames> names = defaultNames(call);
    if (!names || names->source.isEmpty()) {
        return std::nullopt;
    }
    DeviceQuery query;
    call.wait(
        pa_context_get_source_info_by_name(call.context(), names->source.constData(), takeSource, &query));
    return query.device;
}

std::optional<AudioHardware::Device> PulseAudioHardware::defaultOutput() {
    PulseCall call;
    const std::optional<DefaultNames> names = defaultNames(call);
    if (!names) {
        return std::nullopt;
    }
    return sinkByName(call, names->sink).device;
}

std::optional<AudioHardware::Device> PulseAudioHardware::outputDevice(const QString& uid) {
    PulseCall call;
    return sinkByName(call, uid.toUtf8()).device;
}

std::optional<bool> PulseAudioHardware::outputMuted(const QString& uid) {
    PulseCall call;
    return sinkByName(call, uid.toUtf8()).muted;
}

bool PulseAudioHardware::setOutputMuted(const QString& uid, bool muted) {
    PulseCall call;
    const QByteArray name = uid.toUtf8();
    if (!call.ready() || name.isEmpty()) {
        return false;
    }
    int success = 0;
    auto done = [](pa_context*, int ok, void* userdata) {
        *static_cast<int*>(userdata) = ok;
    };
    const bool finished = call.wait(
        pa_context_set_sink_mute_by_name(call.context(), name.constData(), muted ? 1 : 0, done, &success));
    return finished && success != 0;
}

void PulseAudioHardware::observeDefaults(std::function<void()> changed) {
    VELMORA_ASSERT_MAIN_THREAD();
    std::lock_guard lock(m_observerLock);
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
    pa_context_set_state_callback(observer->context, Observer::onState, observer.get());
    if (pa_context_connect(observer->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(observer->loop) < 0) {
        SupportDiagnostics::log(u"diagnostic"_s,
                                {{u"message"_s, u"audio route listener: no sound server"_s}});
        return;
    }
    m_observer = std::move(observer);
}

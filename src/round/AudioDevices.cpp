/*
 * Answers which audio devices exist and silences the default output for a while. The lookups query
 * AudioHardware anew on each call and keep nothing. The mute has two records: mutedOutput() in
 * memory, which tells muteOutput and unmuteOutput whether there is something to undo, and the
 * mutedOutputKey default, which outlives the process. At launch restoreLeftoverMute has to run
 * before the first muteOutput, because muteOutput overwrites that key and the earlier device would
 * be forgotten.
 */
#include "round/AudioDevices.h"

#include "base/LogRedaction.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "platform/Defaults.h"

using namespace Qt::Literals::StringLiterals;

namespace {

struct MutedOutput {
    quint32 id = 0;
    QString uid;
};

// Main thread only.
std::optional<MutedOutput>& mutedOutput() {
    static std::optional<MutedOutput> muted;
    return muted;
}

void logDiagnostic(const QString& message) {
    SupportDiagnostics::log(u"diagnostic"_s, {{u"message"_s, redactForLog(message)}});
}

} // namespace

namespace AudioDevices {

QList<Device> inputDevices() {
    return AudioHardware::current().inputDevices();
}

std::optional<QString> selectInput(const std::optional<QString>& micUID) {
    if (!micUID) {
        return std::nullopt;
    }
    // Matching is by exact uid against the devices attached right now, so with inputs "a" and "b"
    // a setting of "c" gives nullopt.
    for (const Device& device : inputDevices()) {
        if (device.uid == *micUID) {
            return device.uid;
        }
    }
    return std::nullopt;
}

QString defaultInputName() {
    const std::optional<Device> device = AudioHardware::current().defaultInput();
    return device ? device->name : QString();
}

QString defaultOutputName() {
    const std::optional<Device> device = AudioHardware::current().defaultOutput();
    return device ? device->name : QString();
}

quint32 defaultInputID() {
    const std::optional<Device> device = AudioHardware::current().defaultInput();
    return device ? device->id : 0;
}

void observeRoutes() {
    VELMORA_ASSERT_MAIN_THREAD();
    static bool observing = false;
    if (observing) {
        return;
    }
    observing = true;
    // The server reports its changes coarsely; only a change of the default devices is logged.
    auto last = std::make_shared<std::pair<QString, QString>>();
    // Compares uids, so two devices with the same name still count as a change. A missing device
    // becomes "", so going from {"mic", "spk"} to {"", "spk"} is logged too.
    auto current = [] {
        const std::optional<Device> input = AudioHardware::current().defaultInput();
        const std::optional<Device> output = AudioHardware::current().defaultOutput();
        return std::pair<QString, QString>{input ? input->uid : QString(), output ? output->uid : QString()};
    };
    *last = current();
    // The callback outlives this function, so it shares ownership of the last pair and carries it
    // from one call to the next.
    AudioHardware::current().observeDefaults([last, current] {
        const std::pair<QString, QString> now = current();
        if (now == *last) {
            return;
        }
        *last = now;
        SupportDiagnostics::log(u"audio_route_changed"_s,
                                {{u"input"_s, defaultInputName()}, {u"output"_s, defaultOutputName()}});
    });
}

void muteOutput() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (mutedOutput()) {
        return;
    }
    AudioHardware& hardware = AudioHardware::current();
    const std::optional<Device> output = hardware.defaultOutput();
    if (!output) {
        return;
    }
    // Muted by the user or another program: not ours to undo later.
    if (hardware.outputMuted(output->uid) == true) {
        return;
    }
    // Remembered on disk before the switch, so that a crash right after it is still undone at the next
    // launch.
    Defaults::standard().set(mutedOutputKey, output->uid);
    // When the switch is refused the key is taken back, otherwise the next launch could undo a
    // mute that someone else made.
    if (!hardware.setOutputMuted(output->uid, true)) {
        Defaults::standard().remove(mutedOutputKey);
        return;
    }
    mutedOutput() = MutedOutput{output->id, output->uid};
    SupportDiagnostics::log(u"output_muted"_s, {{u"device"_s, output->name}});
}

void unmuteOutput() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!mutedOutput()) {
        return;
    }
    // Uses the remembered uid, since the default output may have changed after the mute.
    AudioHardware::current().setOutputMuted(mutedOutput()->uid, false);
    mutedOutput().reset();
    SupportDiagnostics::log(u"output_restored"_s);
    // Removed after the unmute: a crash in between leaves the key, and the next launch then finds
    // the device unmuted and just drops it.
    Defaults::standard().remove(mutedOutputKey);
}

void restoreLeftoverMute() {
    VELMORA_ASSERT_MAIN_THREAD();
    const std::optional<QString> uid = Defaults::standard().textValue(mutedOutputKey);
    if (!uid) {
        return;
    }
    Defaults::standard().remove(mutedOutputKey);
    AudioHardware& hardware = AudioHardware::current();
    const std::optional<Device> device = hardware.outputDevice(*uid);
    if (!device || device->uid.isEmpty()) {
        return;
    }
    // A device that is no longer muted is left alone and nothing is logged.
    if (hardware.outputMuted(device->uid) == true && hardware.setOutputMuted(device->uid, false)) {
        logDiagnostic(u"restored output mute left from last run"_s);
    }
}

bool holdsMutedOutput() {
    VELMORA_ASSERT_MAIN_THREAD();
    return mutedOutput().has_value();
}

} // namespace AudioDevices

#include "platform/AudioHardware.h"

#include "platform/linux/PulseAudioHardware.h"

#include <atomic>

namespace {
std::atomic<AudioHardware*> installed{nullptr};
}

AudioHardware& AudioHardware::current() {
    // Never destroyed: other threads may still ask the sound server while the process ends, and tearing the
    // connection down under them aborts inside the sound library.
    static auto* system = new PulseAudioHardware;
    AudioHardware* hardware = installed.load(std::memory_order_acquire);
    return hardware ? *hardware : *system;
}

void AudioHardware::setCurrent(AudioHardware* hardware) {
    installed.store(hardware, std::memory_order_release);
}

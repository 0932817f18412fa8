#include "platform/AudioHardware.h"

#include "platform/linux/PulseAudioHardware.h"

#include <atomic>

namespace {
std::atomic<AudioHardware*> installed{nullptr};
}

AudioHardware& AudioHardware::current() {
    static PulseAudioHardware system;
    AudioHardware* hardware = installed.load(std::memory_order_acquire);
    return hardware ? *hardware : system;
}

void AudioHardware::setCurrent(AudioHardware* hardware) {
    installed.store(hardware, std::memory_order_release);
}

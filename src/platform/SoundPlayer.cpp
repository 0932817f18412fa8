/*
 * Gives callers the installed player, or the Qt one when the slot is null; the slot never deletes
 * what it points to.
 */
#include "platform/SoundPlayer.h"

#include "platform/linux/QtSoundPlayer.h"

#include <atomic>

namespace {
std::atomic<SoundPlayer*> installed{nullptr};
}

SoundPlayer& SoundPlayer::current() {
    static QtSoundPlayer system;
    SoundPlayer* player = installed.load(std::memory_order_acquire);
    return player ? *player : system;
}

void SoundPlayer::setCurrent(SoundPlayer* player) {
    installed.store(player, std::memory_order_release);
}

/*
 * Makes a player for a WAV with the factory kept in one static slot, or with the Qt player while
 * that slot is empty.
 */
#include "platform/AudioPlayer.h"

#include "platform/linux/QtAudioPlayer.h"

namespace {

AudioPlayer::Factory& installed() {
    static AudioPlayer::Factory factory;
    return factory;
}

} // namespace

std::unique_ptr<AudioPlayer> AudioPlayer::make(const QByteArray& wav) {
    if (const Factory& factory = installed()) {
        return factory(wav);
    }
    return QtAudioPlayer::load(wav);
}

void AudioPlayer::setFactory(Factory factory) {
    installed() = std::move(factory);
}

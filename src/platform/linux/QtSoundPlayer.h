#pragma once

#include "platform/SoundPlayer.h"

// Plays through Qt Multimedia on the sound server's default output; takes WAV files of 16-bit PCM.
class QtSoundPlayer final : public SoundPlayer {
public:
    std::unique_ptr<Sound> load(const QByteArray& wav) override;
};

#pragma once

#include "platform/AudioPlayer.h"

// PCM WAV through QAudioSink on the default output (PulseAudio, also over PipeWire): the position from the
// sink's processed time, pause as suspend, the end when the sink has drained the buffer.
namespace QtAudioPlayer {

std::unique_ptr<AudioPlayer> load(const QByteArray& wav);

} // namespace QtAudioPlayer

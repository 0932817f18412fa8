#pragma once

#include "platform/SoundPlayer.h"

#include <QByteArray>
#include <QList>

// The three short cue sounds of a round, synthesised on first use from small tables of sine sweeps,
// quantised to 16-bit PCM at 44,100 Hz and wrapped as WAV data in memory. Main thread.
namespace BubbleSound {

struct Voice {
    double t;  // start, seconds
    double f;  // frequency at the start, Hz
    double f2; // frequency reached at the end, Hz
    double d;  // duration, seconds
    double g;  // peak amplitude, 1 = full scale
};

constexpr int sampleRate = 44100;

QList<Voice> startVoices();
QList<Voice> stopVoices();
QList<Voice> cancelVoices();

// The mixed sweeps as signed 16-bit little-endian samples.
QByteArray samples(const QList<Voice>& voices);
// `sampleBytes` behind the 44-byte header of a mono 16-bit PCM WAV file at `rate`.
QByteArray wavData(const QByteArray& sampleBytes, int rate);
// The playable sound of `voices`; nothing when the player refuses the data.
std::unique_ptr<SoundPlayer::Sound> render(const QList<Voice>& voices);

// The shared cues, each rendered at its first use and kept for the life of the process; null when the
// player refused it. To play one, stop it and play it from the beginning (play() does both).
SoundPlayer::Sound* startCue();
SoundPlayer::Sound* stopCue();
SoundPlayer::Sound* cancelCue();

// Stops the cue if it still plays and plays it from the beginning; nothing for an absent cue.
void play(SoundPlayer::Sound* cue);

} // namespace BubbleSound

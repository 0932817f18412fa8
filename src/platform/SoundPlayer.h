#pragma once

#include <QByteArray>
#include <memory>

// Plays short sounds given as WAV files in memory (16-bit PCM). Main thread only.
class SoundPlayer {
public:
    class Sound {
    public:
        virtual ~Sound() = default;
        // Plays from the beginning; does nothing without a working output.
        virtual void play() = 0;
        virtual void stop() = 0;
    };

    virtual ~SoundPlayer() = default;

    // Nothing when the data is no WAV file this player can play.
    virtual std::unique_ptr<Sound> load(const QByteArray& wav) = 0;

    // The system's player unless a test installed its own.
    static SoundPlayer& current();
    static void setCurrent(SoundPlayer* player); // nullptr restores the system's
};

#pragma once

#include <QByteArray>
#include <functional>
#include <memory>

// Plays one recording given as a WAV file in memory, with a position and pause. Main thread only.
class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;

    // Starts from the beginning, or resumes where `pause` left off; false when the output refuses.
    virtual bool play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    // Seconds.
    virtual double currentTime() const = 0;
    virtual double duration() const = 0;

    // Called once on the main thread when the whole recording has been played.
    std::function<void()> onFinished;

    // A player for `wav`, or none when it is no WAV file this system can play.
    using Factory = std::function<std::unique_ptr<AudioPlayer>(const QByteArray& wav)>;
    static std::unique_ptr<AudioPlayer> make(const QByteArray& wav);
    // Tests put their own in place; an empty factory restores the system's.
    static void setFactory(Factory factory);
};

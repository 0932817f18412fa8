#pragma once

#include <QByteArrayView>
#include <QObject>

// The microphone level of a round as one number between 0 (−60 dBFS and below) and 1 (−20 dBFS and above),
// measured on the capture thread for every chunk, smoothed and published on the main thread, and only while
// the status pill is on screen.
class VoiceLevel : public QObject {
    Q_OBJECT
    Q_PROPERTY(double level READ level NOTIFY levelChanged)
    Q_PROPERTY(bool presentationActive READ presentationActive WRITE setPresentationActive NOTIFY
                   presentationActiveChanged)
public:
    // The one store of the process, created on first use (on the main thread).
    static VoiceLevel& shared();

    explicit VoiceLevel(QObject* parent = nullptr);

    double level() const { return m_level; }
    bool presentationActive() const { return m_presentationActive; }
    void setPresentationActive(bool active);

    // Any thread: measures 16-bit mono PCM and hands the value to apply() on the main thread.
    void update(QByteArrayView pcm);
    // Main thread: blends `value` into the level while the pill is on screen.
    void apply(double value);
    // Main thread: the level at once, clamped to 0...1 (the screenshot tool draws the bars at a set height).
    void setLevel(double value);

Q_SIGNALS:
    void levelChanged();
    void presentationActiveChanged();

private:
    double m_level = 0;
    bool m_presentationActive = false;
};

// The loudness of 16-bit signed little-endian mono PCM: (20 log10(rms) + 60) / 40, clamped to 0...1; 0 for
// fewer than two bytes and for digital silence. One pass, no allocation; any thread.
double pcmLevel(QByteArrayView pcm);

#pragma once

#include "platform/AudioInput.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QByteArray>
#include <QTimer>
#include <memory>

class QAudioSource;
class QIODevice;

// An input device of the sound server through Qt Multimedia (PulseAudio, also over PipeWire). Qt marks no
// input as the default there, so the default is the device that the server names as its default source. The
// stream is read both when it signals data and on a 10 ms timer, since it does not always signal.
class QtAudioInput final : public AudioInput {
public:
    static std::unique_ptr<AudioInput> open(const std::optional<QString>& deviceUID, bool* selectionFailed);

    QtAudioInput(const QAudioDevice& device, const QAudioFormat& format, Format ownFormat);
    ~QtAudioInput() override;

    Format format() const override { return m_format; }
    QString deviceUID() const override;
    QString deviceName() const override;
    void start(DataHandler data, FailureHandler failure) override;
    void stop() override;
    bool isRunning() const override { return m_running; }

private:
    void drain();
    void checkState();

    QAudioDevice m_device;
    QAudioFormat m_qtFormat;
    Format m_format;
    std::unique_ptr<QAudioSource> m_source;
    QIODevice* m_stream = nullptr;
    QTimer m_poll;
    QByteArray m_partial;
    DataHandler m_data;
    FailureHandler m_failure;
    bool m_running = false;
};

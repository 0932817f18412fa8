#pragma once

#include "platform/AudioInput.h"

#include <QByteArray>
#include <QObject>
#include <memory>

// A recording stream of the PulseAudio server (also pipewire-pulse), on a connection and a PulseAudio thread
// ("velmora.pulse-capture") of its own. Opening connects the stream corked: the server knows it and has set
// its device up, yet no sound flows and nothing is recorded until start uncorks it, which takes a few
// milliseconds where a new stream would take tens (PipeWire) to over a thousand (a PulseAudio null sink's
// monitor). The server's thread hands the frames over to the thread that opened the input.
class PulseAudioInput final : public AudioInput {
public:
    // How long opening may take, connection included.
    static constexpr int openDeadlineMs = 1500;

    static std::unique_ptr<AudioInput> open(const std::optional<QString>& deviceUID, bool* selectionFailed);
    ~PulseAudioInput() override;

    Format format() const override;
    QString deviceUID() const override;
    QString deviceName() const override;
    void start(DataHandler data, FailureHandler failure) override;
    void stop() override;
    bool isRunning() const override;
    bool isConnected() const override;

    struct Stream;

private:
    PulseAudioInput();
    void deliver();
    void fail(const QString& reason);

    std::unique_ptr<Stream> m_stream;
    QObject m_receiver; // lives on the opening thread; the server's thread posts to it
    QByteArray m_partial;
    DataHandler m_data;
    FailureHandler m_failure;
    bool m_running = false;
};

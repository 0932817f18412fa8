#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

// The sound server of the test desktop (scripts/with-desktop.sh: PulseAudio, or PipeWire's PulseAudio
// service): sink "null_out", source "null_in" and "loop_in", which hears the sink and is the default source.
// Header only.
namespace TestSoundServer {

inline bool available() {
    return qEnvironmentVariableIsSet("VELMORA_TEST_DESKTOP") && qEnvironmentVariableIsSet("PULSE_SERVER");
}

// Runs pactl with `arguments`; its standard output, or a null string when it failed.
inline QString pactl(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(30'000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Whether the sink is muted, read by the server's own tool.
inline bool sinkMuted(const QString& sink) {
    return pactl({QStringLiteral("get-sink-mute"), sink}).endsWith(QStringLiteral("yes"));
}

// Whether the sink reads as `muted` within two seconds. PipeWire answers a change before other clients see
// it, so a check right after a change, the test's or the program's, waits for it.
inline bool sinkBecomes(const QString& sink, bool muted) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (sinkMuted(sink) == muted) {
            return true;
        }
        QThread::msleep(10);
    }
    return false;
}

// Sets the sink's mute and waits until it reads back.
inline void setSinkMuted(const QString& sink, bool muted) {
    pactl({QStringLiteral("set-sink-mute"), sink, muted ? QStringLiteral("1") : QStringLiteral("0")});
    sinkBecomes(sink, muted);
}

// Makes `source` the default source and waits, up to 30 s, until the server reads it back: PipeWire's session
// manager takes a new default a moment after pactl returns. Whether it reads back.
inline bool setDefaultSource(const QString& source) {
    pactl({QStringLiteral("set-default-source"), source});
    for (int attempt = 0; attempt < 3000; ++attempt) {
        if (pactl({QStringLiteral("get-default-source")}) == source) {
            return true;
        }
        QThread::msleep(10);
    }
    return false;
}

// A microphone of its own, the source `name`, which hears what is played into the sink `name` + "_feed" (a
// null sink and a source remapped from its monitor: both servers have them). Removed when destroyed.
class Microphone {
public:
    explicit Microphone(const QString& name, int rate = 48000, int channels = 1)
        : m_name(name) {
        const QString sink = name + QStringLiteral("_feed");
        const QString feed = pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                    QStringLiteral("sink_name=") + sink, QStringLiteral("rate=%1").arg(rate),
                                    QStringLiteral("channels=%1").arg(channels)});
        if (feed.isEmpty()) {
            return;
        }
        m_modules.append(feed);
        const QString source = pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                                      QStringLiteral("master=") + sink + QStringLiteral(".monitor"),
                                      QStringLiteral("source_name=") + name,
                                      QStringLiteral("source_properties=device.description=") + name});
        if (!source.isEmpty()) {
            m_modules.append(source);
        }
    }
    ~Microphone() { unplug(); }
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    bool plugged() const { return m_modules.size() == 2; }
    QString feedSink() const { return m_name + QStringLiteral("_feed"); }
    void unplug() {
        while (!m_modules.isEmpty()) {
            pactl({QStringLiteral("unload-module"), m_modules.takeLast()});
        }
    }

private:
    QString m_name;
    QStringList m_modules;
};

} // namespace TestSoundServer

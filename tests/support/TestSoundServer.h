#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// The PulseAudio server of the test desktop (scripts/with-desktop.sh): sink "null_out", source "null_in" and
// "loop_in", which hears the sink and is the default source. Header only.
namespace TestSoundServer {

inline bool available() {
    return qEnvironmentVariableIsSet("VELMORA_TEST_DESKTOP") && qEnvironmentVariableIsSet("PULSE_SERVER");
}

// Runs pactl with `arguments`; its standard output, or a null string when it failed.
inline QString pactl(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(5000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Whether the sink is muted, read by the server's own tool.
inline bool sinkMuted(const QString& sink) {
    return pactl({QStringLiteral("get-sink-mute"), sink}).endsWith(QStringLiteral("yes"));
}

inline void setSinkMuted(const QString& sink, bool muted) {
    pactl({QStringLiteral("set-sink-mute"), sink, muted ? QStringLiteral("1") : QStringLiteral("0")});
}

} // namespace TestSoundServer

#pragma once

#include "platform/AudioHardware.h"

#include <QList>
#include <QString>
#include <optional>

// The few device operations a round needs: the input devices and the input the user selected, device names
// for the log, logging of default device changes, and silencing the default output while the user dictates.
// The output muted by the application is remembered in memory and under the user-defaults key
// "mutedOutputUID", so that a mute left behind by a crash is undone at the next launch. Only the mute switch
// is ever changed, never the volume. Server errors are absorbed (see AudioHardware).
namespace AudioDevices {

using Device = AudioHardware::Device;

inline const QString mutedOutputKey = QStringLiteral("mutedOutputUID");

// Devices that can record, in the server's order. Any thread.
QList<Device> inputDevices();

// The unique id of the input a capture should open for the microphone setting `micUID`: the setting when it
// names an attached input, else nothing (the system default input). Any thread.
std::optional<QString> selectInput(const std::optional<QString>& micUID);

// Names of the default devices, "" when unreadable. Any thread.
QString defaultInputName();
QString defaultOutputName();
// The default input's numeric id, 0 when unreadable. Any thread.
quint32 defaultInputID();

// Main thread. Only the first call acts: logs "audio_route_changed" with the default devices' names whenever
// the default input or output changes.
void observeRoutes();

// Main thread. Mutes the default output unless the application already muted one or it is muted already.
void muteOutput();
// Main thread. Undoes the application's mute, if any.
void unmuteOutput();
// Main thread, at launch. Undoes a mute that a previous run left behind.
void restoreLeftoverMute();

// Whether the application holds an output muted now (main thread).
bool holdsMutedOutput();

} // namespace AudioDevices

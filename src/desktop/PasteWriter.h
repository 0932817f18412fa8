#pragma once

#include "platform/Pasteboard.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

class KeyEvents;

// Delivers text by the clipboard: puts it there marked so that clipboard history tools skip it, posts the
// paste chord to the frontmost application, and puts the user's previous clipboard back 0.3 s later (once the
// target has fetched the text). Free functions without state; main thread only.
namespace PasteWriter {

constexpr quint64 shiftMask = 0x20000;
constexpr quint64 controlMask = 0x40000;
constexpr quint64 optionMask = 0x80000;
constexpr quint64 commandMask = 0x100000;
constexpr quint64 fnMask = 0x800000;
constexpr quint64 waitMask = 0x9E0000;

// What the round asks before it lets a paste go on.
struct Guards {
    std::function<bool()> isCurrent;     // the round that asked is still the current one
    std::function<bool()> hasStopReason; // the round was interrupted
};

// True when the paste chord was posted. `targetPid` is the process that was frontmost when the round chose to
// paste; the paste goes only to that process.
bool paste(const QString& text, std::optional<qint64> targetPid, const Guards& guards, KeyEvents& keys);

// Names of the modifier masks whose bits are all set, in the order shift, control, option, command, fn.
QStringList heldModifierNames(quint64 flags);
std::vector<Pasteboard::Item> snapshotPasteboard(Pasteboard& pasteboard);
// Clears the clipboard and puts the text there with the markers; the change mark, or empty when the clipboard
// cannot be taken.
std::optional<qint64> writeMarked(const QString& text, Pasteboard& pasteboard);
// Puts the saved contents back when the clipboard still holds what was written at `mark`.
void restore(const std::vector<Pasteboard::Item>& saved, Pasteboard& pasteboard, qint64 mark);

// Terminals paste with Ctrl+Shift+V.
bool pastesWithShift(const QString& bundleIdentifier);

} // namespace PasteWriter

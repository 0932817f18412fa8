#pragma once

#include "platform/Pasteboard.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class KeyEvents;

// Delivers text by the clipboard: puts it there marked so that clipboard history tools skip it, posts the
// paste chord of the frontmost application, and puts the user's previous clipboard back 0.3 s later (once the
// target has fetched the text). An application that pastes the primary selection gets the text there too,
// and that selection is put back the same way. A terminal whose Paste waits until it knows what the clipboard
// offers gets the chord once it has asked. Free functions without state; main thread only.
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

// What the clipboard saw of a posted paste. A paste lands only by the target fetching the text from us, so
// this is what can be known of an application whose text cannot be read back.
enum class Served {
    waiting,   // nobody has fetched the text yet, and it is still ours to serve
    fetched,   // the target fetched the text
    unfetched, // nobody fetched it while it was served: the paste did not land
    overtaken, // another application took the selection before anybody fetched the text: nothing is known
};

// Filled in by `paste` when it posts the chord; read with `served`.
struct Receipt {
    struct Held {
        bool primary = false;
        qint64 mark = 0;
    };
    std::vector<Held> held;     // the selections holding the text, the one the chord pastes first
    std::optional<Served> told; // the outcome once the previous contents went back
};

// True when the paste chord was posted. `targetPid` is the process that was frontmost when the round chose to
// paste; the paste goes only to that process. `receipt`, when given, follows what became of the paste.
bool paste(const QString& text, std::optional<qint64> targetPid, const Guards& guards, KeyEvents& keys,
           std::shared_ptr<Receipt> receipt = nullptr);
Served served(const Receipt& receipt);

// Names of the modifier masks whose bits are all set, in the order shift, control, option, command, fn.
QStringList heldModifierNames(quint64 flags);
// What the clipboard holds now, read until `deadline` (what cannot be read by then is left out).
std::vector<Pasteboard::Item> snapshotPasteboard(Pasteboard& pasteboard, const QDeadlineTimer& deadline);
// Clears the clipboard and puts the text there with the markers; the change mark, or empty when the clipboard
// cannot be taken.
std::optional<qint64> writeMarked(const QString& text, Pasteboard& pasteboard);
// Puts the saved contents back when the clipboard still holds what was written at `mark`.
void restore(const std::vector<Pasteboard::Item>& saved, Pasteboard& pasteboard, qint64 mark);

// The paste chord an application's default key bindings give it: Ctrl+V; Ctrl+Shift+V in terminals, where
// Ctrl+V types a control character; Shift+Insert, which pastes the primary selection, in xterm.
enum class Chord { controlV, controlShiftV, shiftInsert };
Chord chordFor(const QString& bundleIdentifier);

} // namespace PasteWriter

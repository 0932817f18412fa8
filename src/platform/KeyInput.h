#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

// The keyboard as the global shortcuts see it: every key press and release and every pointer button on the
// desktop, whatever application has the focus, and a few keys taken away from the focused application while a
// dictation runs (Esc and Return). Key codes are macOS virtual key codes and flags the modifier bits that key
// events carry (shortcuts sync between devices with these codes); the platform implementation translates.
// On Linux the right Ctrl key is reported as the Fn key (code 63, the Fn flag and no Control flag).
// Main thread only; handlers are called on the main thread.
class KeyInput {
public:
    enum class EventKind {
        flagsChanged, // a modifier key went down or up; `flags` is the new state
        keyDown,      // any other key; auto-repeats have `isRepeat`
        keyUp,
        pointerDown, // a mouse button or a scroll step
    };
    struct Event {
        EventKind kind = EventKind::keyDown;
        quint16 keyCode = 0; // unknownKeyCode for a key with no virtual code; 0 for pointerDown
        quint64 flags = 0;   // modifiers held after the event
        bool isRepeat = false;
        friend bool operator==(const Event&, const Event&) = default;
    };
    using Handler = std::function<void(const Event&)>;

    static constexpr quint16 unknownKeyCode = 0xffff;
    static constexpr quint16 escapeKeyCode = 53;
    static constexpr quint16 returnKeyCode = 36;
    static constexpr quint16 keypadEnterKeyCode = 76;

    // Device-independent modifier bits; the device bits of the left and right keys and the Fn bit are in
    // modifierFlags' table.
    static constexpr quint64 shiftFlag = 0x20000;
    static constexpr quint64 controlFlag = 0x40000;
    static constexpr quint64 optionFlag = 0x80000;
    static constexpr quint64 commandFlag = 0x100000;
    static constexpr quint64 functionFlag = 0x800000;

    virtual ~KeyInput() = default;

    // Starts calling `handler` with every key and pointer event, replacing a handler given before. The
    // reason, as a short text for the diagnostics log, when the desktop cannot be watched.
    virtual std::optional<QString> startFeed(Handler handler) = 0;
    virtual void stopFeed() = 0;
    // Called once with a short reason when a running feed stops for good (the connection to the desktop
    // went away); a later startFeed may try again.
    std::function<void(const QString& reason)> onFeedLost;

    // Takes `keyCodes` from every application: their presses (repeats marked) go to `handler` instead of the
    // focused window until stopIntercepting. All or nothing: the reason when any key cannot be taken (another
    // application holds it), and then none is. Presses taken but not handled yet when interception stops are
    // dropped, never handed to a later interception.
    virtual std::optional<QString> startIntercepting(const QList<quint16>& keyCodes, Handler handler) = 0;
    virtual void stopIntercepting() = 0;

    // Whether `keyCode` is one of the nine modifier keys (Fn and left and right Control, Option, Command,
    // Shift).
    static bool isModifierKey(quint16 keyCode);
    // The modifier flags a key event carries while the modifier keys `held` are down: each key's device bit,
    // the device-independent bit of its kind, and the Fn bit for Fn.
    static quint64 modifierFlags(const QSet<quint16>& held);

    // The desktop's implementation unless a test installed its own.
    static KeyInput& current();
    static void setCurrent(KeyInput* input); // nullptr restores the desktop's
};

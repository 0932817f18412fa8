#pragma once

#include <functional>

class QObject;

// What the system lets this process do that dictation needs: capture the microphone, and reach the text and
// keys of other applications (the design's Accessibility trust). The reads are cheap and never wait for the
// system: they answer from values kept current in the background. Main thread, except where it says
// otherwise.
class Permissions {
public:
    // The platform's microphone authorization status, numbered as the design numbers it.
    enum class MicrophoneStatus { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };
    // What the session keeps from the application whatever it is trusted with: on Wayland, other
    // applications' keys (the accessibility bus still reaches their text), for the pages that explain it.
    enum class AccessibilityBlock { none, wayland };

    virtual ~Permissions() = default;

    virtual MicrophoneStatus microphoneStatus() const = 0;
    bool microphoneAuthorized() const { return microphoneStatus() == MicrophoneStatus::authorized; }
    // Asks again; `done` runs on the thread of `context` with whether capture is authorized now.
    virtual void requestMicrophone(QObject* context, std::function<void(bool granted)> done) = 0;

    // Any thread.
    virtual bool accessibilityTrusted() const = 0;
    // Asks the system to turn accessibility on; returns whether the process is trusted now (the answer of a
    // request arrives later and shows in accessibilityTrusted()).
    virtual bool requestAccessibility() = 0;
    virtual AccessibilityBlock accessibilityBlock() const { return AccessibilityBlock::none; }

    // The system's answers unless a test installed its own.
    static Permissions& current();
    static void setCurrent(Permissions* permissions); // nullptr restores the system's
};

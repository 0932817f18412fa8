#pragma once

// What the system lets this process do that dictation needs: capture the microphone, and reach the text and
// keys of other applications (the design's Accessibility trust). Callable from the main thread.
class Permissions {
public:
    virtual ~Permissions() = default;

    virtual bool microphoneAuthorized() const = 0;
    virtual bool accessibilityTrusted() const = 0;

    // The system's answers unless a test installed its own.
    static Permissions& current();
    static void setCurrent(Permissions* permissions); // nullptr restores the system's
};

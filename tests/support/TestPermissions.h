/*
 * Answers permission queries from public fields that a test sets and reads directly, and counts
 * the requests. A request may turn its permission on, and nothing in the class turns one off
 * again.
 */
#pragma once

#include "platform/Permissions.h"

#include <QObject>
#include <QPointer>

// Permissions as a test sets them (both refused at first); installs itself as the current Permissions. A
// request answers on the next turn of the event loop with what `grantMicrophoneOnRequest` and
// `trustOnRequest` say.
class TestPermissions final : public Permissions {
public:
    TestPermissions() { Permissions::setCurrent(this); }
    ~TestPermissions() override { Permissions::setCurrent(nullptr); }
    TestPermissions(const TestPermissions&) = delete;
    TestPermissions& operator=(const TestPermissions&) = delete;

    MicrophoneStatus microphoneStatus() const override {
        return microphone ? MicrophoneStatus::authorized : refusedStatus;
    }
    void requestMicrophone(QObject* context, std::function<void(bool granted)> done) override {
        ++microphoneRequests;
        if (grantMicrophoneOnRequest) {
            microphone = true;
        }
        // The answer is settled now and only delivered later, so changing `microphone` before the
        // event loop turns does not alter it. A permission already granted stays granted even with
        // `grantMicrophoneOnRequest` off.
        const bool granted = microphone;
        QPointer<QObject> guard(context);
        QMetaObject::invokeMethod(
            context,
            [guard, done, granted] {
                if (guard)
                    done(granted);
            },
            Qt::QueuedConnection);
    }
    bool accessibilityTrusted() const override { return accessibility; }
    // Unlike the microphone request, this one returns its answer directly, with no turn of the
    // event loop.
    bool requestAccessibility() override {
        ++accessibilityRequests;
        if (trustOnRequest) {
            accessibility = true;
        }
        return accessibility;
    }
    AccessibilityBlock accessibilityBlock() const override { return block; }

    bool microphone = false;
    // Reported whenever `microphone` is false, also after a refused request, until the test
    // changes it.
    MicrophoneStatus refusedStatus = MicrophoneStatus::notDetermined;
    bool grantMicrophoneOnRequest = false;
    int microphoneRequests = 0;
    bool accessibility = false;
    bool trustOnRequest = false;
    int accessibilityRequests = 0;
    AccessibilityBlock block = AccessibilityBlock::none;
};

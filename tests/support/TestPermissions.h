#pragma once

#include "platform/Permissions.h"

// Permissions as a test sets them (both refused at first); installs itself as the current Permissions.
class TestPermissions final : public Permissions {
public:
    TestPermissions() { Permissions::setCurrent(this); }
    ~TestPermissions() override { Permissions::setCurrent(nullptr); }
    TestPermissions(const TestPermissions&) = delete;
    TestPermissions& operator=(const TestPermissions&) = delete;

    bool microphoneAuthorized() const override { return microphone; }
    bool accessibilityTrusted() const override { return accessibility; }

    bool microphone = false;
    bool accessibility = false;
};

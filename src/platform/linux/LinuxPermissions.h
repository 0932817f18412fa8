#pragma once

#include "platform/Permissions.h"

// A Linux desktop has no per-application microphone permission outside a sandbox, so capture is always
// authorized. Other applications' text is reachable when the desktop's accessibility bus (AT-SPI) is
// running and enabled; without it toolkits do not publish their text fields.
class LinuxPermissions final : public Permissions {
public:
    bool microphoneAuthorized() const override;
    bool accessibilityTrusted() const override;
};

#pragma once

#include "platform/Accessibility.h"

// Accessibility over AT-SPI2, spoken to directly on the accessibility bus. Offsets are converted per toolkit:
// Qt counts UTF-16 units, GTK and most others count code points (and GTK takes insert lengths in bytes).
class AtspiAccessibility final : public Accessibility {
public:
    std::shared_ptr<AccessibleElement> application(qint64 pid) override;
    std::unique_ptr<AccessibilityObservation> observeFocus(qint64 pid,
                                                           std::function<void()> changed) override;
};

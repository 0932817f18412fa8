#pragma once

#include "platform/Accessibility.h"

// Our own windows over the accessibility interface, without the bus. A call over AT-SPI from our main thread
// to our own process would wait for its own reply, so the text widgets of this process (QLineEdit, QTextEdit,
// QPlainTextEdit) answer in process: the live writer inserts into them directly and verifies by reading back.
// Every other process goes to the wrapped service. The in-process elements answer on the main thread only
// (anywhere else they answer nothing).
class OwnAccessibility final : public Accessibility {
public:
    explicit OwnAccessibility(Accessibility& others);

    std::shared_ptr<AccessibleElement> application(qint64 pid) override;
    std::unique_ptr<AccessibilityObservation> observeFocus(qint64 pid,
                                                           std::function<void()> changed) override;

    // This process's application element.
    static std::shared_ptr<AccessibleElement> ownApplication();

    // Installs the wrapper around the current service for the rest of the process (launch). Main thread.
    static void install();

private:
    Accessibility& m_others;
};

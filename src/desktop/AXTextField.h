#pragma once

#include "desktop/LiveTextField.h"

#include <memory>

// The focused text element of an application, reached through the accessibility service.
class AXTextField final : public LiveTextField {
public:
    AXTextField(qint64 pid, std::shared_ptr<AccessibleElement> application,
                std::shared_ptr<AccessibleElement> element, std::shared_ptr<AccessibleElement> window);

    // Role, enabled state, subrole and protection of an element (see isWritable).
    static bool isWritableElement(AccessibleElement& element);

    bool isFocused() override;
    bool isWritable() override;
    std::optional<QString> value() override;
    std::optional<TextRange> selectedRange() override;
    std::optional<qint64> numberOfCharacters() override;
    std::optional<QString> stringForRange(TextRange range) override;
    bool setSelectedRange(TextRange range) override;
    bool setSelectedText(const QString& text) override;
    bool setValue(const QString& text) override;

private:
    qint64 m_pid;
    std::shared_ptr<AccessibleElement> m_application;
    std::shared_ptr<AccessibleElement> m_element;
    std::shared_ptr<AccessibleElement> m_window;
};

/*
 * Adapts one accessibility element to the text field interface. Reads and writes go straight to
 * the element and hand back its result, an empty or false one included. The judgement lies in two
 * checks: whether an element may be written, and whether the user is still in the captured one. No
 * answer is kept here, so two calls in a row can differ.
 */
#include "desktop/AXTextField.h"

#include "platform/Workspace.h"

#include <utility>

AXTextField::AXTextField(qint64 pid, std::shared_ptr<AccessibleElement> application,
                         std::shared_ptr<AccessibleElement> element,
                         std::shared_ptr<AccessibleElement> window)
    : m_pid(pid)
    , m_application(std::move(application))
    , m_element(std::move(element))
    , m_window(std::move(window)) {}

bool AXTextField::isWritableElement(AccessibleElement& element) {
    const std::optional<AccessibleRole> role = element.role();
    if (!role || (*role != AccessibleRole::textField && *role != AccessibleRole::textArea &&
                  *role != AccessibleRole::comboBox)) {
        return false;
    }
    // Only a definite yes passes.
    if (element.isEnabled() != true) {
        return false;
    }
    // A missing subrole counts as a plain field. Any subrole not listed is refused, so a further
    // kind of field has to be added here before it can be written.
    switch (element.subrole().value_or(AccessibleSubrole::none)) {
    case AccessibleSubrole::none:
    case AccessibleSubrole::standardTextField:
    case AccessibleSubrole::searchField:
    case AccessibleSubrole::textArea:
    case AccessibleSubrole::comboBox:
        break;
    default:
        return false;
    }
    // An unknown protection state passes; only an element that reports itself protected is
    // refused.
    const std::optional<bool> protectedContent = element.isProtectedContent();
    return protectedContent ? !*protectedContent : true;
}

bool AXTextField::isFocused() {
    const std::optional<RunningApplication> front = Workspace::current().frontmostApplication();
    if (!front || front->pid != m_pid) {
        return false;
    }
    // The application is asked for its focused element anew and the answer compared with the
    // captured one, as focus may have moved within the same application.
    const std::shared_ptr<AccessibleElement> focused = m_application->focusedElement();
    if (!focused || !focused->sameAs(*m_element)) {
        return false;
    }
    // The element's present window must match the captured one, so a field that now sits in
    // another window counts as left.
    const std::shared_ptr<AccessibleElement> window = m_element->window();
    if (!window || !window->sameAs(*m_window)) {
        return false;
    }
    return focused->processId() == front->pid;
}

bool AXTextField::isWritable() {
    return isWritableElement(*m_element);
}

std::optional<QString> AXTextField::value() {
    return m_element->value();
}

std::optional<TextRange> AXTextField::selectedRange() {
    return m_element->selectedRange();
}

std::optional<qint64> AXTextField::numberOfCharacters() {
    return m_element->numberOfCharacters();
}

std::optional<QString> AXTextField::stringForRange(TextRange range) {
    return m_element->stringForRange(range);
}

bool AXTextField::setSelectedRange(TextRange range) {
    return m_element->setSelectedRange(range);
}

bool AXTextField::setSelectedText(const QString& text) {
    return m_element->setSelectedText(text);
}

bool AXTextField::setValue(const QString& text) {
    return m_element->setValue(text);
}

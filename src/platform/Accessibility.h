#pragma once

#include <QRectF>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A range of text in another application, in UTF-16 units: where the selection starts and how long it is.
struct TextRange {
    qint64 location = 0;
    qint64 length = 0;
    friend bool operator==(const TextRange&, const TextRange&) = default;
};

// What an element is, in the terms the desktop code reasons about; the platform maps its own roles onto
// these.
enum class AccessibleRole {
    other,
    application,
    window,
    textField,
    textArea,
    comboBox,
    staticText,
    list,
    table,
    outline
};
enum class AccessibleSubrole {
    none,
    standardTextField,
    searchField,
    secureTextField,
    textArea,
    comboBox,
    other
};

// One element of another application's user interface. Every read answers an empty optional when it fails,
// times out or gives a value of the wrong kind; no call throws. Implementations are safe to use from any one
// thread at a time per element; elements of the same application may be used from different threads.
class AccessibleElement {
public:
    enum class Attribute { value, selectedText, selectedRange };

    virtual ~AccessibleElement() = default;

    // The same element of the same application (another handle to it counts as the same).
    virtual bool sameAs(const AccessibleElement& other) const = 0;
    // Bounds every later call on this handle (the platform's own default otherwise).
    virtual void setMessagingTimeout(double seconds) = 0;

    virtual std::optional<AccessibleRole> role() = 0;
    virtual std::optional<AccessibleSubrole> subrole() = 0;
    virtual std::optional<bool> isEnabled() = 0;
    // Content the application marks as protected (a password field, for one).
    virtual std::optional<bool> isProtectedContent() = 0;
    virtual std::optional<QString> title() = 0;
    virtual std::optional<qint64> processId() = 0;
    // Screen position and size.
    virtual std::optional<QRectF> frame() = 0;

    // The element's text; selections, counts and ranges are in UTF-16 units of that text.
    virtual std::optional<QString> value() = 0;
    // The selection, or the caret as an empty selection.
    virtual std::optional<TextRange> selectedRange() = 0;
    virtual std::optional<qint64> numberOfCharacters() = 0;
    virtual std::optional<QString> stringForRange(TextRange range) = 0;

    // False also when the question cannot be answered.
    virtual bool isSettable(Attribute attribute) = 0;
    virtual bool setSelectedRange(TextRange range) = 0;
    // Replaces the selection with `text` and leaves the caret after it, as typing would.
    virtual bool setSelectedText(const QString& text) = 0;
    virtual bool setValue(const QString& text) = 0;

    // The window the element belongs to.
    virtual std::shared_ptr<AccessibleElement> window() = 0;
    virtual std::optional<std::vector<std::shared_ptr<AccessibleElement>>> children() = 0;
    // The rows a list, table or outline shows now; empty optional when the element does not offer them.
    virtual std::optional<std::vector<std::shared_ptr<AccessibleElement>>> visibleRows() = 0;

    // Of an application element: its focused element, its focused window and its main window.
    virtual std::shared_ptr<AccessibleElement> focusedElement() = 0;
    virtual std::shared_ptr<AccessibleElement> focusedWindow() = 0;
    virtual std::shared_ptr<AccessibleElement> mainWindow() = 0;
};

// Ends an observation when destroyed.
class AccessibilityObservation {
public:
    virtual ~AccessibilityObservation() = default;
};

// The desktop's accessibility service: the element of an application's process and observers of its focus.
class Accessibility {
public:
    virtual ~Accessibility() = default;

    // The application element of process `pid`; null when the process has none (it is not on the bus).
    virtual std::shared_ptr<AccessibleElement> application(qint64 pid) = 0;

    // Calls `changed` on the main thread whenever the focused element or the focused window of process `pid`
    // changes, until the observation is destroyed. Null when the observer cannot be created. Main thread
    // only.
    virtual std::unique_ptr<AccessibilityObservation> observeFocus(qint64 pid,
                                                                   std::function<void()> changed) = 0;

    // The desktop's implementation unless a test installed its own.
    static Accessibility& current();
    static void setCurrent(Accessibility* accessibility); // nullptr restores the desktop's
};

/*
 * Answers accessibility queries about this process from its Qt widgets and passes every other
 * process id to the wrapped service. A caller starts at the application element, asks it for the
 * focused element or window, and gets a fresh wrapper around that one widget. A wrapper holds a
 * guarded pointer and looks the widget up again on each call, so it may outlive the widget: text,
 * role and frame queries then come back empty and writes are refused. Writes change the widget at
 * once, so a read straight after a write sees its result.
 */
#include "desktop/OwnAccessibility.h"

#include "base/ThreadCheck.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>

namespace {

// Also false while no application object exists; that test comes first because the thread is asked
// of the object.
bool onMainThread() {
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Subclasses of the three types count too. The list has to match the casts in OwnTextField: a type
// added only here would give an element with no value that counts as read-only.
bool isTextWidget(const QWidget* widget) {
    return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
           qobject_cast<const QPlainTextEdit*>(widget);
}

// A top-level window of ours.
class OwnWindow final : public AccessibleElement {
public:
    explicit OwnWindow(QWidget* window)
        : m_window(window) {}

    // Empty off the main thread and once the window is destroyed, so the queries below need no
    // check of their own for either.
    QWidget* widget() const { return onMainThread() ? m_window.data() : nullptr; }

    // Compares the widget, not the wrapper, since each query makes a new wrapper. The last test
    // matters once windows are gone: two null pointers are equal, and two dead windows would
    // otherwise pass for the same one.
    bool sameAs(const AccessibleElement& other) const override {
        const auto* window = dynamic_cast<const OwnWindow*>(&other);
        return window && window->m_window == m_window && m_window;
    }
    // Nothing here waits for a reply, so there is no timeout to keep.
    void setMessagingTimeout(double) override {}
    std::optional<AccessibleRole> role() override {
        return widget() ? std::optional(AccessibleRole::window) : std::nullopt;
    }
    std::optional<AccessibleSubrole> subrole() override {
        return widget() ? std::optional(AccessibleSubrole::none) : std::nullopt;
    }
    std::optional<bool> isEnabled() override {
        return widget() ? std::optional(widget()->isEnabled()) : std::nullopt;
    }
    std::optional<bool> isProtectedContent() override {
        return widget() ? std::optional(false) : std::nullopt;
    }
    std::optional<QString> title() override {
        return widget() ? std::optional(widget()->windowTitle()) : std::nullopt;
    }
    std::optional<qint64> processId() override { return QCoreApplication::applicationPid(); }
    std::optional<QRectF> frame() override {
        // A top-level window's geometry is already in screen coordinates, and frameGeometry
        // includes the title bar and borders.
        return widget() ? std::optional(QRectF(widget()->frameGeometry())) : std::nullopt;
    }
    std::optional<QString> value() override { return std::nullopt; }
    std::optional<TextRange> selectedRange() override { return std::nullopt; }
    std::optional<qint64> numberOfCharacters() override { return std::nullopt; }
    std::optional<QString> stringForRange(TextRange) override { return std::nullopt; }
    bool isSettable(Attribute) override { return false; }
    bool setSelectedRange(TextRange) override { return false; }
    bool setSelectedText(const QString&) override { return false; }
    bool setValue(const QString&) override { return false; }
    // Never null: for a destroyed window it returns a wrapper that answers nothing. Callers have
    // to compare with sameAs, as the pointer differs on each call.
    std::shared_ptr<AccessibleElement> window() override { return std::make_shared<OwnWindow>(m_window); }
    std::optional<std::vector<std::shared_ptr<AccessibleElement>>> children() override {
        return std::nullopt;
    }
    std::optional<std::vector<std::shared_ptr<AccessibleElement>>> visibleRows() override {
        return std::nullopt;
    }
    std::shared_ptr<AccessibleElement> focusedElement() override { return nullptr; }
    std::shared_ptr<AccessibleElement> focusedWindow() override { return nullptr; }
    std::shared_ptr<AccessibleElement> mainWindow() override { return nullptr; }

private:
    QPointer<QWidget> m_window;
};

// One text widget of ours. Offsets are UTF-16 units of its plain text, as Qt counts them.
class OwnTextField final : public AccessibleElement {
public:
    explicit OwnTextField(QWidget* widget)
        : m_widget(widget) {}

    // Same rule as for windows: the same live widget, and a destroyed one equals nothing, not even
    // itself.
    bool sameAs(const AccessibleElement& other) const override {
        const auto* field = dynamic_cast<const OwnTextField*>(&other);
        return field && field->m_widget == m_widget && m_widget;
    }
    void setMessagingTimeout(double) override {}

    std::optional<AccessibleRole> role() override {
        if (!widget()) {
            return std::nullopt;
        }
        return lineEdit() ? AccessibleRole::textField : AccessibleRole::textArea;
    }
    std::optional<AccessibleSubrole> subrole() override {
        if (!widget()) {
            return std::nullopt;
        }
        if (QLineEdit* line = lineEdit()) {
            // Any echo mode but Normal counts as secure, including the one that shows nothing at
            // all.
            return line->echoMode() == QLineEdit::Normal ? AccessibleSubrole::standardTextField
                                                         : AccessibleSubrole::secureTextField;
        }
        return AccessibleSubrole::textArea;
    }
    std::optional<bool> isEnabled() override {
        return widget() ? std::optional(widget()->isEnabled()) : std::nullopt;
    }
    std::optional<bool> isProtectedContent() override {
        if (!widget()) {
            return std::nullopt;
        }
        QLineEdit* line = lineEdit();
        // Only a line edit can be protected; for the multi-line widgets `line` is null and the
        // answer is false.
        return line && line->echoMode() != QLineEdit::Normal;
    }
    std::optional<QString> title() override {
        return widget() ? std::optional(widget()->accessibleName()) : std::nullopt;
    }
    std::optional<qint64> processId() override { return QCoreApplication::applicationPid(); }
    std::optional<QRectF> frame() override {
        QWidget* w = widget();
        if (!w) {
            return std::nullopt;
        }
        // A child widget's own position is relative to its parent, so its top left corner is
        // mapped to the screen first.
        return QRectF(QRect(w->mapToGlobal(QPoint(0, 0)), w->size()));
    }

    std::optional<QString> value() override {
        // An unknown answer (widget gone, wrong thread) is treated as protected. The character
        // count, stringForRange and setSelectedRange all build on this value, so they refuse for a
        // password field as well.
        if (isProtectedContent().value_or(true)) {
            return std::nullopt;
        }
        if (QLineEdit* line = lineEdit()) {
            return line->text();
        }
        if (QTextEdit* edit = textEdit()) {
            return edit->toPlainText();
        }
        if (QPlainTextEdit* plain = plainTextEdit()) {
            return plain->toPlainText();
        }
        return std::nullopt;
    }
    std::optional<TextRange> selectedRange() override {
        if (QLineEdit* line = lineEdit()) {
            // Without a selection selectionStart is -1, so the caret position is reported with
            // length 0 instead.
            if (line->hasSelectedText()) {
                return TextRange{line->selectionStart(), line->selectionLength()};
            }
            return TextRange{line->cursorPosition(), 0};
        }
        if (const std::optional<QTextCursor> cursor = textCursor()) {
            // Start is the lower end whichever way the user selected: anchor 7 and caret 3 give
            // location 3, length 4.
            return TextRange{cursor->selectionStart(), cursor->selectionEnd() - cursor->selectionStart()};
        }
        return std::nullopt;
    }
    std::optional<qint64> numberOfCharacters() override {
        const std::optional<QString> text = value();
        return text ? std::optional<qint64>(text->size()) : std::nullopt;
    }
    std::optional<QString> stringForRange(TextRange range) override {
        const std::optional<QString> text = value();
        // The end may equal the size: in a text of 5 units, location 5 with length 0 gives an
        // empty string, while location 3 with length 3 ends at 6 and is refused.
        if (!text || range.location < 0 || range.length < 0 || range.location + range.length > text->size()) {
            return std::nullopt;
        }
        return text->mid(range.location, range.length);
    }

    // The attribute makes no difference: a live, writable widget accepts all of them.
    bool isSettable(Attribute) override { return widget() && !readOnly(); }
    bool setSelectedRange(TextRange range) override {
        const std::optional<qint64> count = numberOfCharacters();
        if (!count || readOnly() || range.location < 0 || range.length < 0 ||
            range.location + range.length > *count) {
            return false;
        }
        if (QLineEdit* line = lineEdit()) {
            line->setSelection(int(range.location), int(range.length));
            // An empty range means a caret, so it is placed explicitly rather than left to how
            // setSelection treats length 0.
            if (range.length == 0) {
                line->setCursorPosition(int(range.location));
            }
            return true;
        }
        std::optional<QTextCursor> cursor = textCursor();
        if (!cursor) {
            return false;
        }
        // The first call moves anchor and caret together, dropping the old selection; the second
        // moves only the caret. Location 2 with length 3 leaves the anchor at 2 and the caret at
        // 5.
        cursor->setPosition(int(range.location));
        cursor->setPosition(int(range.location + range.length), QTextCursor::KeepAnchor);
        // textCursor() hands out a copy, so the widget shows the new selection only once the copy
        // is set back.
        setTextCursor(*cursor);
        return true;
    }
    bool setSelectedText(const QString& text) override {
        if (!widget() || readOnly()) {
            return false;
        }
        if (QLineEdit* line = lineEdit()) {
            // Replaces the selection, or inserts at the caret if there is none. True means the
            // widget was asked: a maximum length or a validator can still shorten or reject the
            // text, which only reading back shows.
            line->insert(text);
            return true;
        }
        std::optional<QTextCursor> cursor = textCursor();
        if (!cursor) {
            return false;
        }
        // The insert edits the document itself and replaces the cursor's selection; setting the
        // cursor back leaves the visible caret behind the new text.
        cursor->insertText(text);
        setTextCursor(*cursor);
        return true;
    }
    // Replaces the whole content and, unlike setSelectedText, clears the widget's undo history.
    bool setValue(const QString& text) override {
        if (!widget() || readOnly()) {
            return false;
        }
        if (QLineEdit* line = lineEdit()) {
            line->setText(text);
        } else if (QTextEdit* edit = textEdit()) {
            edit->setPlainText(text);
        } else if (QPlainTextEdit* plain = plainTextEdit()) {
            plain->setPlainText(text);
        }
        return true;
    }

    std::shared_ptr<AccessibleElement> window() override {
        QWidget* w = widget();
        return w ? std::make_shared<OwnWindow>(w->window()) : nullptr;
    }
    std::optional<std::vector<std::shared_ptr<AccessibleElement>>> children() override {
        // An empty list says the field has no children; no list says the field cannot be asked.
        return widget() ? std::optional(std::vector<std::shared_ptr<AccessibleElement>>()) : std::nullopt;
    }
    std::optional<std::vector<std::shared_ptr<AccessibleElement>>> visibleRows() override {
        return std::nullopt;
    }
    std::shared_ptr<AccessibleElement> focusedElement() override { return nullptr; }
    std::shared_ptr<AccessibleElement> focusedWindow() override { return nullptr; }
    std::shared_ptr<AccessibleElement> mainWindow() override { return nullptr; }

private:
    // The one gate to the widget: the casts below go through it and yield null for a null widget,
    // so thread and lifetime are checked in this place alone.
    QWidget* widget() const { return onMainThread() ? m_widget.data() : nullptr; }
    QLineEdit* lineEdit() const { return qobject_cast<QLineEdit*>(widget()); }
    QTextEdit* textEdit() const { return qobject_cast<QTextEdit*>(widget()); }
    QPlainTextEdit* plainTextEdit() const { return qobject_cast<QPlainTextEdit*>(widget()); }
    bool readOnly() const {
        if (QLineEdit* line = lineEdit()) {
            return line->isReadOnly();
        }
        if (QTextEdit* edit = textEdit()) {
            return edit->isReadOnly();
        }
        if (QPlainTextEdit* plain = plainTextEdit()) {
            return plain->isReadOnly();
        }
        // No usable widget counts as read-only, which makes the setters refuse.
        return true;
    }
    // Empty for a line edit, which has no QTextCursor; callers handle that type first.
    std::optional<QTextCursor> textCursor() const {
        if (QTextEdit* edit = textEdit()) {
            return edit->textCursor();
        }
        if (QPlainTextEdit* plain = plainTextEdit()) {
            return plain->textCursor();
        }
        return std::nullopt;
    }
    void setTextCursor(const QTextCursor& cursor) {
        if (QTextEdit* edit = textEdit()) {
            edit->setTextCursor(cursor);
        } else if (QPlainTextEdit* plain = plainTextEdit()) {
            plain->setTextCursor(cursor);
        }
    }

    QPointer<QWidget> m_widget;
};

// This process: its focused text widget and its active window.
class OwnApplication final : public AccessibleElement {
public:
    // The element has no state and there is one such process, so any two instances are the same.
    bool sameAs(const AccessibleElement& other) const override {
        return dynamic_cast<const OwnApplication*>(&other) != nullptr;
    }
    void setMessagingTimeout(double) override {}
    std::optional<AccessibleRole> role() override { return AccessibleRole::application; }
    std::optional<AccessibleSubrole> subrole() override { return AccessibleSubrole::none; }
    std::optional<bool> isEnabled() override { return true; }
    std::optional<bool> isProtectedContent() override { return false; }
    std::optional<QString> title() override { return QCoreApplication::applicationName(); }
    std::optional<qint64> processId() override { return QCoreApplication::applicationPid(); }
    std::optional<QRectF> frame() override { return std::nullopt; }
    std::optional<QString> value() override { return std::nullopt; }
    std::optional<TextRange> selectedRange() override { return std::nullopt; }
    std::optional<qint64> numberOfCharacters() override { return std::nullopt; }
    std::optional<QString> stringForRange(TextRange) override { return std::nullopt; }
    bool isSettable(Attribute) override { return false; }
    bool setSelectedRange(TextRange) override { return false; }
    bool setSelectedText(const QString&) override { return false; }
    bool setValue(const QString&) override { return false; }
    std::shared_ptr<AccessibleElement> window() override { return focusedWindow(); }
    std::optional<std::vector<std::shared_ptr<AccessibleElement>>> children() override {
        return std::nullopt;
    }
    std::optional<std::vector<std::shared_ptr<AccessibleElement>>> visibleRows() override {
        return std::nullopt;
    }
    std::shared_ptr<AccessibleElement> focusedElement() override {
        if (!onMainThread()) {
            return nullptr;
        }
        QWidget* focus = QApplication::focusWidget();
        // Focus on a button or another non-text widget is reported like no focus at all. The
        // element returned stays with this widget and does not follow later focus changes.
        if (!focus || !isTextWidget(focus)) {
            return nullptr;
        }
        return std::make_shared<OwnTextField>(focus);
    }
    std::shared_ptr<AccessibleElement> focusedWindow() override {
        if (!onMainThread()) {
            return nullptr;
        }
        // Null while none of our windows is active, for instance when another application is in
        // front.
        QWidget* active = QApplication::activeWindow();
        return active ? std::make_shared<OwnWindow>(active) : nullptr;
    }
    std::shared_ptr<AccessibleElement> mainWindow() override { return focusedWindow(); }
};

// Reports focus changes for as long as the object lives; whoever holds it ends the observation by
// destroying it.
class OwnFocusObservation final : public AccessibilityObservation {
public:
    explicit OwnFocusObservation(std::function<void()> changed) {
        // With qApp as the context the callback runs on the application's thread, and the
        // connection ends with the application. The old and new widgets are dropped, so an
        // observer asks focusedElement again; it is also called when focus is lost.
        m_connection = QObject::connect(qApp, &QApplication::focusChanged, qApp,
                                        [changed = std::move(changed)](QWidget*, QWidget*) { changed(); });
    }
    ~OwnFocusObservation() override { QObject::disconnect(m_connection); }

private:
    QMetaObject::Connection m_connection;
};

} // namespace

// Only a reference is kept, so the wrapped service has to outlive this object.
OwnAccessibility::OwnAccessibility(Accessibility& others)
    : m_others(others) {}

std::shared_ptr<AccessibleElement> OwnAccessibility::ownApplication() {
    return std::make_shared<OwnApplication>();
}

std::shared_ptr<AccessibleElement> OwnAccessibility::application(qint64 pid) {
    if (pid == QCoreApplication::applicationPid()) {
        return ownApplication();
    }
    return m_others.application(pid);
}

std::unique_ptr<AccessibilityObservation> OwnAccessibility::observeFocus(qint64 pid,
                                                                         std::function<void()> changed) {
    if (pid == QCoreApplication::applicationPid()) {
        // The thread check applies to our own process alone; for other processes the wrapped
        // service sets its own rules.
        VELMORA_ASSERT_MAIN_THREAD();
        return std::make_unique<OwnFocusObservation>(std::move(changed));
    }
    return m_others.observeFocus(pid, std::move(changed));
}

void OwnAccessibility::install() {
    VELMORA_ASSERT_MAIN_THREAD();
    static OwnAccessibility* installed = nullptr;
    // The wrapper is built once, around the service current at the first call. Without this test a
    // second call would find the wrapper itself as the current service and wrap it again. It is
    // never deleted, and later calls just make the same one current.
    if (!installed) {
        installed = new OwnAccessibility(Accessibility::current());
    }
    Accessibility::setCurrent(installed);
}

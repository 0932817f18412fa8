/*
 * Captures the text field the user is in and notices when the user leaves it. The capture goes
 * from the front application to its focused element, tests step by step whether that can be read
 * and written, and builds a field, a writer and a target from the answers. Two observers then tell
 * the writer when another application comes forward or the focus moves. They hold the target
 * weakly and so do not keep it alive. The last failure is one record for the whole process, with a
 * mutex separate from the target's lock.
 */
#include "desktop/LiveTextTarget.h"

#include "base/ThreadCheck.h"
#include "desktop/AXTextField.h"
#include "platform/Accessibility.h"
#include "platform/Permissions.h"
#include "platform/Workspace.h"

#include <QCoreApplication>
#include <utility>

namespace {

std::mutex failureMutex;
LiveTextTarget::Failure failure;

void setFailure(const QString& reason, const std::optional<RunningApplication>& front) {
    std::optional<QString> identifier;
    if (front && !front->bundleIdentifier.isEmpty()) {
        identifier = front->bundleIdentifier;
    }
    std::lock_guard guard(failureMutex);
    failure = LiveTextTarget::Failure{reason, identifier};
}

} // namespace

LiveTextTarget::Failure LiveTextTarget::lastFailure() {
    std::lock_guard guard(failureMutex);
    return failure;
}

LiveTextTarget::LiveTextTarget(qint64 pid, std::shared_ptr<LiveTextField> field, LiveTextWriter writer)
    : m_pid(pid)
    , m_field(std::move(field))
    , m_writer(std::move(writer)) {}

LiveTextTarget::~LiveTextTarget() {
    // The observers go first, so no callback reaches a half-destroyed target.
    m_axObserver.reset();
    m_activationObserver.reset();
}

std::shared_ptr<LiveTextTarget> LiveTextTarget::focused() {
    VELMORA_ASSERT_MAIN_THREAD();
    {
        std::lock_guard guard(failureMutex);
        // Cleared at the start, so after a successful capture no old reason remains.
        failure = Failure{};
    }
    Workspace& workspace = Workspace::current();
    // The front application is asked for again, so the identifier belongs to the moment of the
    // failure and may differ from `front` below.
    const auto fail = [&workspace](const char* reason) {
        setFailure(QString::fromLatin1(reason), workspace.frontmostApplication());
        return std::shared_ptr<LiveTextTarget>();
    };
    const std::optional<RunningApplication> front = workspace.frontmostApplication();
    // Our own windows are reached in process, with or without the desktop's accessibility.
    const bool own = front && front->pid == QCoreApplication::applicationPid();
    // Without a front application `own` is false, so a missing permission is reported ahead of a
    // missing application.
    if (!own && !Permissions::current().accessibilityTrusted()) {
        return fail("accessibility_untrusted");
    }
    if (!front) {
        return fail("no_frontmost_app");
    }
    std::shared_ptr<AccessibleElement> application = Accessibility::current().application(front->pid);
    if (application) {
        // Set before the first question to the application, because this runs on the main thread
        // and a slow application would hold it up.
        application->setMessagingTimeout(0.05);
    }
    // An application that cannot be reached ends in the same reason as one without a focused
    // element.
    std::shared_ptr<AccessibleElement> element = application ? application->focusedElement() : nullptr;
    if (!element) {
        return fail("no_focused_element");
    }
    element->setMessagingTimeout(0.05);
    if (!AXTextField::isWritableElement(*element)) {
        return fail("not_editable");
    }
    std::shared_ptr<AccessibleElement> window = element->window();
    if (!window) {
        return fail("no_window");
    }
    const std::optional<QString> value = element->value();
    if (!value) {
        return fail("value_not_string");
    }
    const std::optional<TextRange> selection = element->selectedRange();
    if (!selection) {
        return fail("no_selection");
    }
    // Value and selection come from two separate calls and may disagree: a selection of 3 units at
    // 8 in a text of 10 is refused.
    if (!LiveTextWriter::isValidTextRange(selection->location, selection->length, *value)) {
        return fail("selection_invalid");
    }
    if (!element->isSettable(AccessibleElement::Attribute::selectedRange)) {
        return fail("selection_not_settable");
    }
    window->setMessagingTimeout(0.05);
    bool writesSelectedText = false;
    // Replacing just the selection is preferred, as it leaves the rest of the field alone. Setting
    // the whole value is the fallback.
    if (element->isSettable(AccessibleElement::Attribute::selectedText)) {
        writesSelectedText = true;
    } else if (!element->isSettable(AccessibleElement::Attribute::value)) {
        return fail("not_writable");
    }

    auto field = std::make_shared<AXTextField>(front->pid, application, element, window);
    auto target = std::make_shared<LiveTextTarget>(
        front->pid, field, LiveTextWriter(field, writesSelectedText, *value, *selection));
    // Done once the shared pointer exists, because the callbacks need a weak reference to it. The
    // observers are in place before the last check, so a move during the set-up is either found by
    // that check or reported by them.
    target->installObservers(target);

    // Declared after `target`, so on a failure the lock is released before the target is
    // destroyed.
    std::lock_guard guard(target->lock);
    if (!target->m_writer.isIntact()) {
        return fail("validate_failed");
    }
    return target;
}

void LiveTextTarget::installObservers(const std::shared_ptr<LiveTextTarget>& self) {
    std::weak_ptr<LiveTextTarget> weak = self;
    const qint64 pid = m_pid;
    m_activationObserver = Workspace::current().observeActivation([weak, pid](qint64 activated) {
        // The captured application coming forward is not a departure. Any other one records a
        // failure that stays even if the user returns.
        if (activated == pid) {
            return;
        }
        if (std::shared_ptr<LiveTextTarget> target = weak.lock()) {
            std::lock_guard guard(target->lock);
            target->m_writer.recordFailure(QStringLiteral("application_changed"));
        }
    });
    // A target without a focus observer still notices a move through the round's focus checks.
    m_axObserver = Accessibility::current().observeFocus(pid, [weak] {
        // The notice alone proves nothing; the writer asks the field itself, so a focus event that
        // leaves this field focused records no failure.
        if (std::shared_ptr<LiveTextTarget> target = weak.lock()) {
            std::lock_guard guard(target->lock);
            target->m_writer.checkFocus();
        }
    });
}

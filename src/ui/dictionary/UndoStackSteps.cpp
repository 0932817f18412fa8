/*
 * Each command holds two closures: running one empties its slot, and whatever that closure
 * registers fills the other. registerStep looks at m_running to choose between handing the step to
 * that command and pushing a new one.
 */
#include "ui/dictionary/UndoStackSteps.h"

#include <QUndoCommand>
#include <QUndoStack>
#include <utility>

class UndoStackSteps::Command : public QUndoCommand {
public:
    Command(UndoStackSteps* owner, const QString& name, std::function<void()> undoStep)
        : m_owner(owner)
        , m_undo(std::move(undoStep)) {
        setText(name);
    }

    void undo() override { run(m_undo, m_redo, true); }

    void redo() override {
        if (!m_pushed) {
            // QUndoStack::push calls redo() at once; only that first call is swallowed.
            m_pushed = true; // the edit itself has already happened
            return;
        }
        run(m_redo, m_undo, false);
    }

    void take(const QString& name, std::function<void()> step) {
        (m_owner->m_runningUndo ? m_redo : m_undo) = std::move(step);
        setText(name);
    }

private:
    void run(std::function<void()>& step, const std::function<void()>& inverse, bool isUndo) {
        // The step leaves its slot before running, so when the opposite run later checks that slot
        // as its inverse, it is filled only if a new step was registered.
        const std::function<void()> current = std::exchange(step, {});
        // Saved and put back below, so a nested run leaves the outer command current.
        Command* outer = std::exchange(m_owner->m_running, this);
        const bool outerUndo = std::exchange(m_owner->m_runningUndo, isUndo);
        if (current) {
            current();
        }
        m_owner->m_running = outer;
        m_owner->m_runningUndo = outerUndo;
        if (!inverse) {
            setObsolete(true);
        }
    }

    UndoStackSteps* m_owner;
    std::function<void()> m_undo;
    std::function<void()> m_redo;
    bool m_pushed = false;
};

UndoStackSteps::UndoStackSteps(QUndoStack* stack)
    : QObject(stack)
    , m_stack(stack) {}

UndoStackSteps* UndoStackSteps::of(QUndoStack* stack) {
    if (!stack) {
        return nullptr;
    }
    // The constructor parents the adapter to the stack, which is how this lookup finds it again.
    if (auto* made = stack->findChild<UndoStackSteps*>(QString(), Qt::FindDirectChildrenOnly)) {
        return made;
    }
    return new UndoStackSteps(stack);
}

void UndoStackSteps::registerStep(const QString& actionName, std::function<void()> step) {
    if (m_running) {
        m_running->take(actionName, std::move(step));
        return;
    }
    m_stack->push(new Command(this, actionName, std::move(step)));
}

#pragma once

#include "learning/DictionaryUndo.h"

#include <QObject>

class QUndoStack;

// The dictionary's undo steps on a window's QUndoStack. A step registered outside an undo or redo becomes a
// new command (already done, so pushing it runs nothing); what the command's undo registers becomes its redo,
// and what its redo registers its next undo. A step that registers nothing leaves the command obsolete, and
// the stack drops it: the chain ends there. Lives as a child of its stack; main thread only.
class UndoStackSteps : public QObject, public DictionaryUndo {
    Q_OBJECT

public:
    // The adapter of `stack`, made on first use.
    static UndoStackSteps* of(QUndoStack* stack);

    void registerStep(const QString& actionName, std::function<void()> step) override;

private:
    class Command;
    explicit UndoStackSteps(QUndoStack* stack);

    QUndoStack* m_stack;
    Command* m_running = nullptr; // the command whose undo or redo runs now
    bool m_runningUndo = false;
};

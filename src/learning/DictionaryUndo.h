#pragma once

#include <QString>
#include <functional>

// Where a dictionary edit leaves the step that reverses it: a window's undo history, adapted by the view.
// Registering while an undo step runs gives that step's redo; registering while a redo runs gives the next
// undo. A step that registers nothing ends the chain there.
class DictionaryUndo {
public:
    virtual ~DictionaryUndo() = default;
    virtual void registerStep(const QString& actionName, std::function<void()> step) = 0;
};

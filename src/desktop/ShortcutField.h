#pragma once

#include "core/Shortcut.h"

#include <QWidget>

class ShortcutMonitor;
class ShortcutRecorderBox;
class ShortcutRecorderCoordinator;

// A shortcut recorder bound to one stored shortcut: it shows `shortcut`, and a recorded chord replaces it
// (shortcutChanged). No validation, no clear button.
class ShortcutField : public QWidget {
    Q_OBJECT

public:
    explicit ShortcutField(const Shortcut& shortcut, QWidget* parent = nullptr);
    // For tests: a monitor and coordinator of their own.
    ShortcutField(const Shortcut& shortcut, ShortcutMonitor& monitor,
                  ShortcutRecorderCoordinator& coordinator, QWidget* parent = nullptr);

    Shortcut shortcut() const { return m_shortcut; }
    void setShortcut(const Shortcut& shortcut);
    ShortcutRecorderBox* box() const { return m_box; }

Q_SIGNALS:
    void shortcutChanged(const Shortcut& shortcut);

private:
    Shortcut m_shortcut;
    ShortcutRecorderBox* m_box;
};

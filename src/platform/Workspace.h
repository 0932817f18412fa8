#pragma once

#include <QRect>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// An application running on the desktop. `bundleIdentifier` is what names the application across runs: on
// Linux the application id its windows carry (a desktop file id such as "org.gnome.Terminal"), else the class
// part of their WM_CLASS; tables of applications list both forms and are matched without regard to case.
struct RunningApplication {
    qint64 pid = 0;
    QString name;
    QString bundleIdentifier;
    // False for an application of a Wayland session that runs without XWayland: X11 key events never reach
    // it.
    bool x11Window = true;
    // The X11 top-level window in front (the one carrying the application's pid); 0 when it has none or it
    // cannot be told.
    quint64 window = 0;
};

class WorkspaceObservation {
public:
    virtual ~WorkspaceObservation() = default;
};

// The running applications: which one is frontmost and when another becomes active.
class Workspace {
public:
    virtual ~Workspace() = default;

    // The application whose window has the keyboard focus; empty when none has (or it cannot be told).
    virtual std::optional<RunningApplication> frontmostApplication() = 0;

    // The frame of the active window in desktop coordinates (top-left origin); none when no window is active
    // or it cannot be told (no X display).
    virtual std::optional<QRect> activeWindowFrame() { return std::nullopt; }

    // Calls `activated` with the process id of each application that becomes active, until the observation is
    // destroyed; delivered on the thread that noticed it. Null when activations cannot be observed.
    virtual std::unique_ptr<WorkspaceObservation>
    observeActivation(std::function<void(qint64 pid)> activated) = 0;

    static Workspace& current();
    static void setCurrent(Workspace* workspace); // nullptr restores the desktop's
};

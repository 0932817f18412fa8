#pragma once

#include "platform/Workspace.h"

#include <mutex>

// The frontmost application is the owner of the X window with the input focus (_NET_ACTIVE_WINDOW when a
// window manager keeps it); activations are seen as window activation events on the accessibility bus.
class X11Workspace final : public Workspace {
public:
    X11Workspace() = default;
    ~X11Workspace() override;
    X11Workspace(const X11Workspace&) = delete;
    X11Workspace& operator=(const X11Workspace&) = delete;

    std::optional<RunningApplication> frontmostApplication() override;
    // The top-level window (the window manager's frame, when there is one) holding the active window.
    std::optional<QRect> activeWindowFrame() override;
    std::unique_ptr<WorkspaceObservation>
    observeActivation(std::function<void(qint64 pid)> activated) override;

private:
    std::optional<RunningApplication> frontmostX11Application();
    void* openDisplay(); // under m_mutex

    std::mutex m_mutex;
    void* m_display = nullptr; // Display*, opened on first use
    bool m_opened = false;
};

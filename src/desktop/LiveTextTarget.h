#pragma once

#include "desktop/LiveTextWriter.h"

#include <QString>
#include <memory>
#include <mutex>
#include <optional>

class AccessibilityObservation;
class AccessibleElement;
class LiveTextField;
class WorkspaceObservation;

// The round's capture of the focused text field of the frontmost application: the field, its writer, and the
// observers that notice the user leaving it. Every use of the writer holds `lock` (recursive: the observers'
// callbacks re-enter it).
class LiveTextTarget {
public:
    struct Failure {
        std::optional<QString> reason;
        std::optional<QString> bundleIdentifier;
    };

    // Captures the focused field with its observers installed, or nothing, with lastFailure() telling why.
    // Main thread only.
    static std::shared_ptr<LiveTextTarget> focused();
    // The reason the last focused() call failed and the frontmost application's identifier at that moment;
    // cleared by every call.
    static Failure lastFailure();

    LiveTextTarget(qint64 pid, std::shared_ptr<LiveTextField> field, LiveTextWriter writer);
    ~LiveTextTarget();
    LiveTextTarget(const LiveTextTarget&) = delete;
    LiveTextTarget& operator=(const LiveTextTarget&) = delete;

    qint64 pid() const { return m_pid; }
    // Hold `lock` while using it.
    LiveTextWriter& writer() { return m_writer; }
    std::recursive_mutex lock;

private:
    void installObservers(const std::shared_ptr<LiveTextTarget>& self);

    qint64 m_pid;
    std::shared_ptr<LiveTextField> m_field;
    LiveTextWriter m_writer;
    std::unique_ptr<WorkspaceObservation> m_activationObserver;
    std::unique_ptr<AccessibilityObservation> m_axObserver;
};

/*
 * Keeps one process-wide active id and signals a change only after storing it, so listeners read
 * the new value; setting an equal id signals nothing.
 */
#include "desktop/ShortcutRecorderCoordinator.h"

#include "base/ThreadCheck.h"

ShortcutRecorderCoordinator& ShortcutRecorderCoordinator::shared() {
    static ShortcutRecorderCoordinator* const coordinator = new ShortcutRecorderCoordinator;
    return *coordinator;
}

void ShortcutRecorderCoordinator::setActiveID(const std::optional<QString>& id) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (id == m_activeID) {
        return;
    }
    m_activeID = id;
    Q_EMIT activeIDChanged();
}

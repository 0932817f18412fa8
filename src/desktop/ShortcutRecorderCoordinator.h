#pragma once

#include <QObject>
#include <QString>
#include <optional>

// Names the one shortcut recorder of the application that records, so starting another stops it.
// Main thread only.
class ShortcutRecorderCoordinator : public QObject {
    Q_OBJECT

public:
    static ShortcutRecorderCoordinator& shared();
    using QObject::QObject;

    std::optional<QString> activeID() const { return m_activeID; }
    void setActiveID(const std::optional<QString>& id);

Q_SIGNALS:
    void activeIDChanged();

private:
    std::optional<QString> m_activeID;
};

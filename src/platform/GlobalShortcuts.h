#pragma once

#include <QList>
#include <QObject>
#include <QString>

// Shortcuts the desktop itself hears for the application, in every application (the GlobalShortcuts portal of
// Wayland desktops): the application names its shortcuts, the desktop binds keys to them, asking the user as
// it likes, and reports each press and release. Nothing happens until `bind` is called; where the desktop
// offers no such service the state becomes `unavailable` and stays so. Main thread only.
class GlobalShortcuts : public QObject {
    Q_OBJECT

public:
    struct Shortcut {
        QString id;
        QString description;
        QString preferredTrigger; // in the portal's trigger form ("CTRL+ALT+d"), may be empty
    };

    enum class State {
        idle,        // nothing asked yet
        binding,     // asked, no answer yet
        bound,       // the desktop holds the shortcuts and reports them
        refused,     // the desktop or the user declined, or the answer was unusable
        unavailable, // no such service on this desktop
    };

    ~GlobalShortcuts() override = default;

    // Asks the desktop to bind `shortcuts` (once; later calls are ignored while binding or bound).
    virtual void bind(const QList<Shortcut>& shortcuts) = 0;
    virtual State state() const = 0;
    // What the desktop says triggers the shortcut `id` ("Ctrl+Alt+D"), empty when it says nothing.
    virtual QString triggerDescription(const QString& id) const = 0;
    // Whether the desktop has a dialog of its own to change the keys, and opening it.
    virtual bool canConfigure() const = 0;
    virtual void configure() = 0;

    static GlobalShortcuts& current();
    static void setCurrent(GlobalShortcuts* shortcuts); // nullptr restores the desktop's

Q_SIGNALS:
    void stateChanged();
    void triggersChanged();
    void activated(const QString& id);
    void deactivated(const QString& id);

protected:
    GlobalShortcuts() = default;
};

#pragma once

#include <QObject>

// The desktop's own appearance preferences: its colour scheme and whether it asks for less motion. Read
// without blocking: until the desktop has answered (and when nothing answers) the scheme has no preference
// and motion is not reduced. Main thread only.
class DesktopSettings : public QObject {
    Q_OBJECT

public:
    enum class ColorScheme { noPreference, dark, light };

    ~DesktopSettings() override = default;

    virtual ColorScheme colorScheme() const = 0;
    virtual bool reduceMotion() const = 0;

    static DesktopSettings& current();
    static void setCurrent(DesktopSettings* settings); // nullptr restores the desktop's

Q_SIGNALS:
    // The colour scheme or the motion preference changed.
    void changed();

protected:
    DesktopSettings() = default;
};

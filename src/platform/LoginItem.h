#pragma once

#include <QString>
#include <optional>

// Starting the application when the user logs in. Main thread.
class LoginItem {
public:
    virtual ~LoginItem() = default;

    virtual bool isEnabled() const = 0;
    // Registers (true) or unregisters (false); the reason, for the log, when that failed.
    virtual std::optional<QString> setEnabled(bool enabled) = 0;

    // The system's login items unless a test installed its own.
    static LoginItem& current();
    static void setCurrent(LoginItem* item); // nullptr restores the system's
};

#pragma once

#include <QString>
#include <functional>

// What "Check for Updates…" does. Velmora updates with the system's packages: nothing is downloaded or run
// by the program itself, so checking tells the user where updates come from. The composition root sets how
// the answer is shown (a message window); the menus and the pages' buttons all come here.
class SoftwareUpdater {
public:
    // The one instance of the process, made on first use and never released.
    static SoftwareUpdater& shared();

    // Shows the answer to a check (main thread). Without a presenter it is only logged.
    void checkForUpdates();

    // The answer, in the interface language.
    static QString packagedUpdatesText();

    std::function<void(const QString& text)> present;

private:
    SoftwareUpdater() = default;
};

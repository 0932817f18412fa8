#pragma once

#include "app/AppWiring.h"

// The application's hooks, registered once per test process like at start-up: every test program file that
// needs them shares this one registration, so no hook runs twice.
inline void wireSubsystemsOnce() {
    static const bool wired = (AppWiring::connectSubsystems(), true);
    static_cast<void>(wired);
}

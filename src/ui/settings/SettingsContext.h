#pragma once

class AccountPairing;
class AppState;
class ShortcutMonitor;
class ShortcutRecorderCoordinator;

// What the settings pages work on. Each member left null means the process's shared one; tests give their
// own.
struct SettingsContext {
    AppState* state = nullptr;
    AccountPairing* pairing = nullptr;
    ShortcutMonitor* monitor = nullptr;
    ShortcutRecorderCoordinator* coordinator = nullptr;

    AppState& appState() const;
    AccountPairing& devices() const;
    ShortcutMonitor& shortcutMonitor() const;
    ShortcutRecorderCoordinator& recorders() const;
};

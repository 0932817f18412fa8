#pragma once

#include "platform/Keychain.h"

#include <chrono>

// Generic-password items in the desktop's Secret Service (gnome-keyring, KWallet's bridge, KeePassXC ...),
// through libsecret. An item is a secret whose attributes are "service" and "account" under our own schema,
// with the accessibility kept as a further attribute. Always speaks D-Bus: never libsecret's file backend.
//
// Fails closed: without a session bus every call answers Unavailable at once; a service that does not answer,
// a keyring that stays locked or a prompt left open past the timeout also give Unavailable. A locked keyring
// can hide its items from a search, so every call first unlocks the default collection (which may prompt)
// and no call answers NotFound while it is locked. One prompt per need: once the user cancelled it (or left
// it unanswered past the timeout), calls answer Unavailable without asking again until allowPrompt. Calls are
// serialised and block the caller for at most about the timeout; the main thread never shows a prompt unless
// allowPrompt asked for one, and never waits more than a moment behind another thread's call or for a service
// that does not answer (then, until the service answers again, it gets Unavailable at once).
class SecretServiceKeychain final : public Keychain {
public:
    explicit SecretServiceKeychain(std::chrono::milliseconds timeout = defaultTimeout);

    ReadResult read(const QString& service, const QString& account) override;
    Status update(const QString& service, const QString& account, const QByteArray& data) override;
    Status add(const QString& service, const QString& account, const QByteArray& data,
               Accessibility accessibility) override;
    Status remove(const QString& service, const QString& account) override;
    ReadResult readWithoutPrompt(const QString& service, const QString& account) override;
    void allowPrompt() override;
    Presence servicePresence() override;
    bool serviceResponsive() override;
    void prepareForQuit() override;

    // True when a session bus address is known (the environment or the runtime folder's "bus" socket). Never
    // starts a bus.
    static bool sessionBusKnown();

    // Long enough for the user to answer an unlock prompt of the keyring.
    static constexpr std::chrono::milliseconds defaultTimeout{20'000};

private:
    ReadResult readItem(const QString& service, const QString& account, bool mayPrompt);

    std::chrono::milliseconds m_timeout;
};

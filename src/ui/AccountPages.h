#pragma once

#include "backend/AccountPairing.h"

#include <QPointer>
#include <QWidget>
#include <optional>

class AppState;
class DeleteAccountFlow;
class QAbstractButton;
class QLabel;
class QMessageBox;
class QVBoxLayout;
class SetGroup;

// The account section: the signed-in e-mail, the signed-in devices, and sign-out and deletion. Main thread
// only.

// One row: "Email" and the address ("–" when nobody is signed in), selectable.
class AccountPage : public QWidget {
    Q_OBJECT

public:
    explicit AccountPage(AppState& state, QWidget* parent = nullptr);
    QLabel* emailLabel() const { return m_email; }

private:
    QLabel* m_email;
};

// The devices signed in to the account: "n / limit" when the backend names an integer limit, a refresh
// button, one row per device with "Sign out" on every device but this one (after a confirmation), and the
// store's message. Loads the list each time it is shown, except in the screenshot modes.
class AccountDevicesPage : public QWidget {
    Q_OBJECT

public:
    explicit AccountDevicesPage(AccountPairing& pairing, QWidget* parent = nullptr);

    // The line under a device's name: platform (and " · This device"), last activity, sign-in date.
    static QString detailText(const AccountPairing::Device& device, qint64 nowMs);
    // The integer of a "created" text: an optional sign and decimal digits, nothing else.
    static std::optional<qint64> parseCreated(const QString& created);

    QLabel* countLabel() const { return m_count; }
    QAbstractButton* refreshButton() const { return m_refresh; }
    QLabel* messageLabel() const { return m_message; }
    SetGroup* rows() const { return m_rows; }
    // The open confirmation, if any.
    QMessageBox* confirmation() const;
    // "Sign out" of a row: asks first.
    void askToRemove(const AccountPairing::Device& device);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();

    AccountPairing& m_pairing;
    QLabel* m_count;
    QAbstractButton* m_refresh;
    QVBoxLayout* m_column;
    SetGroup* m_rows = nullptr;
    QLabel* m_message;
    QPointer<QWidget> m_confirmation;
    bool m_rebuildPending = false;
};

// "Sign out" (at once, no confirmation) and "Delete account…" (the deletion flow's confirmation).
class AccountActionsPage : public QWidget {
    Q_OBJECT

public:
    explicit AccountActionsPage(AppState& state, QWidget* parent = nullptr);

    QAbstractButton* signOutButton() const { return m_signOut; }
    QAbstractButton* deleteButton() const { return m_delete; }
    DeleteAccountFlow* flow() const { return m_flow; }
    // The flow's alert on screen, if any.
    QMessageBox* alert() const;

private:
    void follow();

    AppState& m_state;
    QAbstractButton* m_signOut;
    QAbstractButton* m_delete;
    DeleteAccountFlow* m_flow;
    QPointer<QWidget> m_alert;
};

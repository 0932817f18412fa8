#pragma once

#include "backend/AccountPairing.h"

#include <QPointer>
#include <QWidget>
#include <optional>

class AppState;
class DeleteAccountFlow;
class QAbstractButton;
class QLabel;
class ConfirmSheet;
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

class QScrollBar;

// The rows of the devices page on a card, drawn as a settings group draws its rows: each row at least 46
// high, padded 16 across and 8 down, a divider between two rows. Only the rows in view exist, so a list of
// any length shows at once; past `visibleRows` rows the card keeps its height and its rows scroll.
class DeviceList : public QWidget {
    Q_OBJECT

public:
    static constexpr int visibleRows = 8;

    explicit DeviceList(QWidget* parent = nullptr);

    void setDevices(QList<AccountPairing::Device> devices);
    const QList<AccountPairing::Device>& devices() const { return m_devices; }
    int rowCount() const { return int(m_devices.size()); }
    // The rows that exist now, top down: those in view.
    QList<QWidget*> shownRows() const;
    QScrollBar* scrollBar() const { return m_scroll; }
    // Scrolls the least that brings the row of `index` into view.
    void scrollTo(int index);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // "Sign out" of a row.
    void removeRequested(const AccountPairing::Device& device);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    class Row;

    int rowHeight() const;
    void layoutRows();

    QList<AccountPairing::Device> m_devices;
    QWidget* m_viewport;
    QScrollBar* m_scroll;
    QList<Row*> m_rows; // in view first, top down; the rest hidden for reuse
    mutable int m_rowHeight = 0;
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
    DeviceList* rows() const { return m_rows; }
    // The open confirmation, if any.
    ConfirmSheet* confirmation() const;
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
    DeviceList* m_rows;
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
    // The flow's notice on screen (the session ended, the deletion failed), if any.
    QMessageBox* alert() const;
    // The flow's confirmation on screen, if any.
    ConfirmSheet* confirmation() const;

private:
    void follow();

    AppState& m_state;
    QAbstractButton* m_signOut;
    QAbstractButton* m_delete;
    DeleteAccountFlow* m_flow;
    QPointer<QWidget> m_alert;
};

#pragma once

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <functional>

// The account page's deletion flow: confirmation, the request, and the alerts for a failure or an expired
// session. The page shows the alerts these flags ask for, with the texts below, and disables its content
// while `busy`.
class DeleteAccountFlow : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool presented READ isPresented WRITE setPresented NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ isBusy NOTIFY stateChanged)
    Q_PROPERTY(bool failed READ hasFailed NOTIFY stateChanged)
    Q_PROPERTY(bool signInRequired READ needsSignIn NOTIFY stateChanged)

public:
    // `done` runs on the main thread after a completed deletion and when the sign-in-again alert is
    // dismissed.
    explicit DeleteAccountFlow(std::function<void()> done, QObject* parent = nullptr);

    bool isPresented() const { return m_presented; }
    bool isBusy() const { return m_busy; }
    bool hasFailed() const { return m_failed; }
    bool needsSignIn() const { return m_signInRequired; }

    // Shows or hides the confirmation.
    void setPresented(bool presented);
    // The confirmation's "Delete": closes it and runs the deletion. Ignored while one runs.
    void confirmDeletion();
    // The confirmation's "Cancel".
    void cancel();
    // "OK" of the failure alert.
    void dismissFailure();
    // "OK" of the sign-in-again alert: closes it and runs `done`.
    void acknowledgeSignInRequired();

    // Runs the request and updates the state; "Delete" starts it.
    QCoro::Task<void> requestDeletion();

    static QString confirmationTitle();
    static QString confirmationMessage();
    static QString deleteButton();
    static QString cancelButton();
    static QString failureTitle();
    static QString signInTitle();
    static QString signInMessage();
    static QString okButton();

Q_SIGNALS:
    void stateChanged();

private:
    void update(bool& field, bool value);

    std::function<void()> m_done;
    bool m_presented = false;
    bool m_busy = false;
    bool m_failed = false;
    bool m_signInRequired = false;
};

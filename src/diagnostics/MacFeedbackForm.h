#pragma once

#include "diagnostics/SupportFeedbackForm.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class Defaults;

// The feedback form without its widgets: what the user typed, its identity, the draft kept per account, and
// the sending with the outcome the user sees. Nothing typed is lost: every change is saved as the account's
// draft and stays until the backend accepts it or the user starts anew. A send outlives its form: closed
// while sending, the feedback is still sent and its draft removed once accepted; a form opened meanwhile on
// that draft shows the sending, and the next one shows a failure that no form was there to show. Main thread
// only.
class MacFeedbackForm : public QObject {
    Q_OBJECT

public:
    struct Session {
        QString owner; // the account's owner key
        QString token;
    };
    using SessionSource = std::function<std::optional<Session>()>;

    // Over `defaults`; without a source the session is the keychain's "session" item and its owner key.
    explicit MacFeedbackForm(Defaults& defaults, SessionSource session = {}, QObject* parent = nullptr);
    ~MacFeedbackForm() override;

    QString message() const { return m_message; }
    QString id() const { return m_id; }
    std::optional<QString> owner() const { return m_owner; }
    bool sending() const { return m_sending; }
    bool failed() const { return m_failed; }
    std::optional<QString> receipt() const { return m_receipt; }
    const std::optional<SupportFeedbackForm::Draft>& envelope() const { return m_envelope; }
    bool signedIn() const { return m_session().has_value(); }
    // Submit is offered: something besides white space was typed and nothing is being sent.
    bool canSubmit() const;

    // Every change of the text, the user's or a paste; longer than 2000 UTF-16 units is cut before the
    // character that crosses the limit. An edit after a failure is a new feedback with a new identity.
    void messageChanged(const QString& text);
    void reset(bool clearSaved);
    void restoreDraft();
    // A sign-in, sign-out or account change: the current account's draft replaces the form's.
    void sessionChanged();
    void submit();

    // The text as the editor should show it after a change was cut.
    static QString capped(const QString& text);

Q_SIGNALS:
    // Any of the values above changed.
    void changed();
    // A send ended and its outcome (or its being dropped) was applied.
    void sendFinished();

private:
    void saveDraft();
    // Holds no pointer to the form across its waits: the form may be gone when they end.
    static QCoro::Task<void> send(QPointer<MacFeedbackForm> form, Defaults& defaults, SessionSource sessions,
                                  SupportFeedbackForm::Draft captured, QString capturedId, Session session);
    void applyOutcome(bool accepted, const QString& capturedId);
    std::optional<QString> draftKey() const;

    Defaults& m_defaults;
    SessionSource m_session;
    QString m_message;
    QString m_id;
    std::optional<QString> m_owner;
    bool m_sending = false;
    std::optional<QString> m_receipt;
    bool m_failed = false;
    std::optional<SupportFeedbackForm::Draft> m_envelope;
};

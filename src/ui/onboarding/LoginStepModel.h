#pragma once

#include "backend/SignIn.h"

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

class Error;

// The state and steps of the sign-in page, without its widgets: the e-mail phase asks for a code, the code
// phase trades six digits for a session, with a resend countdown and the device-limit round trip. Times come
// from the current Clock, so tests drive the countdown. Main thread only.
class LoginStepModel : public QObject {
    Q_OBJECT

public:
    // The earliest time another code may be requested, none when there is no wait.
    struct OTPResendCooldown {
        std::optional<qint64> availableAtMs;
    };

    static constexpr int resendSeconds = 60;
    static constexpr int codeLength = 6;

    explicit LoginStepModel(QObject* parent = nullptr);
    ~LoginStepModel() override;

    // ---- the view's state
    QString email() const { return m_email; }
    void setEmail(const QString& email);
    bool consent() const { return m_consent; }
    void setConsent(bool consent);
    QString code() const { return m_code; }
    // Takes what the code field holds now (typed, pasted or composed) and keeps it through filterCode.
    void setCode(const QString& code);
    bool codePhase() const { return m_codePhase; }
    bool busy() const { return m_busy; }
    std::optional<QString> error() const { return m_error; }
    int wait() const { return m_wait; }
    bool resent() const { return m_resent; }
    bool expired() const { return m_expired; }
    const OTPResendCooldown& resendCooldown() const { return m_cooldown; }
    const std::optional<Backend::DeviceLimit>& deviceLimit() const { return m_deviceLimit; }

    // ---- derived values
    QString trimmedEmail() const;
    bool isValidEmail() const;
    bool canResend() const { return m_wait == 0 && !m_busy; }
    QString resendLabel() const;
    static bool chinese();

    // ---- the page's operations
    void sendCode();
    void verifyCode(const QStringList& replaceDeviceIds = {});
    void refreshWait();
    void changeEmail();
    // The device-limit sheet's Cancel: the user types the code again.
    void cancelDeviceLimit();
    // The page opens because the backend ended the session: it says so until the user asks for a code.
    void showSessionEnded();
    // Says what keeps a sign-in from being kept, as the keyring stands now: no keyring service at all, or one
    // that does not answer; takes its own message back once the keyring answers, and leaves any other message
    // alone. `askBus`: also asks the session bus whether a service exists (a moment at most); without it a
    // missing service already said stays said. A bus that did not say in its moment is asked again by the
    // next call, whatever `askBus`.
    void noteKeyringState(bool askBus);
    // The last question to the bus got no answer in time: whether a keyring exists is not known yet.
    bool keyringUnknown() const { return m_keyringUnknown; }
    static QString noKeyringText();
    static QString keyringNotAnsweringText();

    // Digits of any script, as ASCII, at most six: "１２a3" gives "123".
    static QString filterCode(const QString& code);
    static bool isValidEmail(const QString& trimmed);
    static QString trimEmail(const QString& email);
    static QString errorText(const Error& error);
    // The product site's page, in Chinese when asked: "https://…/terms.zh".
    static QUrl legalURL(const QString& page, bool chinese);

Q_SIGNALS:
    // Any field above changed, the countdown aside.
    void changed();
    // Only the countdown moved: `wait`, and the cooldown once it ran out (so `canResend` too). Nothing else
    // of the page changed, so a view relabels its resend button and leaves the rest alone.
    void waitChanged();
    // The code field should take the keyboard focus.
    void focusCode();
    // A verification succeeded and the session is stored.
    void signedIn();

private:
    QCoro::Task<void> runSendCode(bool resend);
    QCoro::Task<void> runVerify(QString email, QString code, QStringList replaceDeviceIds);
    void scheduleTick();

    QString m_email;
    bool m_consent = false;
    QString m_code;
    bool m_codePhase = false;
    bool m_busy = false;
    std::optional<QString> m_error;
    OTPResendCooldown m_cooldown;
    int m_wait = 0;
    bool m_resent = false;
    bool m_expired = false;
    std::optional<Backend::DeviceLimit> m_deviceLimit;
    bool m_ticking = false; // the next tick is scheduled
    bool m_keyringUnknown = false;
};

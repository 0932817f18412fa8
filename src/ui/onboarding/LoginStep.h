#pragma once

#include <QPointer>
#include <QWidget>

class DeviceLimitSheet;
class LoginStepModel;
class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QStackedWidget;
class YellowButton;

// The six code boxes: one focusable control that takes typed keys, input-method text and paste, and hands
// what it gets to the sign-in model's filter. Backspace removes the last digit.
class CodeBoxes : public QWidget {
    Q_OBJECT

public:
    explicit CodeBoxes(LoginStepModel& model, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    LoginStepModel& model() const { return m_model; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void append(const QString& text);

    LoginStepModel& m_model;
    QString m_announced; // the digits a screen reader was last told of
};

// The sign-in page: the e-mail phase (address, consent, Continue) and the code phase (six boxes, resend with
// its countdown, change of address), and the device-limit sheet when the account is full.
class LoginStep : public QWidget {
    Q_OBJECT

public:
    explicit LoginStep(bool splash, QWidget* parent = nullptr);
    ~LoginStep() override;

    LoginStepModel& model() const { return *m_model; }
    void setSplash(bool splash);

    // For tests and the screenshot tool.
    QLineEdit* emailField() const { return m_email; }
    QCheckBox* consentBox() const { return m_consent; }
    YellowButton* continueButton() const { return m_continue; }
    QLabel* consentText() const { return m_consentText; }
    QAbstractButton* termsLink() const { return m_terms; }
    QAbstractButton* privacyLink() const { return m_privacy; }
    CodeBoxes* codeBoxes() const { return m_boxes; }
    QAbstractButton* resendButton() const { return m_resend; }
    QAbstractButton* changeEmailButton() const { return m_changeEmail; }
    QLabel* errorLabel() const;
    QLabel* subtitle() const { return m_subtitle; }
    DeviceLimitSheet* sheet() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    void refreshResend();
    void syncSheet();
    void linkActivated(const QString& link);
    void watchKeyring();
    void scheduleKeyringCheck();
    void checkKeyring();
    // A second of the resend countdown passed: the button relabels, and the keyring check due goes with it.
    void countdownTicked();

    static constexpr int keyringCheckMs = 1000;
    static constexpr int keyringQuietChecks = 10;

    LoginStepModel* m_model;
    bool m_splash;
    QStackedWidget* m_phases = nullptr;
    QLineEdit* m_email = nullptr;
    YellowButton* m_continue = nullptr;
    QCheckBox* m_consent = nullptr;
    QLabel* m_consentText = nullptr;
    QAbstractButton* m_terms = nullptr;
    QAbstractButton* m_privacy = nullptr;
    QLabel* m_emailError = nullptr;
    QLabel* m_subtitle = nullptr;
    CodeBoxes* m_boxes = nullptr;
    QAbstractButton* m_resend = nullptr;
    QAbstractButton* m_changeEmail = nullptr;
    QWidget* m_progress = nullptr;
    QLabel* m_codeError = nullptr;
    QPointer<DeviceLimitSheet> m_sheet;
    bool m_watchingKeyring = false;
    bool m_keyringCheckDue = false; // a check of its own is scheduled
    int m_quietKeyringChecks = 0;   // checks in a row that found the keyring answering, since the last change
};

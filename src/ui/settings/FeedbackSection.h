#pragma once

#include <QWidget>

class MacFeedbackForm;
class QAbstractButton;
class QLabel;
class QPlainTextEdit;

// The feedback form as the About section shows it, over its model: the editor with its placeholder, submit
// with the failure note, or after an accepted feedback its reference with Copy and New feedback; only a
// sign-in note while nobody is signed in. Main thread only.
class FeedbackSection : public QWidget {
    Q_OBJECT

public:
    // Without a model the section makes its own over the standard defaults and the keychain's session.
    explicit FeedbackSection(MacFeedbackForm* form = nullptr, QWidget* parent = nullptr);

    // The editor takes the keyboard focus when the section first shows, unless told not to before that
    // turn ends (the user chose the section from the panel's rail, where the focus stays).
    void setTakesFocusOnShow(bool takes) { m_takesFocus = takes; }

    MacFeedbackForm& form() const { return *m_form; }
    QPlainTextEdit* editor() const { return m_editor; }
    QAbstractButton* submitButton() const { return m_submit; }
    QAbstractButton* copyButton() const { return m_copy; }
    QAbstractButton* newButton() const { return m_new; }
    QLabel* failureLabel() const { return m_failure; }
    QLabel* receiptLabel() const { return m_receipt; }
    QLabel* signInLabel() const { return m_signIn; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void sync();

    MacFeedbackForm* m_form;
    QWidget* m_editing;
    QWidget* m_submitted;
    QLabel* m_signIn;
    QPlainTextEdit* m_editor;
    QLabel* m_placeholder;
    QAbstractButton* m_submit;
    QLabel* m_failure;
    QLabel* m_receipt;
    QAbstractButton* m_copy;
    QAbstractButton* m_new;
    bool m_restored = false;
    bool m_takesFocus = true;
};

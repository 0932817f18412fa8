#pragma once

#include "ui/kit/WindowSheet.h"

class QAbstractButton;
class QLabel;

// A question over a window before something that cannot be undone (deleting the account, signing a device
// out): its title, an optional message, and Cancel beside the action. The focus starts on Cancel, so Return
// or Space straight away does nothing harmful; Esc cancels. Reports `finished(true)` once the action was
// chosen. Main thread only.
class ConfirmSheet : public WindowSheet {
    Q_OBJECT

public:
    ConfirmSheet(const QString& title, const QString& message, const QString& cancel, const QString& action,
                 QWidget* host);

    QString message() const;
    QAbstractButton* cancelButton() const { return m_cancel; }
    QAbstractButton* actionButton() const { return m_action; }

    // Shows the sheet with the focus on Cancel.
    void open();

private:
    QLabel* m_message;
    QAbstractButton* m_cancel;
    QAbstractButton* m_action;
};

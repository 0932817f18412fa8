#pragma once

#include "backend/SignIn.h"

#include <QDialog>
#include <QSet>
#include <functional>

class QAbstractButton;
class QCheckBox;

// The choice of devices to sign out when the account is at its device limit: exactly as many as make room
// for this one. A modal sheet over the sign-in page; the page retries with the chosen ids (sorted). While the
// retry runs the sheet cannot be dismissed and its controls are locked.
class DeviceLimitSheet : public QDialog {
    Q_OBJECT

public:
    DeviceLimitSheet(Backend::DeviceLimit limit, std::function<void()> cancel,
                     std::function<void(const QStringList& ids)> replace, QWidget* parent = nullptr);

    const Backend::DeviceLimit& limit() const { return m_limit; }
    void setBusy(bool busy);
    bool busy() const { return m_busy; }
    const QSet<QString>& selected() const { return m_selected; }
    // Clicks the device's checkbox (tests, and the row itself).
    void toggle(const QString& id);
    QAbstractButton* confirmButton() const { return m_confirm; }
    QAbstractButton* cancelButton() const { return m_cancel; }
    QString titleText() const;
    QString instructionText() const;

    // Devices to sign out so that this one fits: devices − limit + 1, at least 1.
    static int need(const Backend::DeviceLimit& limit);
    static QSet<QString> toggled(const QString& id, const QSet<QString>& selection, int need);
    // The platform as shown under the device's name.
    static QString deviceLabel(const QString& platform, bool chinese);
    // The label of a device in the lists: this computer by the system it runs (it signs in as a Mac, which
    // is what the backend knows), other devices by their platform.
    static QString deviceLabel(const AccountPairing::Device& device, bool chinese);
    static QString thisComputerLabel();
    // The icon's symbol name of a device.
    static QString symbolName(const AccountPairing::Device& device);
    // "Last active …" for a last activity at `lastSeenMs` (none when absent or not positive); whole days
    // back from `nowMs`. Defined with the devices page (AccountPages.cpp).
    static std::optional<QString> lastActiveText(std::optional<qint64> lastSeenMs, qint64 nowMs,
                                                 bool chinese);
    // "Signed in <date>" with the date in `locale`'s "yMMMd" form, Gregorian, in `timeZone` (an IANA id;
    // empty for the system's); none when absent or not positive.
    static std::optional<QString> signedInText(std::optional<qint64> createdMs, bool chinese,
                                               const QByteArray& timeZone = {});

public Q_SLOTS:
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();

    Backend::DeviceLimit m_limit;
    std::function<void()> m_cancelAction;
    std::function<void(const QStringList&)> m_replace;
    QSet<QString> m_selected;
    bool m_busy = false;
    QList<QCheckBox*> m_boxes;
    QAbstractButton* m_confirm = nullptr;
    QAbstractButton* m_cancel = nullptr;
    QWidget* m_progress = nullptr;
};

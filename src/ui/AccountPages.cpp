/*
 * Builds the account part of the settings: the email row, the list of signed-in devices, and the
 * sign-out and delete actions, together with the device texts used in that list. The device page
 * keeps no list of its own: signals from the pairing store queue a rebuild, which makes all rows
 * anew, and a confirmed sign-out goes back to the store. The actions page works the same way with
 * its deletion flow: buttons only change the flow, and each change of the flow makes the page open
 * the alert that fits. Alerts open without blocking and report back through their buttons.
 */
#include "ui/AccountPages.h"

#include "backend/DeleteAccountFlow.h"
#include "base/Clock.h"
#include "base/Snapshot.h"
#include "core/AppLanguage.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "ui/DeviceLimitSheet.h"
#include "ui/Fonts.h"
#include "ui/FormControls.h"
#include "ui/PageControls.h"
#include "ui/Palette.h"
#include "ui/Symbols.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QShowEvent>
#include <QTimeZone>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

// The language is looked up at the time of the call, and the widget keeps the resulting text. A
// label made earlier does not change by itself when the language does.
QString tr2(const char16_t* english, const char16_t* chinese) {
    return InterfaceLanguage::localized(QString::fromUtf16(english), QString::fromUtf16(chinese));
}

// Simplified and Traditional alike.
bool chineseInterface() {
    return InterfaceLanguage::preference().startsWith(u"zh"_s);
}

// The colour is written into the style as "#rrggbb", without alpha, and stays as it was at the
// time of the call.
QString secondaryStyle() {
    return u"color: %1"_s.arg(Palette::textMuted.color().name());
}

// A device's symbol in the secondary colour, 24 wide.
class DeviceIcon : public QWidget {
public:
    DeviceIcon(QString symbol, QWidget* parent)
        : QWidget(parent)
        , m_symbol(std::move(symbol)) {
        setFixedSize(24, 24);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A 20 × 20 symbol with 2 free on each side. The colour is read at every paint, so a
        // repaint takes the palette's current one, unlike the style sheets above.
        Symbols::paint(painter, m_symbol, QRectF(2, 2, 20, 20), Palette::textMuted.color());
    }

private:
    QString m_symbol;
};

} // namespace

// The device texts shared with the device-limit sheet.

std::optional<QString> DeviceLimitSheet::lastActiveText(std::optional<qint64> lastSeenMs, qint64 nowMs,
                                                        bool chinese) {
    // Missing, zero and negative times count as unknown; the caller then leaves the text out.
    if (!lastSeenMs || *lastSeenMs <= 0) {
        return std::nullopt;
    }
    constexpr qint64 day = 86'400'000;
    // Far-off values must not overflow the difference.
    const qint64 difference =
        *lastSeenMs > nowMs ? -std::min<qint64>(*lastSeenMs - nowMs, day * 365) : nowMs - *lastSeenMs;
    const auto text = [chinese](const QString& english, const QString& zh) {
        return chinese ? zh : english;
    };
    // A last activity more than about a day in the future, as clocks that disagree can give, reads
    // as today. Smaller leads become 0 in the division below and end in the same text.
    if (difference < -(day - 1)) {
        return text(u"Last active today"_s, u"今天活跃"_s);
    }
    // Counts full spans of 24 hours, not calendar days: 23 hours ago is 0 and reads as today even
    // across midnight, 24 to just under 48 hours is 1 and reads as yesterday.
    const qint64 days = difference / day;
    if (days <= 0) {
        return text(u"Last active today"_s, u"今天活跃"_s);
    }
    if (days == 1) {
        return text(u"Last active yesterday"_s, u"昨天活跃"_s);
    }
    // Thirty is still counted out: 30 days and 23 hours gives "30 days ago", and 31 full days
    // gives the open-ended text.
    if (days <= 30) {
        return text(u"Last active %1 days ago"_s.arg(days), u"%1 天前活跃"_s.arg(days));
    }
    return text(u"Last active over 30 days ago"_s, u"30 天以上未活跃"_s);
}

std::optional<QString> DeviceLimitSheet::signedInText(std::optional<qint64> createdMs, bool chinese,
                                                      const QByteArray& timeZone) {
    if (!createdMs || *createdMs <= 0) {
        return std::nullopt;
    }
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(*createdMs, Qt::UTC);
    // A number can be positive and still lie outside the range a date can hold.
    if (!date.isValid()) {
        return std::nullopt;
    }
    InterfaceLanguage::Calendar calendar;
    // The zone decides which day is shown: shortly before midnight UTC it is already the next date
    // further east.
    calendar.timeZone = timeZone;
    const QString formatted = InterfaceLanguage::dateFormatter(date, u"yMMMd"_s, calendar);
    return (chinese ? u"登录于 "_s : u"Signed in "_s) + formatted;
}

// AccountPage

AccountPage::AccountPage(AppState& state, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* group = new SetGroup(QString(), this);
    m_email = new QLabel(this);
    m_email->setObjectName(u"account-email"_s);
    m_email->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_email->setStyleSheet(secondaryStyle());
    // Used for the first text and again on each change of the address. It holds a reference to the
    // state, which must therefore outlive the page; the connection itself ends with the page.
    auto show = [this, &state] {
        // A dash stands in for a missing address, so the row never looks empty.
        m_email->setText(state.email().isEmpty() ? u"–"_s : state.email());
    };
    show();
    connect(&state, &AppState::emailChanged, this, show);
    group->addRow(new SetRow(tr2(u"Email", u"邮箱"), {}, m_email));
    column->addWidget(group);
}

// AccountDevicesPage

AccountDevicesPage::AccountDevicesPage(AccountPairing& pairing, QWidget* parent)
    : QWidget(parent)
    , m_pairing(pairing) {
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(6);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(tr2(u"Signed-in devices", u"已登录设备"), this);
    title->setFont(Fonts::system(12));
    title->setStyleSheet(secondaryStyle());
    header->addWidget(title);
    header->addStretch(1);
    m_count = new QLabel(this);
    m_count->setObjectName(u"devices-count"_s);
    m_count->setFont(Fonts::system(12));
    m_count->setStyleSheet(secondaryStyle());
    header->addWidget(m_count);
    auto* refresh = new CircleButton(u"arrow.clockwise"_s, 22, 13, this);
    refresh->setFill(&Palette::textPrimary, 0.08, true);
    refresh->setObjectName(u"devices-refresh"_s);
    refresh->setToolTip(tr2(u"Refresh", u"刷新"));
    // The button shows only a symbol, so a screen reader needs this name.
    refresh->setAccessibleName(tr2(u"Refresh", u"刷新"));
    connect(refresh, &QAbstractButton::clicked, this, [this] { m_pairing.refresh(); });
    m_refresh = refresh;
    header->addWidget(refresh);
    // The header is item 0 of the column and the message follows it. rebuild() relies on this when
    // it inserts the rows at index 1, between the two.
    m_column->addLayout(header);
    m_message = new QLabel(this);
    m_message->setObjectName(u"devices-message"_s);
    m_message->setStyleSheet(secondaryStyle());
    m_message->setWordWrap(true);
    m_column->addWidget(m_message);
    // A load changes the list and the message together: one rebuild for both.
    auto later = [this] {
        if (!m_rebuildPending) {
            m_rebuildPending = true;
            // Queued, so the rebuild runs from the event loop after the store has finished its
            // update. A second signal before that finds the flag set and adds nothing; a call
            // still waiting is dropped when the page is destroyed.
            QMetaObject::invokeMethod(this, &AccountDevicesPage::rebuild, Qt::QueuedConnection);
        }
    };
    connect(&m_pairing, &AccountPairing::devicesChanged, this, later);
    connect(&m_pairing, &AccountPairing::messageChanged, this, later);
    // Called directly, so the page has its rows and message before it is first shown.
    rebuild();
}

// The pattern comes first, so a value such as "1.5e12" is refused. Digits that don't fit into 64
// bits pass the pattern but leave `ok` false, and both cases give no value.
std::optional<qint64> AccountDevicesPage::parseCreated(const QString& created) {
    static const QRegularExpression integer(u"^[+-]?[0-9]+$"_s);
    if (!integer.match(created).hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 value = created.toLongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

QString AccountDevicesPage::detailText(const AccountPairing::Device& device, qint64 nowMs) {
    const bool chinese = chineseInterface();
    QString platform = DeviceLimitSheet::deviceLabel(device, chinese);
    if (device.current) {
        // Carries its own separator because it belongs to the platform text: the result reads
        // platform, " · This device", then the times. Unknown times add no part, so no separator
        // is left hanging.
        platform += tr2(u" · This device", u" · 本机");
    }
    QStringList parts{platform};
    if (const auto active = DeviceLimitSheet::lastActiveText(device.lastSeenMs, nowMs, chinese)) {
        parts.append(*active);
    }
    if (const auto signedIn = DeviceLimitSheet::signedInText(parseCreated(device.created), chinese)) {
        parts.append(*signedIn);
    }
    return parts.join(u" · "_s);
}

void AccountDevicesPage::rebuild() {
    // Cleared first, so a signal that arrives while the rows are being made queues another rebuild
    // and is not lost.
    m_rebuildPending = false;
    const QList<AccountPairing::Device>& devices = m_pairing.devices();
    const auto limit = m_pairing.deviceLimit();
    // The count stays hidden until the limit is known; two devices with a limit of three read "2 /
    // 3".
    m_count->setVisible(limit.has_value());
    m_count->setText(limit ? u"%1 / %2"_s.arg(devices.size()).arg(*limit) : QString());
    if (m_rows) {
        m_column->removeWidget(m_rows);
        // Deletion waits for the event loop, so the old rows are hidden at once and don't overlap
        // the new ones until then.
        m_rows->hide();
        m_rows->deleteLater();
    }
    m_rows = new SetGroup(QString(), this);
    QList<QWidget*> rows;
    // Read once for all rows, so devices last seen at the same moment get the same text.
    const qint64 now = Clock::current().nowMs();
    for (const AccountPairing::Device& device : devices) {
        auto* row = new QWidget(m_rows);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        line->addWidget(new DeviceIcon(DeviceLimitSheet::symbolName(device), row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        auto* name = new QLabel(device.name, row);
        // A device name is free text; a label left to guess the format would render a name with
        // tags as rich text.
        name->setTextFormat(Qt::PlainText);
        texts->addWidget(name);
        auto* detail = new QLabel(detailText(device, now), row);
        detail->setObjectName(u"device-detail"_s);
        detail->setTextFormat(Qt::PlainText);
        detail->setFont(Fonts::system(11));
        detail->setStyleSheet(secondaryStyle());
        texts->addWidget(detail);
        line->addLayout(texts, 1);
        // The device in use gets no button here; signing out of it is left to AccountActionsPage.
        if (!device.current) {
            auto* signOut = new PillButton(PillButton::Style::secondary, tr2(u"Sign out", u"退出"), 30, row);
            signOut->setObjectName(u"device-signout-"_s + device.id);
            // Captures a copy of the device, since the store's list may have been replaced by the
            // time of the click.
            connect(signOut, &QAbstractButton::clicked, this, [this, device] { askToRemove(device); });
            line->addWidget(signOut);
        }
        rows.append(row);
    }
    m_rows->addRows(rows);
    m_column->insertWidget(1, m_rows);
    m_message->setText(m_pairing.message());
    // Hidden when empty, so it leaves no blank line below the list.
    m_message->setVisible(!m_pairing.message().isEmpty());
}

void AccountDevicesPage::askToRemove(const AccountPairing::Device& device) {
    // One question at a time. The box deletes itself when closed, which clears the pointer and
    // lets the next press through.
    if (m_confirmation) {
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, tr2(u"Sign out this device?", u"退出此设备？"),
                                device.name, QMessageBox::NoButton, window());
    box->setObjectName(u"device-signout-confirmation"_s);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* cancel = box->addButton(tr2(u"Cancel", u"取消"), QMessageBox::RejectRole);
    QPushButton* confirm = box->addButton(tr2(u"Sign out", u"退出"), QMessageBox::DestructiveRole);
    cancel->setObjectName(u"confirm-cancel"_s);
    confirm->setObjectName(u"confirm-sign-out"_s);
    // Enter cancels, so the device is signed out only by a deliberate choice.
    box->setDefaultButton(cancel);
    // The removal keeps its own copy of the device; the store outlives the page.
    connect(confirm, &QAbstractButton::clicked, &m_pairing,
            [pairing = &m_pairing, device] { pairing->remove(device); });
    m_confirmation = box;
    // open() returns at once, so the page can be rebuilt while the question stands. The box
    // belongs to the window and not to a row, so it survives that.
    box->open();
}

// Null when no question is open.
QMessageBox* AccountDevicesPage::confirmation() const {
    return qobject_cast<QMessageBox*>(m_confirmation.data());
}

void AccountDevicesPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous event comes from the window system, for instance when a minimised window
    // returns, and does not load the list again. While pictures are taken the list is left as it
    // is.
    if (!event->spontaneous() && !Snapshot::isActive()) {
        m_pairing.refresh();
    }
}

// AccountActionsPage

AccountActionsPage::AccountActionsPage(AppState& state, QWidget* parent)
    : QWidget(parent)
    , m_state(state) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* group = new SetGroup(QString(), this);
    auto* signOut = new PillButton(PillButton::Style::secondary, tr2(u"Sign out", u"退出登录"), 30, this);
    signOut->setObjectName(u"account-sign-out"_s);
    // No confirmation, never disabled: a second press runs a second, harmless sign-out.
    connect(signOut, &QAbstractButton::clicked, this, [this] { m_state.signOut(); });
    m_signOut = signOut;
    group->addRow(new SetRow(tr2(u"Sign out", u"退出登录"), {}, signOut));
    auto* remove = new TextButton(tr2(u"Delete account…", u"删除账户…"), this);
    remove->setObjectName(u"account-delete"_s);
    remove->setColor(QColor(255, 59, 48));
    m_delete = remove;
    // A row would otherwise hold the bare button; this wrapper keeps it at the left edge and lets
    // the stretch take the rest.
    auto* leading = new QWidget(this);
    auto* line = new QHBoxLayout(leading);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(remove);
    line->addStretch(1);
    group->addRow(leading);
    column->addWidget(group);

    // The flow is a child of the page and ends with it. The callback holds the state and not the
    // page, so it touches no widget.
    m_flow = new DeleteAccountFlow([state = &m_state] { state->resetAfterSignOut(); }, this);
    // A press only marks the question as wanted; the alert is opened by follow() when the flow
    // reports the change.
    connect(remove, &QAbstractButton::clicked, this, [this] { m_flow->setPresented(true); });
    connect(m_flow, &DeleteAccountFlow::stateChanged, this, &AccountActionsPage::follow);
}

QMessageBox* AccountActionsPage::alert() const {
    return qobject_cast<QMessageBox*>(m_alert.data());
}

// Runs on every change of the flow and opens at most one alert, in the order question, sign-in
// needed, failure.
void AccountActionsPage::follow() {
    // Disables the whole page while the flow is busy, and with it both buttons. The alerts have
    // the window as parent, not the page, so they stay usable.
    setEnabled(!m_flow->isBusy());
    // A closed alert may not be deleted yet; only one on screen holds the next one back.
    if (m_alert && m_alert->isVisible()) {
        return;
    }
    auto makeAlert = [this](const QString& title, const QString& message) {
        auto* box = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::NoButton, window());
        box->setObjectName(u"account-alert"_s);
        box->setWindowModality(Qt::WindowModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Replaces the pointer to an earlier alert that is closed but perhaps not yet deleted;
        // that one still deletes itself.
        m_alert = box;
        return box;
    };
    if (m_flow->isPresented()) {
        QMessageBox* box =
            makeAlert(DeleteAccountFlow::confirmationTitle(), DeleteAccountFlow::confirmationMessage());
        QPushButton* cancel = box->addButton(DeleteAccountFlow::cancelButton(), QMessageBox::RejectRole);
        QPushButton* remove = box->addButton(DeleteAccountFlow::deleteButton(), QMessageBox::DestructiveRole);
        cancel->setObjectName(u"confirm-cancel"_s);
        remove->setObjectName(u"confirm-delete"_s);
        // Enter keeps the account; deleting it takes a press on the other button.
        box->setDefaultButton(cancel);
        connect(remove, &QAbstractButton::clicked, m_flow, &DeleteAccountFlow::confirmDeletion);
        // Closing the box without a button arrives as `rejected`, the button as `clicked`. One
        // press may come through both, so cancel() must bear a second call.
        connect(box, &QDialog::rejected, m_flow, &DeleteAccountFlow::cancel);
        connect(cancel, &QAbstractButton::clicked, m_flow, &DeleteAccountFlow::cancel);
        box->open();
    } else if (m_flow->needsSignIn()) {
        QMessageBox* box = makeAlert(DeleteAccountFlow::signInTitle(), DeleteAccountFlow::signInMessage());
        // As the only button, it is also the one Escape presses, so the flow hears of it then too.
        QPushButton* ok = box->addButton(DeleteAccountFlow::okButton(), QMessageBox::AcceptRole);
        connect(ok, &QAbstractButton::clicked, m_flow, &DeleteAccountFlow::acknowledgeSignInRequired);
        box->open();
    } else if (m_flow->hasFailed()) {
        QMessageBox* box = makeAlert(DeleteAccountFlow::failureTitle(), QString());
        QPushButton* ok = box->addButton(DeleteAccountFlow::okButton(), QMessageBox::AcceptRole);
        connect(ok, &QAbstractButton::clicked, m_flow, &DeleteAccountFlow::dismissFailure);
        box->open();
    }
}

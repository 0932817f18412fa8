/*
 * The account section's widgets: the email, the signed-in devices, and signing out or deleting the
 * account. `AppState`, `AccountPairing` and `DeleteAccountFlow` hold the state; their signals
 * update the widgets, and the user's choices go back to them as calls. The device list keeps a
 * small pool of row widgets and refills them as it scrolls, so its cost follows the rows in view
 * and not the number of devices. The device texts used by the device-limit sheet are defined here
 * as well.
 */
#include "ui/account/AccountPages.h"

#include "backend/DeleteAccountFlow.h"
#include "base/Clock.h"
#include "base/Snapshot.h"
#include "core/AppLanguage.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "core/Symbols.h"
#include "ui/kit/ConfirmSheet.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"
#include "ui/onboarding/DeviceLimitSheet.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimeZone>
#include <QVBoxLayout>
#include <QWheelEvent>

using namespace Qt::Literals::StringLiterals;

namespace {

// The language is chosen at the call, so a label filled in a constructor keeps its language until
// the page is made again.
QString tr2(const char16_t* english, const char16_t* chinese) {
    return InterfaceLanguage::localized(QString::fromUtf16(english), QString::fromUtf16(chinese));
}

// Simplified and Traditional alike.
bool chineseInterface() {
    return InterfaceLanguage::preference().startsWith(u"zh"_s);
}

QString secondaryStyle() {
    return u"color: %1"_s.arg(Palette::textMuted.color().name());
}

// A device's symbol in the secondary colour, 24 wide.
class DeviceIcon : public QWidget {
public:
    explicit DeviceIcon(QWidget* parent)
        : QWidget(parent) {
        setFixedSize(24, 24);
    }

    void setSymbol(const QString& symbol) {
        // Rows are refilled while scrolling, often with the same kind of device; an unchanged
        // symbol needs no repaint.
        if (symbol != m_symbol) {
            m_symbol = symbol;
            update();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        Symbols::paint(painter, m_symbol, QRectF(2, 2, 20, 20), Palette::textMuted.color());
    }

private:
    QString m_symbol;
};

// A one-line text cut with an ellipsis to its width, so that no name or platform from the server can widen
// the page. The whole text stays its accessible name.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent)
        : QLabel(parent) {
        // Left to itself QLabel guesses the format, and a name containing tags would be drawn as
        // rich text.
        setTextFormat(Qt::PlainText);
        // With the horizontal policy Ignored the layout disregards the text's own width; the label
        // gets what is left over and cuts its text to that.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

    void setFullText(const QString& text) {
        // A text far longer than any line is cut before it is measured.
        m_full = text.size() > maxShown ? text.left(maxShown) : text;
        setAccessibleName(m_full);
        elide();
    }
    QString fullText() const { return m_full; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // Cut anew from `m_full`, not from the text shown, so a wider label gets its letters back.
        elide();
    }

private:
    static constexpr qsizetype maxShown = 512;

    void elide() { setText(fontMetrics().elidedText(m_full, Qt::ElideRight, std::max(width(), 1))); }

    QString m_full;
};

} // namespace

// One row of the device list, made once and shown for whichever device scrolls into its place.
class DeviceList::Row : public QWidget {
public:
    explicit Row(DeviceList* list, QWidget* parent)
        : QWidget(parent) {
        auto* line = new QHBoxLayout(this);
        // The divider below takes the last point.
        line->setContentsMargins(16, 8, 16, 9);
        line->setSpacing(12);
        m_icon = new DeviceIcon(this);
        line->addWidget(m_icon, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        m_name = new ElidedLabel(this);
        m_name->setObjectName(u"device-name"_s);
        texts->addWidget(m_name);
        m_detail = new ElidedLabel(this);
        m_detail->setObjectName(u"device-detail"_s);
        m_detail->setFont(Fonts::system(11));
        m_detail->setStyleSheet(secondaryStyle());
        texts->addWidget(m_detail);
        // The stretch gives the texts all spare width, which keeps the button at the trailing
        // edge.
        line->addLayout(texts, 1);
        line->setAlignment(texts, Qt::AlignVCenter);
        m_signOut = new PillButton(PillButton::Style::secondary, tr2(u"Sign out", u"退出"), 30, this);
        line->addWidget(m_signOut, 0, Qt::AlignVCenter);
        // The row is reused for different devices, so the device is looked up at the click and not
        // captured. The range check covers a row that has been told to forget its index. The
        // signal passes a reference into the list's own devices: a receiver that needs the device
        // beyond the call must copy it, as `askToRemove` does.
        connect(m_signOut, &QAbstractButton::clicked, list, [list, this] {
            if (m_index >= 0 && m_index < list->m_devices.size()) {
                Q_EMIT list->removeRequested(list->m_devices.at(m_index));
            }
        });
    }

    // Shows the device at `index` of the list.
    void fill(int index, const AccountPairing::Device& device, bool last, qint64 nowMs) {
        m_index = index;
        m_last = last;
        m_icon->setSymbol(DeviceLimitSheet::symbolName(device));
        m_name->setFullText(device.name);
        m_detail->setFullText(AccountDevicesPage::detailText(device, nowMs));
        // The name follows the device, not the row widget, and so changes with each refill.
        m_signOut->setObjectName(u"device-signout-"_s + device.id);
        // The button shows "Sign out" as the account's own does: a screen reader hears which device it signs
        // out (by its platform when it has no name).
        const QString named = m_name->fullText().trimmed().isEmpty()
                                  ? DeviceLimitSheet::deviceLabel(device, chineseInterface())
                                  : m_name->fullText();
        m_signOut->setAccessibleName(tr2(u"Sign out %1", u"退出 %1").arg(named));
        // This device has no button.
        m_signOut->setVisible(!device.current);
        update();
    }
    // Whether it shows the device at `index`, filled since the list last changed.
    bool shows(int index) const { return m_index == index; }
    // No index in the list equals -1, so the next `layoutRows` has to fill the row again before
    // showing it.
    void forget() { m_index = -1; }

protected:
    void paintEvent(QPaintEvent*) override {
        if (m_last) {
            return;
        }
        QPainter painter(this);
        QColor line = Palette::label(0.12);
        line.setAlphaF(line.alphaF() * 0.7f);
        painter.fillRect(QRectF(16, height() - 1, width() - 32, 1), line);
    }

private:
    DeviceIcon* m_icon;
    ElidedLabel* m_name;
    ElidedLabel* m_detail;
    PillButton* m_signOut;
    int m_index = -1;
    bool m_last = false;
};

DeviceList::DeviceList(QWidget* parent)
    : QWidget(parent) {
    setObjectName(u"devices-list"_s);
    // The rows are children of this inner widget, which clips those scrolled partly out of view.
    m_viewport = new QWidget(this);
    m_scroll = new QScrollBar(Qt::Vertical, this);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    useKitScrollBar(m_scroll);
    m_scroll->hide();
    connect(m_scroll, &QScrollBar::valueChanged, this, &DeviceList::layoutRows);
    // Fixed in height: the list is as tall as its size hint, which follows the number of devices.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void DeviceList::setDevices(QList<AccountPairing::Device> devices) {
    m_devices = std::move(devices);
    // The same index may now stand for another device, so every pooled row must drop what it shows
    // before the layout below.
    for (Row* row : m_rows) {
        row->forget();
    }
    // The size hint depends on the number of devices, so the surrounding layout has to ask for it
    // again.
    updateGeometry();
    layoutRows();
}

QList<QWidget*> DeviceList::shownRows() const {
    QList<QWidget*> shown;
    for (Row* row : m_rows) {
        // Asks whether the row itself is hidden within the list, so the answer also holds while
        // the page is not on screen.
        if (row->isVisibleTo(this)) {
            shown.append(row);
        }
    }
    return shown;
}

int DeviceList::rowHeight() const {
    // Zero means not measured yet; `changeEvent` puts it back to zero when the font or style
    // changes.
    if (m_rowHeight == 0) {
        // A row with both lines and the button, measured once for the current fonts; the divider adds one.
        auto* self = const_cast<DeviceList*>(this);
        // Lives on the stack and never joins `m_rows`: the end of the block takes it out of the
        // viewport again.
        Row probe(self, self->m_viewport);
        probe.hide();
        AccountPairing::Device sample;
        sample.name = u"Mac"_s;
        sample.platform = u"mac"_s;
        probe.fill(0, sample, false, 0);
        probe.ensurePolished();
        // A row is at least 46 high, plus 1 for its divider, even with small fonts.
        m_rowHeight = std::max(46 + 1, probe.sizeHint().height());
    }
    return m_rowHeight;
}

// Grows with the devices up to `visibleRows`; beyond that the list scrolls. With rows of 47, two
// visible devices need 2 × 47 − 1 = 93.
QSize DeviceList::sizeHint() const {
    const int shown = std::min<int>(int(m_devices.size()), visibleRows);
    // The last row draws no divider: its point is not needed.
    return {200, shown == 0 ? 0 : shown * rowHeight() - 1};
}

// The least height is the hinted one, so a tight layout cannot squeeze the rows; the width may
// shrink to nothing.
QSize DeviceList::minimumSizeHint() const {
    return {0, sizeHint().height()};
}

// Scrolls no further than needed: a row above the view goes to its top, one below goes to its
// bottom, and one fully in view moves nothing. With rows of 47 in a height of 140 at value 0,
// index 5 starts at 235 and ends at 281, so the value becomes 281 − 140 = 141. An index outside
// the list is ignored.
void DeviceList::scrollTo(int index) {
    if (index < 0 || index >= m_devices.size()) {
        return;
    }
    const int top = index * rowHeight();
    if (top < m_scroll->value()) {
        m_scroll->setValue(top);
    } else if (top + rowHeight() - 1 > m_scroll->value() + height()) {
        m_scroll->setValue(top + rowHeight() - 1 - height());
    }
}

void DeviceList::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutRows();
}

void DeviceList::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        // Reset before `updateGeometry`, because the size hint is computed from the row height.
        m_rowHeight = 0;
        updateGeometry();
        layoutRows();
    }
}

void DeviceList::wheelEvent(QWheelEvent* event) {
    // At either end the wheel goes on to the page around the list.
    const int before = m_scroll->value();
    // A hidden bar means that all rows fit; the value then stays as it is and the event is left
    // for the parent.
    if (m_scroll->isVisible()) {
        QCoreApplication::sendEvent(m_scroll, event);
    }
    event->setAccepted(m_scroll->value() != before);
}

// Places a pooled row at each index in view and hides the spare ones. It runs after scrolling,
// resizing, new devices and font or style changes. The pool grows to the largest number of rows
// needed at once. A row is filled only if it does not show its index yet, so a small scroll within
// the same rows just moves them.
void DeviceList::layoutRows() {
    const int pitch = rowHeight();
    // The last row has no divider, hence one less. An empty list gives -1, which never exceeds the
    // height, so no bar appears.
    const int total = int(m_devices.size()) * pitch - 1;
    const bool scrolls = total > height();
    const int barWidth = scrolls ? m_scroll->sizeHint().width() : 0;
    // Narrowing the range can lower the current value, and `valueChanged` then runs this method
    // again from within. The value is therefore read only further down, once the range is settled.
    m_scroll->setRange(0, scrolls ? total - height() : 0);
    m_scroll->setPageStep(std::max(height(), 1));
    m_scroll->setSingleStep(pitch / 2);
    m_scroll->setGeometry(width() - barWidth - 2, 6, barWidth, std::max(height() - 12, 0));
    m_scroll->setVisible(scrolls);
    // Inside the card's outline, so a row cut by the scrolling stays within it.
    m_viewport->setGeometry(rect().adjusted(0, 1, -barWidth, -1));
    // The viewport starts 1 below the list's top edge; the extra 1 makes up for it, so at value 0
    // the first row lies at -1 in the viewport, level with the list's edge.
    const int offset = m_scroll->value() + 1;
    // For example, six rows of 47 in a height of 140 at value 100: the offset is 101 and the
    // viewport is 138 high, so the first index is 101 / 47 = 2 and the last is 239 / 47 = 5. Row 2
    // then starts at 94 − 101 = −7, partly cut off.
    const int first = m_devices.isEmpty() ? 0 : std::max(0, offset / pitch);
    const int last = std::min<int>(int(m_devices.size()) - 1, (offset + m_viewport->height()) / pitch);
    // Read once, so that the rows filled in this pass measure their "last active" from the same
    // moment.
    const qint64 now = Clock::current().nowMs();
    int used = 0;
    for (int index = first; index <= last; ++index, ++used) {
        if (used == m_rows.size()) {
            m_rows.append(new Row(this, m_viewport));
        }
        Row* row = m_rows[used];
        row->setGeometry(0, index * pitch - offset, m_viewport->width(), pitch);
        // Pool places are handed out from the top: when `first` moves on by one, each place gets
        // another index and is filled again.
        if (!row->shows(index)) {
            row->fill(index, m_devices[index], index + 1 == m_devices.size(), now);
        }
        row->setVisible(true);
    }
    // Spare rows are hidden and kept for a taller list or a later scroll.
    for (int spare = used; spare < m_rows.size(); ++spare) {
        m_rows[spare]->hide();
    }
}

void DeviceList::paintEvent(QPaintEvent*) {
    if (m_devices.isEmpty()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF body = QRectF(rect());
    QPainterPath card;
    card.addRoundedRect(body, 12, 12);
    painter.fillPath(card, Palette::cardBackground.color());
    QPainterPath outline;
    outline.addRoundedRect(body.adjusted(0.5, 0.5, -0.5, -0.5), 11.5, 11.5);
    painter.setPen(QPen(FormControls::cardOutline(), 1));
    painter.drawPath(outline);
}

// The device texts shared with the device-limit sheet.

std::optional<QString> DeviceLimitSheet::lastActiveText(std::optional<qint64> lastSeenMs, qint64 nowMs,
                                                        bool chinese) {
    // Zero and negative times count as unknown, and the caller leaves the text out.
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
    if (difference < -(day - 1)) {
        return text(u"Last active today"_s, u"今天活跃"_s);
    }
    // Counts full spans of 24 hours, not calendar days: 23 hours ago is still "today" even if
    // midnight lies between, and 30 hours ago gives 1, "yesterday". The division rounds toward
    // zero, so a time slightly ahead of this clock also gives 0. Thirty days still show their
    // number; from 31 on the text is "over 30 days".
    const qint64 days = difference / day;
    if (days <= 0) {
        return text(u"Last active today"_s, u"今天活跃"_s);
    }
    if (days == 1) {
        return text(u"Last active yesterday"_s, u"昨天活跃"_s);
    }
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
    // The instant is held in UTC; the calendar's time zone below decides which day it is written
    // as.
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(*createdMs, Qt::UTC);
    // A number too large for a date leaves the text out instead of showing a wrong one.
    if (!date.isValid()) {
        return std::nullopt;
    }
    InterfaceLanguage::Calendar calendar;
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
    // Holds `state` by reference, so the state must outlive the page. The connection has the page
    // as its context and ends with it.
    auto show = [this, &state] {
        m_email->setText(state.email().isEmpty() ? u"–"_s : state.email());
    };
    // The signal reports only later changes, so the email already known is shown by hand.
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
    refresh->setAccessibleName(tr2(u"Refresh", u"刷新"));
    connect(refresh, &QAbstractButton::clicked, this, [this] { m_pairing.refresh(); });
    m_refresh = refresh;
    header->addWidget(refresh);
    m_column->addLayout(header);
    m_rows = new DeviceList(this);
    connect(m_rows, &DeviceList::removeRequested, this, &AccountDevicesPage::askToRemove);
    m_column->addWidget(m_rows);
    m_message = new QLabel(this);
    m_message->setObjectName(u"devices-message"_s);
    m_message->setStyleSheet(secondaryStyle());
    m_message->setWordWrap(true);
    m_column->addWidget(m_message);
    // A load changes the list and the message together: one rebuild for both.
    auto later = [this] {
        // The first signal queues a rebuild and those that follow before it runs add nothing. The
        // queued call belongs to the page: if the page is destroyed first, Qt drops it.
        if (!m_rebuildPending) {
            m_rebuildPending = true;
            QMetaObject::invokeMethod(this, &AccountDevicesPage::rebuild, Qt::QueuedConnection);
        }
    };
    connect(&m_pairing, &AccountPairing::devicesChanged, this, later);
    connect(&m_pairing, &AccountPairing::messageChanged, this, later);
    // Shows at once what the store already holds, without waiting for a load.
    rebuild();
}

std::optional<qint64> AccountDevicesPage::parseCreated(const QString& created) {
    // `toLongLong` alone would also accept surrounding spaces; the pattern admits only an optional
    // sign and ASCII digits. Empty text fails here, while a number of 20 nines passes and then
    // fails the conversion by overflow. All of these give nullopt, and the row shows no sign-in
    // date.
    static const QRegularExpression integer(u"^[+-]?[0-9]+$"_s);
    if (!integer.match(created).hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 value = created.toLongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

// Joins the platform, with a mark on this device, the last activity and the sign-in date. A part
// that is unknown is not added at all, so no stray separator remains. The time comes in as an
// argument, which keeps the text the same for the same input.
QString AccountDevicesPage::detailText(const AccountPairing::Device& device, qint64 nowMs) {
    const bool chinese = chineseInterface();
    QString platform = DeviceLimitSheet::deviceLabel(device, chinese);
    if (device.current) {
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
    // Cleared first, so that a change signalled during the rebuild queues another one.
    m_rebuildPending = false;
    const QList<AccountPairing::Device>& devices = m_pairing.devices();
    const auto limit = m_pairing.deviceLimit();
    m_count->setVisible(limit.has_value());
    // Devices in use against the allowance, as in "2 / 5"; without a known limit the count is
    // hidden.
    m_count->setText(limit ? u"%1 / %2"_s.arg(devices.size()).arg(*limit) : QString());
    m_rows->setDevices(devices);
    // An empty list shows no rows and no card.
    m_rows->setVisible(!devices.isEmpty());
    m_message->setText(m_pairing.message());
    m_message->setVisible(!m_pairing.message().isEmpty());
}

void AccountDevicesPage::askToRemove(const AccountPairing::Device& device) {
    // While an earlier sheet still exists, a further request is dropped, so two confirmations
    // never stand side by side.
    if (m_confirmation) {
        return;
    }
    auto* sheet = new ConfirmSheet(tr2(u"Sign out this device?", u"退出此设备？"), device.name,
                                   tr2(u"Cancel", u"取消"), tr2(u"Sign out", u"退出"), this);
    sheet->setObjectName(u"device-signout-confirmation"_s);
    sheet->actionButton()->setObjectName(u"confirm-sign-out"_s);
    // The removal keeps its own copy of the device; the store outlives the page.
    connect(sheet, &WindowSheet::finished, &m_pairing, [pairing = &m_pairing, device](bool confirmed) {
        if (confirmed) {
            pairing->remove(device);
        }
    });
    m_confirmation = sheet;
    sheet->open();
}

ConfirmSheet* AccountDevicesPage::confirmation() const {
    return qobject_cast<ConfirmSheet*>(m_confirmation.data());
}

void AccountDevicesPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window
    // returns, and cause no load. Nor does a snapshot, which shows what the store already holds.
    // The result of a refresh arrives through the signals connected in the constructor.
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
    auto* leading = new QWidget(this);
    auto* line = new QHBoxLayout(leading);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(remove);
    line->addStretch(1);
    group->addRow(leading);
    column->addWidget(group);

    // A child of the page, so it goes with it. The callback holds the state and not the page, and
    // puts the application state back to signed out.
    m_flow = new DeleteAccountFlow([state = &m_state] { state->resetAfterSignOut(); }, this);
    // The press only changes the flow; `follow` opens the sheet when the flow reports its new
    // state.
    connect(remove, &QAbstractButton::clicked, this, [this] { m_flow->setPresented(true); });
    connect(m_flow, &DeleteAccountFlow::stateChanged, this, &AccountActionsPage::follow);
}

// `m_alert` holds either a message box or a confirmation sheet; the cast gives null when it is the
// other kind.
QMessageBox* AccountActionsPage::alert() const {
    return qobject_cast<QMessageBox*>(m_alert.data());
}

ConfirmSheet* AccountActionsPage::confirmation() const {
    return qobject_cast<ConfirmSheet*>(m_alert.data());
}

// Turns the flow's state into what is on screen, at most one dialog per call: the confirmation
// first, then the request to sign in, then the failure. Each dialog reports its end back to the
// flow, which has to clear the state that opened it; otherwise the next change would open the same
// dialog again.
void AccountActionsPage::follow() {
    // Disables the whole page while the flow is busy, so neither signing out nor a second deletion
    // can be started from it.
    setEnabled(!m_flow->isBusy());
    // A closed alert may not be deleted yet; only one on screen holds the next one back.
    if (m_alert && m_alert->isVisible()) {
        return;
    }
    auto makeAlert = [this](const QString& title, const QString& message) {
        // The parent is the window and not the page, which may be disabled. No standard button is
        // asked for, because the flow supplies the button's text.
        auto* box = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::NoButton, window());
        box->setObjectName(u"account-alert"_s);
        box->setWindowModality(Qt::WindowModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        m_alert = box;
        return box;
    };
    if (m_flow->isPresented()) {
        auto* sheet =
            new ConfirmSheet(DeleteAccountFlow::confirmationTitle(), DeleteAccountFlow::confirmationMessage(),
                             DeleteAccountFlow::cancelButton(), DeleteAccountFlow::deleteButton(), this);
        sheet->setObjectName(u"account-delete-confirmation"_s);
        sheet->actionButton()->setObjectName(u"confirm-delete"_s);
        // Cancelling is reported as well as confirming, so the flow learns of either end of the
        // sheet.
        connect(sheet, &WindowSheet::finished, m_flow, [flow = m_flow](bool confirmed) {
            if (confirmed) {
                flow->confirmDeletion();
            } else {
                flow->cancel();
            }
        });
        m_alert = sheet;
        sheet->open();
    } else if (m_flow->needsSignIn()) {
        QMessageBox* box = makeAlert(DeleteAccountFlow::signInTitle(), DeleteAccountFlow::signInMessage());
        // As the only button it is also the box's escape button, so the Esc key clicks it and the
        // flow is told then too.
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

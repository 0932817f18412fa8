/*
 * Shows the devices of a full account and lets the user tick exactly the number that must be
 * signed out. The static functions hold the counting rule, the selection rule and the labels; the
 * constructor builds one row per device from them. A click goes through toggle(), which changes
 * m_selected, and refresh() then writes m_selected and m_busy onto the widgets, so those two
 * members are the truth and the checkboxes only mirror it. Cancel and confirm just call the
 * callbacks: the sheet neither hides itself nor sets itself busy, which is left to its owner.
 */
#include "ui/DeviceLimitSheet.h"

#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "ui/Fonts.h"
#include "ui/FormControls.h"
#include "ui/OnboardingPages.h"
#include "ui/PageControls.h"
#include "core/Symbols.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QSysInfo>
#include <QVBoxLayout>
#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

class DeviceIcon : public QWidget {
public:
    DeviceIcon(QString symbol, QWidget* parent)
        : QWidget(parent)
        , m_symbol(std::move(symbol)) {
        setFixedSize(22, 22);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The inset of 2 on each side leaves the symbol an 18 by 18 box inside the fixed 22 by 22
        // widget.
        Symbols::paint(painter, m_symbol, QRectF(rect()).adjusted(2, 2, -2, -2),
                       onboardingColor(OnboardingColor::title));
    }

private:
    QString m_symbol;
};

} // namespace

int DeviceLimitSheet::need(const Backend::DeviceLimit& limit) {
    // With 5 devices and a limit of 5 this gives 1, with 7 and 5 it gives 3. Subtracting in 64
    // bits keeps an extreme limit from overflowing, and the clamp brings the result back into int
    // range.
    const qint64 count = qint64(limit.devices.size()) - limit.limit + 1;
    return int(std::clamp<qint64>(count, 1, 1 << 30));
}

// Computes the selection after a click on one device without touching the sheet. A ticked device
// can always be unticked; ticking another depends on how many are needed.
QSet<QString> DeviceLimitSheet::toggled(const QString& id, const QSet<QString>& selection, int need) {
    if (selection.contains(id)) {
        QSet<QString> without = selection;
        without.remove(id);
        return without;
    }
    // When one device is enough the boxes behave like radio buttons: a new tick replaces the
    // previous one.
    if (need == 1) {
        return {id};
    }
    // A full selection refuses further ticks: with need 2 and {a, b}, clicking c returns {a, b},
    // and one of them has to be unticked first.
    if (selection.size() >= need) {
        return selection;
    }
    QSet<QString> with = selection;
    with.insert(id);
    return with;
}

QString DeviceLimitSheet::deviceLabel(const QString& platform, bool chinese) {
    const QString lower = platform.toLower();
    if (lower == u"android"_s) {
        return u"Android"_s;
    }
    if (lower == u"ios"_s) {
        return u"iOS"_s;
    }
    if (lower == u"mac"_s || lower == u"macos"_s) {
        return u"Mac"_s;
    }
    if (lower == u"legacy"_s) {
        return chinese ? u"早期登录"_s : u"Earlier sign-in"_s;
    }
    // An unknown platform is shown as the backend spelled it, not in the lower case used for
    // matching.
    return platform;
}

QString DeviceLimitSheet::deviceLabel(const AccountPairing::Device& device, bool chinese) {
    return device.current ? thisComputerLabel() : deviceLabel(device.platform, chinese);
}

QString DeviceLimitSheet::thisComputerLabel() {
    // On Linux prettyProductName() would give the distribution's name, so the kernel type is
    // tested first.
    if (QSysInfo::kernelType() == u"linux"_s) {
        return u"Linux"_s;
    }
    return QSysInfo::prettyProductName();
}

QString DeviceLimitSheet::symbolName(const AccountPairing::Device& device) {
    const QString platform = device.platform.toLower();
    if (platform == u"mac"_s || platform == u"macos"_s) {
        return u"laptopcomputer"_s;
    }
    // A tablet may report plain iOS, so its name is searched too: "ios" with the name "My iPad"
    // gets the tablet symbol.
    if (platform == u"ipad"_s || (platform == u"ios"_s && device.name.toLower().contains(u"ipad"_s))) {
        return u"ipad"_s;
    }
    if (platform == u"android"_s) {
        return u"smartphone"_s;
    }
    if (platform == u"windows"_s || platform == u"win"_s) {
        return u"desktopcomputer"_s;
    }
    // Everything not matched above, an empty platform included, gets the phone.
    return u"iphone"_s;
}

DeviceLimitSheet::DeviceLimitSheet(Backend::DeviceLimit limit, std::function<void()> cancel,
                                   std::function<void(const QStringList&)> replace, QWidget* parent)
    : QDialog(parent)
    , m_limit(std::move(limit))
    , m_cancelAction(std::move(cancel))
    , m_replace(std::move(replace)) {
    // From here on the members must be used: the limit and both callbacks have been moved out of
    // the parameters.
    setObjectName(u"device-limit-sheet"_s);
    setModal(true);
    setFixedWidth(460);
    const bool chinese = AppState::shared().language().isChinese();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    auto* title = new QLabel(titleText(), this);
    title->setFont(Fonts::system(15, QFont::DemiBold));
    layout->addWidget(title);
    auto* instruction = new QLabel(instructionText(), this);
    instruction->setWordWrap(true);
    QPalette muted = instruction->palette();
    muted.setColor(QPalette::WindowText, onboardingColor(OnboardingColor::muted));
    instruction->setPalette(muted);
    layout->addWidget(instruction);

    // Created without a parent because the scroll area takes ownership in setWidget() below.
    auto* rows = new QWidget;
    auto* rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(0);
    for (qsizetype i = 0; i < m_limit.devices.size(); ++i) {
        const AccountPairing::Device& device = m_limit.devices[i];
        auto* row = new QWidget(rows);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(12, 12, 12, 12);
        rowLayout->setSpacing(12);
        rowLayout->addWidget(new DeviceIcon(symbolName(device), row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        auto* name = new QLabel(device.name, row);
        // A QLabel guesses the format by default, so a device name that looks like markup would be
        // rendered as such instead of shown literally.
        name->setTextFormat(Qt::PlainText);
        texts->addWidget(name);
        auto* platform = new QLabel(deviceLabel(device, chinese), row);
        platform->setTextFormat(Qt::PlainText);
        platform->setFont(Fonts::system(11));
        platform->setPalette(muted);
        texts->addWidget(platform);
        rowLayout->addLayout(texts);
        rowLayout->addStretch(1);
        auto* box = new QCheckBox(row);
        box->setObjectName(u"device-select-"_s + device.id);
        // Named by the device beside it, so that a screen reader says which device the box signs out.
        const QString select = InterfaceLanguage::localized(u"Select"_s, u"选择"_s);
        box->setAccessibleName(device.name.trimmed().isEmpty() ? select : device.name);
        box->setAccessibleDescription(deviceLabel(device, chinese));
        // The clicked signal is not emitted by setChecked(), so refresh() can correct the boxes
        // without coming back into toggle().
        connect(box, &QCheckBox::clicked, this, [this, id = device.id] { toggle(id); });
        // One box per device in list order; refresh() pairs the two lists by index.
        m_boxes.append(box);
        rowLayout->addWidget(box);
        rowsLayout->addWidget(row);
        if (i + 1 < m_limit.devices.size()) {
            auto* line = new QFrame(rows);
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Plain);
            line->setPalette(muted);
            rowsLayout->addWidget(line);
        }
    }
    auto* scroll = new QScrollArea(this);
    scroll->setFocusPolicy(Qt::NoFocus); // the controls inside take the focus, not the frame
    scroll->setWidget(rows);
    scroll->setWidgetResizable(true);
    useKitScrollBars(scroll);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMaximumHeight(260);
    // Measured once the rows are filled. Rows 150 high get a minimum of 150; rows 600 high get
    // 260, which is also the maximum, and scroll.
    scroll->setMinimumHeight(std::min(260, rows->sizeHint().height()));
    layout->addWidget(scroll);

    auto* controls = new QHBoxLayout;
    m_progress = new Spinner(16, this);
    controls->addWidget(m_progress);
    controls->addStretch(1);
    // Created before the cancel button, which takes its height from this one, though it is added
    // to the layout after it.
    auto* confirm = new BrandButton(
        InterfaceLanguage::localized(u"Sign out selected and continue"_s, u"退出所选设备并继续登录"_s), this);
    m_cancel =
        new PillButton(PillButton::Style::secondary, InterfaceLanguage::localized(u"Cancel"_s, u"取消"_s),
                       confirm->sizeHint().height(), this);
    m_cancel->setObjectName(u"device-limit-cancel"_s);
    connect(m_cancel, &QAbstractButton::clicked, this, [this] {
        if (m_busy) {
            return;
        }
        if (m_cancelAction) {
            m_cancelAction();
        }
    });
    controls->addWidget(m_cancel);
    m_confirm = confirm;
    m_confirm->setObjectName(u"device-limit-confirm"_s);
    connect(m_confirm, &QAbstractButton::clicked, this, [this] {
        if (m_busy || m_selected.size() != need(m_limit)) {
            return;
        }
        QStringList ids(m_selected.begin(), m_selected.end());
        // A QSet has no defined order; sorting gives the same list for the same selection.
        std::sort(ids.begin(), ids.end());
        if (m_replace) {
            m_replace(ids);
        }
    });
    controls->addWidget(m_confirm);
    layout->addLayout(controls);
    // Needs all the boxes, both buttons and the spinner to exist. It hides the spinner and
    // disables confirm, since nothing is selected and at least one device is needed.
    refresh();
}

QString DeviceLimitSheet::titleText() const {
    return InterfaceLanguage::localized(u"Device limit reached"_s, u"设备数已达上限"_s) + u" · "_s +
           QString::number(m_limit.devices.size()) + u" / "_s + QString::number(m_limit.limit);
}

QString DeviceLimitSheet::instructionText() const {
    const int n = need(m_limit);
    if (n > 1) {
        return InterfaceLanguage::localized(u"Select %@ devices to sign out."_s, u"选择 %@ 台设备退出。"_s)
            .replace(u"%@"_s, QString::number(n));
    }
    return InterfaceLanguage::localized(u"Sign out a device to continue."_s, u"退出一台，再继续登录。"_s);
}

void DeviceLimitSheet::toggle(const QString& id) {
    if (!m_busy) {
        m_selected = toggled(id, m_selected, need(m_limit));
    }
    // Runs even when the click was refused: the checkbox has already flipped itself and must be
    // set back to match m_selected.
    refresh();
}

void DeviceLimitSheet::setBusy(bool busy) {
    // The selection is left alone, so the same devices are still ticked when the sheet is unlocked
    // after a retry.
    m_busy = busy;
    refresh();
}

void DeviceLimitSheet::refresh() {
    for (qsizetype i = 0; i < m_boxes.size(); ++i) {
        m_boxes[i]->setChecked(m_selected.contains(m_limit.devices[i].id));
        m_boxes[i]->setEnabled(!m_busy);
    }
    m_cancel->setEnabled(!m_busy);
    m_confirm->setEnabled(!m_busy && m_selected.size() == need(m_limit));
    m_progress->setVisible(m_busy);
}

// Esc and closing the window both arrive here through QDialog. The base reject() is not called, so
// the sheet stays visible until its owner closes it, and without a cancel action nothing happens.
void DeviceLimitSheet::reject() {
    if (m_busy) {
        return;
    }
    if (m_cancelAction) {
        m_cancelAction();
    }
}

void DeviceLimitSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && m_busy) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void DeviceLimitSheet::closeEvent(QCloseEvent* event) {
    if (m_busy) {
        // An ignored close event keeps the window open; when not busy, QDialog's handler calls
        // reject(), so closing counts as cancelling.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

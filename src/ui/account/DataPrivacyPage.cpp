/*
 * Builds a page of switches, a retention choice and a clear button whose values live in the
 * stores, not in the widgets. A click on a switch hands the wish to a store, and refresh() reads
 * the stores back into the controls, so they show what was accepted rather than what was clicked.
 * Store signals lead to the same refresh(), which covers changes made elsewhere. The two cloud
 * operations are coroutines sharing one busy flag, so a page runs one at a time. Message boxes ask
 * before cloud data is cleared and after sharing is turned off.
 */
#include "ui/account/DataPrivacyPage.h"

#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "core/InterfaceLanguage.h"
#include "diagnostics/Observability.h"
#include "diagnostics/VoiceTextSharing.h"
#include "history/HistoryStore.h"
#include "sync/AccountPersonalization.h"
#include "ui/account/CloudControls.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/PageControls.h"

#include <QComboBox>
#include <QCoroTask>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

// The language is chosen at the call: titles set in the constructor stay as built, while the text
// from historySyncNote() is chosen again on each refresh().
QString tr2(const char16_t* english, const char16_t* chinese) {
    return InterfaceLanguage::localized(QString::fromUtf16(english), QString::fromUtf16(chinese));
}

// Null until first use. Passing null to setShared() makes the next shared() build the
// account-backed controls again.
CloudSyncControls* sharedControls = nullptr;

// Shows `note` under the row's title, or nothing when it is empty.
void setNote(SetRow* row, const QString& note) {
    if (QLabel* label = row->noteLabel()) {
        label->setText(note);
        label->setVisible(!note.isEmpty());
    }
}

void showSwitch(Switch* control, bool on, bool enabled) {
    // Keeps setChecked() from emitting toggled, so showing a stored value is not taken for a
    // change by the user.
    const QSignalBlocker block(control);
    control->setChecked(on);
    control->setEnabled(enabled);
}

} // namespace

CloudSyncControls* CloudSyncControls::shared() {
    if (!sharedControls) {
        // The account binding of the process, made on first use; lives as long as the binding.
        sharedControls = new AccountCloudControls(AccountPersonalization::shared());
    }
    return sharedControls;
}

void CloudSyncControls::setShared(CloudSyncControls* controls) {
    sharedControls = controls;
}

DataPrivacyPage::DataPrivacyPage(Stores stores, QWidget* parent)
    : QWidget(parent)
    , m_stores(std::move(stores)) {
    if (!m_stores.state) {
        m_stores.state = &AppState::shared();
    }
    if (!m_stores.cloud) {
        m_stores.cloud = CloudSyncControls::shared();
    }
    // The one store that may stay null: without withHistory the page runs with no history store,
    // so each use of it below checks first.
    if (!m_stores.history && m_stores.withHistory) {
        m_stores.history = &HistoryStore::shared();
    }
    if (!m_stores.observability) {
        m_stores.observability = &Observability::shared();
    }
    if (!m_stores.sharing) {
        m_stores.sharing = &VoiceTextSharing::shared();
    }
    // A function rather than a flag, because refresh() asks again each time; a value read once
    // here would go stale after a sign-in or sign-out.
    if (!m_stores.signedIn) {
        m_stores.signedIn = [] {
            return AuthKeychain::string(u"session"_s).has_value();
        };
    }
    AppState& state = *m_stores.state;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);

    // Cloud sync. The switches show what the binding reports; an operation updates them when it ends.
    auto* cloudGroup = new SetGroup(tr2(u"Cloud sync", u"云同步"), this);
    m_dictionary = new Switch(this);
    m_dictionary->setObjectName(u"cloud-dictionary-sync"_s);
    // The one-space note is a placeholder; the refresh() that ends the constructor puts the real
    // text in its place or hides it.
    m_dictionaryRow = new SetRow(tr2(u"Dictionary & settings", u"词典与设置"), u" "_s, m_dictionary);
    // The click has already flipped the switch, so refresh() first puts it back to the stored
    // value, and runCloud() then disables it while the operation runs. Turning it on from off thus
    // shows off until dictionarySync() reports true. The wish itself survives in `on`.
    connect(m_dictionary, &QAbstractButton::clicked, this, [this](bool on) {
        refresh();
        runCloud(false, on);
    });
    m_historySync = new Switch(this);
    m_historySync->setObjectName(u"cloud-history-sync"_s);
    m_historySyncRow = new SetRow(tr2(u"Voice history", u"语音历史"), u" "_s, m_historySync);
    connect(m_historySync, &QAbstractButton::clicked, this, [this](bool on) {
        if (m_stores.cloud) {
            m_stores.cloud->setHistorySync(on);
        }
        refresh();
    });
    cloudGroup->addRows({m_dictionaryRow, m_historySyncRow});
    column->addWidget(cloudGroup);

    // On this computer.
    auto* localGroup = new SetGroup(tr2(u"On this computer", u"本机"), this);
    m_saveHistory = new Switch(this);
    m_saveHistory->setObjectName(u"save-local-history"_s);
    connect(m_saveHistory, &QAbstractButton::clicked, this, [this](bool on) {
        m_stores.state->setSaveHistory(on);
        refresh();
    });
    m_keep = new QComboBox(this);
    m_keep->setObjectName(u"keep-history"_s);
    m_keep->setAccessibleName(tr2(u"Keep history", u"历史保留期限"));
    m_keep->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_keep->addItem(tr2(u"Forever", u"永久"), 0);
    m_keep->addItem(tr2(u"30 days", u"30 天"), 30);
    m_keep->addItem(tr2(u"7 days", u"7 天"), 7);
    // activated comes only from a choice by the user, not from the setCurrentIndex() in refresh(),
    // so showing the stored days never writes them back.
    connect(m_keep, &QComboBox::activated, this,
            [this](int index) { m_stores.state->setHistoryDays(m_keep->itemData(index).toInt()); });
    m_keepRow = new SetRow(tr2(u"Keep history", u"历史保留期限"), {}, m_keep);
    localGroup->addRows(
        {new SetRow(tr2(u"Save local history", u"保存本机历史"), {}, m_saveHistory), m_keepRow});
    column->addWidget(localGroup);

    // Privacy.
    auto* privacyGroup = new SetGroup(QString(), this);
    m_diagnostics = new Switch(this);
    m_diagnostics->setObjectName(u"send-diagnostics"_s);
    connect(m_diagnostics, &QAbstractButton::clicked, this, [this](bool on) {
        m_stores.observability->setEnabled(on);
        refresh();
    });
    m_sharing = new Switch(this);
    m_sharing->setObjectName(u"shareVoiceText"_s);
    connect(m_sharing, &QAbstractButton::clicked, this, [this](bool on) {
        m_stores.sharing->setEnabled(on);
        refresh(); // a refused change springs back
        if (!on) {
            askSharing();
        }
    });
    auto* clear = new TextButton(tr2(u"Clear cloud data", u"清除云端数据"), this);
    clear->setObjectName(u"clear-cloud-data"_s);
    clear->setColor(QColor(255, 59, 48));
    connect(clear, &QAbstractButton::clicked, this, &DataPrivacyPage::confirmClear);
    m_clear = clear;
    privacyGroup->addRows(
        {new SetRow(tr2(u"Send anonymous diagnostics", u"发送匿名诊断"), {}, m_diagnostics),
         new SetRow(tr2(u"Share transcripts to improve cleanup", u"分享识别文字改进整理"), {}, m_sharing),
         clear});
    column->addWidget(privacyGroup);

    // A setter called from a click may emit one of these signals, so refresh() can run inside the
    // setter and again after it. That is harmless as long as refresh() only reads the stores and
    // writes none.
    connect(&state, &AppState::saveHistoryChanged, this, &DataPrivacyPage::refresh);
    connect(&state, &AppState::syncHistoryChanged, this, &DataPrivacyPage::refresh);
    connect(&state, &AppState::historyDaysChanged, this, &DataPrivacyPage::refresh);
    if (m_stores.history) {
        connect(m_stores.history, &HistoryStore::syncMessageChanged, this, &DataPrivacyPage::refresh);
    }
    if (m_stores.cloud) {
        connect(m_stores.cloud, &CloudSyncControls::changed, this, &DataPrivacyPage::refresh);
    }
    connect(m_stores.observability, &Observability::enabledChanged, this, &DataPrivacyPage::refresh);
    connect(m_stores.sharing, &VoiceTextSharing::enabledChanged, this, &DataPrivacyPage::refresh);
    refresh();
}

// Null before the question is first asked and again after it is closed, since the box deletes
// itself on close.
QMessageBox* DataPrivacyPage::sharingQuestion() const {
    return qobject_cast<QMessageBox*>(m_sharingQuestion.data());
}

QMessageBox* DataPrivacyPage::clearConfirmation() const {
    return qobject_cast<QMessageBox*>(m_clearConfirmation.data());
}

QWidget* DataPrivacyPage::keepHistoryRow() const {
    return m_keepRow;
}

// The cloud message wins; the history store's message appears only when the cloud has none. With
// both empty the row shows no note.
QString DataPrivacyPage::dictionaryNote() const {
    const QString message = m_stores.cloud ? m_stores.cloud->message() : QString();
    if (!message.isEmpty()) {
        return message;
    }
    return m_stores.history ? m_stores.history->syncMessage() : QString();
}

QString DataPrivacyPage::historySyncNote() const {
    const bool dictionary = m_stores.cloud && m_stores.cloud->dictionarySync();
    return dictionary ? QString() : tr2(u"Turn on Dictionary & settings first", u"先开启词典与设置");
}

void DataPrivacyPage::refresh() {
    AppState& state = *m_stores.state;
    const bool dictionary = m_stores.cloud && m_stores.cloud->dictionarySync();
    showSwitch(m_dictionary, dictionary, !m_cloudBusy && m_stores.cloud);
    setNote(m_dictionaryRow, dictionaryNote());
    // History sync needs dictionary sync. With syncHistory() true but the dictionary off, the
    // switch shows off and disabled, while the stored setting is left as it is.
    showSwitch(m_historySync, dictionary && state.syncHistory(), !m_cloudBusy && dictionary);
    setNote(m_historySyncRow, historySyncNote());
    showSwitch(m_saveHistory, state.saveHistory(), true);
    m_keepRow->setVisible(state.saveHistory());
    // findData() gives the index of the stored day count: 30 gives 1, 7 gives 2. A count not on
    // offer, such as 14, gives -1, which max() turns into 0, the "Forever" entry. Only the display
    // is affected; the stored count is not changed.
    m_keep->setCurrentIndex(std::max(0, m_keep->findData(state.historyDays())));
    showSwitch(m_diagnostics, m_stores.observability->enabled(), true);
    showSwitch(m_sharing, m_stores.sharing->enabled(), true);
    // signedIn() stands last so that the session is looked up only when the button could be
    // enabled at all.
    m_clear->setEnabled(!m_cloudBusy && m_stores.cloud && m_stores.signedIn());
}

// Refreshes along with the flag, so the two cloud switches and the clear button are disabled and
// enabled together with it.
void DataPrivacyPage::setCloudBusy(bool busy) {
    m_cloudBusy = busy;
    refresh();
}

// `enabled` counts only when `clear` is false. The click handlers drop the returned task; QCoro
// starts it at once and it runs on without an awaiter. A call made while another operation runs
// ends at once, without cloudOperationFinished.
QCoro::Task<void> DataPrivacyPage::runCloud(bool clear, bool enabled) {
    if (!m_stores.cloud || m_cloudBusy) {
        co_return;
    }
    QPointer<DataPrivacyPage> self(this);
    // The binding outlives the page; the page may be gone when the operation ends.
    QPointer<CloudSyncControls> cloud(m_stores.cloud);
    // Set before the first co_await, where control goes back to the event loop and another click
    // could arrive.
    setCloudBusy(true);
    if (clear) {
        co_await cloud->clearCloudData();
    } else {
        co_await cloud->setCloudSync(enabled);
    }
    // No member may be touched after the co_await without this check. The signal comes last, so
    // its listeners find the controls already refreshed.
    if (self) {
        setCloudBusy(false);
        Q_EMIT cloudOperationFinished();
    }
}

// Runs after the store was told to turn sharing off, so the question concerns only text collected
// earlier. A second call while the box exists does nothing.
void DataPrivacyPage::askSharing() {
    if (m_sharingQuestion) {
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Question,
                                tr2(u"Also delete previously collected text?", u"同时删除已收集的文字？"),
                                tr2(u"Also delete previously collected text?", u"同时删除已收集的文字？"),
                                QMessageBox::NoButton, this);
    box->setObjectName(u"share-voice-text-question"_s);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* remove = box->addButton(tr2(u"Delete", u"删除"), QMessageBox::DestructiveRole);
    QPushButton* keep = box->addButton(tr2(u"Keep", u"保留"), QMessageBox::RejectRole);
    remove->setObjectName(u"share-voice-text-delete"_s);
    keep->setObjectName(u"share-voice-text-keep"_s);
    // Enter and Escape both mean Keep, so deletion takes a deliberate press of the other button.
    box->setDefaultButton(keep);
    box->setEscapeButton(keep);
    connect(box, &QMessageBox::buttonClicked, this,
            [this, remove](QAbstractButton* button) { answerSharing(button == remove); });
    m_sharingQuestion = box;
    // open() returns at once; the answer arrives later through buttonClicked.
    box->open();
}

// Both answers go to the store, Keep as false. The store pointer and the question are held in the
// coroutine's own frame, so nothing of the page is used after the co_await, and the page may close
// meanwhile.
QCoro::Task<void> DataPrivacyPage::answerSharing(bool deleteCollected) {
    VoiceTextSharing* sharing = m_stores.sharing;
    // An answer to a question the store no longer holds (the account changed) does nothing.
    if (const std::optional<VoiceTextSharing::DisableConfirmation> question =
            sharing->disableConfirmation()) {
        co_await sharing->confirmDisable(*question, deleteCollected);
    }
}

// Opens no second box, and none during a cloud operation. runCloud() checks the busy flag again at
// the answer, since an operation may have begun while the box was open.
void DataPrivacyPage::confirmClear() {
    if (m_clearConfirmation || m_cloudBusy) {
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, tr2(u"Clear cloud data?", u"清除云端数据？"),
                                tr2(u"Clear cloud data?", u"清除云端数据？"), QMessageBox::NoButton, this);
    box->setObjectName(u"clear-cloud-data-confirmation"_s);
    box->setInformativeText(
        tr2(u"This clears this account’s synced history and personal data and turns cloud "
            u"sync off. Data on this device is kept.",
            u"这会清除当前账号的云端历史与个人数据，并关闭云同步，本机数据会保留。"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* cancel = box->addButton(tr2(u"Cancel", u"取消"), QMessageBox::RejectRole);
    QPushButton* clear =
        box->addButton(tr2(u"Clear cloud data", u"清除云端数据"), QMessageBox::DestructiveRole);
    cancel->setObjectName(u"clear-cloud-data-cancel"_s);
    clear->setObjectName(u"clear-cloud-data-confirm"_s);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // Only the clear button acts; Cancel and Escape just close the box. The second argument of
    // runCloud() has no effect when clearing.
    connect(box, &QMessageBox::buttonClicked, this, [this, clear](QAbstractButton* button) {
        if (button == clear) {
            runCloud(true, false);
        }
    });
    m_clearConfirmation = box;
    box->open();
}

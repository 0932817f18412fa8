#pragma once

#include <QCoro/QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class AppState;
class HistoryStore;
class Observability;
class QAbstractButton;
class QComboBox;
class QMessageBox;
class SetRow;
class Switch;
class VoiceTextSharing;

// What the Data & Privacy page needs of the account's cloud sync: the switch of the dictionary and settings,
// the outcome text of the last operation, and the three operations. The application gives the account
// binding; tests give a stand-in whose operations finish when they say.
class CloudSyncControls : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual bool dictionarySync() const = 0;
    virtual QString message() const = 0;
    virtual QCoro::Task<void> setCloudSync(bool enabled) = 0;
    virtual void setHistorySync(bool enabled) = 0;
    virtual QCoro::Task<void> clearCloudData() = 0;

    // The process's: the account binding's, unless another was set.
    static CloudSyncControls* shared();
    static void setShared(CloudSyncControls* controls);

Q_SIGNALS:
    // dictionarySync or message changed.
    void changed();
};

// The "Data & Privacy" page (the cloudSync and privacy sections): the cloud sync group, the "On this
// computer" group and the untitled privacy group. `cloudBusy` holds both cloud switches and "Clear cloud
// data" while an operation the page started runs. Main thread only.
class DataPrivacyPage : public QWidget {
    Q_OBJECT

public:
    struct Stores {
        AppState* state = nullptr;
        HistoryStore* history = nullptr;
        bool withHistory = true; // false: no history store, so no history sync note (tests)
        CloudSyncControls* cloud = nullptr;
        Observability* observability = nullptr;
        VoiceTextSharing* sharing = nullptr;
        // Whether someone is signed in (read every time the page redraws); the keychain's "session" by
        // default.
        std::function<bool()> signedIn;
    };
    // Members left null are the process's shared ones.
    explicit DataPrivacyPage(Stores stores, QWidget* parent = nullptr);

    bool cloudBusy() const { return m_cloudBusy; }
    Switch* dictionarySwitch() const { return m_dictionary; }
    Switch* historySyncSwitch() const { return m_historySync; }
    Switch* saveHistorySwitch() const { return m_saveHistory; }
    QComboBox* keepHistory() const { return m_keep; }
    QWidget* keepHistoryRow() const;
    Switch* diagnosticsSwitch() const { return m_diagnostics; }
    Switch* sharingSwitch() const { return m_sharing; }
    QAbstractButton* clearButton() const { return m_clear; }
    QString dictionaryNote() const;
    QString historySyncNote() const;
    // The opt-out question and the clear confirmation while shown.
    QMessageBox* sharingQuestion() const;
    QMessageBox* clearConfirmation() const;

    // Re-reads every store; also run on each of their changes.
    void refresh();

Q_SIGNALS:
    // A cloud operation started here ended (tests wait for it).
    void cloudOperationFinished();

private:
    void setCloudBusy(bool busy);
    QCoro::Task<void> runCloud(bool clear, bool enabled);
    QCoro::Task<void> answerSharing(bool deleteCollected);
    void askSharing();
    void confirmClear();

    Stores m_stores;
    bool m_cloudBusy = false;
    Switch* m_dictionary;
    SetRow* m_dictionaryRow;
    Switch* m_historySync;
    SetRow* m_historySyncRow;
    Switch* m_saveHistory;
    QComboBox* m_keep;
    SetRow* m_keepRow;
    Switch* m_diagnostics;
    Switch* m_sharing;
    QAbstractButton* m_clear;
    QPointer<QObject> m_sharingQuestion;
    QPointer<QObject> m_clearConfirmation;
};

#pragma once

#include "ui/account/DataPrivacyPage.h"

class AccountPersonalization;

// The Data & Privacy page's cloud controls over the account binding: its dictionary-sync flag, its outcome
// text and its three operations, unchanged.
class AccountCloudControls : public CloudSyncControls {
    Q_OBJECT

public:
    explicit AccountCloudControls(AccountPersonalization& account, QObject* parent = nullptr);

    bool dictionarySync() const override;
    QString message() const override;
    QCoro::Task<void> setCloudSync(bool enabled) override;
    void setHistorySync(bool enabled) override;
    QCoro::Task<void> clearCloudData() override;

private:
    AccountPersonalization& m_account;
};

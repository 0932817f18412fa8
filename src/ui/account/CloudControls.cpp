/*
 * Passes the cloud controls on to an account binding held by reference, so the binding must
 * outlive this object. Its two change signals are merged into the single changed signal, after
 * which listeners read the flag and text again. The tasks end only when the binding's own tasks
 * do.
 */
#include "ui/account/CloudControls.h"

#include "sync/AccountPersonalization.h"

#include <QCoroTask>

AccountCloudControls::AccountCloudControls(AccountPersonalization& account, QObject* parent)
    : CloudSyncControls(parent)
    , m_account(account) {
    connect(&m_account, &AccountPersonalization::dictionarySyncChanged, this, &CloudSyncControls::changed);
    connect(&m_account, &AccountPersonalization::messageChanged, this, &CloudSyncControls::changed);
}

bool AccountCloudControls::dictionarySync() const {
    return m_account.dictionarySync();
}

QString AccountCloudControls::message() const {
    return m_account.message();
}

QCoro::Task<void> AccountCloudControls::setCloudSync(bool enabled) {
    co_await m_account.setCloudSync(enabled);
}

void AccountCloudControls::setHistorySync(bool enabled) {
    m_account.setHistorySync(enabled);
}

QCoro::Task<void> AccountCloudControls::clearCloudData() {
    co_await m_account.clearCloudData();
}

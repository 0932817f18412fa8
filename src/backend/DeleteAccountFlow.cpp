/*
 * Runs account deletion as a small state machine of four flags that share one change signal.
 * Confirming closes the confirmation, raises the busy flag and starts a coroutine that awaits
 * Backend::deleteAccount(). Its outcome either runs the done callback or raises one of the two
 * alert flags, and busy falls last. Flags change on the main thread, through update().
 */
#include "backend/DeleteAccountFlow.h"

#include "backend/AccountDeletion.h"
#include "base/Error.h"
#include "base/LogRedaction.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "core/InterfaceLanguage.h"

#include <QCoroTask>
#include <QPointer>

using namespace Qt::Literals::StringLiterals;

DeleteAccountFlow::DeleteAccountFlow(std::function<void()> done, QObject* parent)
    : QObject(parent)
    , m_done(std::move(done)) {}

// The field is written before the signal, so a directly connected handler reads the new value.
// Setting a flag to the value it has emits nothing, which lets callers set it without checking
// first.
void DeleteAccountFlow::update(bool& field, bool value) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (field != value) {
        field = value;
        Q_EMIT stateChanged();
    }
}

void DeleteAccountFlow::setPresented(bool presented) {
    update(m_presented, presented);
}

void DeleteAccountFlow::confirmDeletion() {
    update(m_presented, false);
    // A second confirmation during a running request still closes the dialog but starts no second
    // deletion.
    if (m_busy) {
        return;
    }
    update(m_busy, true);
    // The returned task is dropped: a QCoro coroutine starts at once and runs on without its task
    // object. Nobody would receive an exception, so requestDeletion() handles failures itself.
    requestDeletion();
}

void DeleteAccountFlow::cancel() {
    update(m_presented, false);
}

void DeleteAccountFlow::dismissFailure() {
    update(m_failed, false);
}

void DeleteAccountFlow::acknowledgeSignInRequired() {
    update(m_signInRequired, false);
    if (m_done) {
        m_done();
    }
}

QCoro::Task<void> DeleteAccountFlow::requestDeletion() {
    // The flow can be destroyed while the request is awaited; this pointer then becomes null.
    QPointer<DeleteAccountFlow> self(this);
    update(m_busy, true);
    // Stays empty when deleteAccount() throws. An empty optional equals neither value tested
    // below, so an exception ends in the failure branch.
    std::optional<Backend::AccountDeletionResult> result;
    QString failure;
    try {
        result = co_await Backend::deleteAccount();
    } catch (const std::exception& error) {
        // The error as it describes itself, domain and code first.
        const auto* known = dynamic_cast<const Error*>(&error);
        // For domain "Backend" and code 500 the text begins "Backend 500: ".
        failure =
            known ? known->domain() + u' ' + QString::number(known->code()) + u": "_s + known->description()
                  : QString::fromLocal8Bit(error.what());
    }
    // No member may be touched from here on if the flow is gone.
    if (!self) {
        co_return;
    }
    if (result == Backend::AccountDeletionResult::Deleted) {
        if (m_done) {
            m_done();
        }
    } else if (result == Backend::AccountDeletionResult::SignInRequired) {
        update(m_signInRequired, true);
    } else {
        // Only the redacted log line: nothing goes to standard output.
        SupportDiagnostics::log(u"diagnostic"_s,
                                {{u"message"_s, redactForLog(u"delete account failed: "_s + failure)}});
        update(m_failed, true);
    }
    // The done callback or a handler of stateChanged may have destroyed the flow, so it is checked
    // again before the last write.
    if (self) {
        update(m_busy, false);
    }
}

QString DeleteAccountFlow::confirmationTitle() {
    return InterfaceLanguage::localized(u"Delete account?"_s, u"删除账号？"_s);
}
QString DeleteAccountFlow::confirmationMessage() {
    return InterfaceLanguage::localized(
        QStringLiteral(
            "Your account and its cloud data will be deleted. This can't be undone. Any voice text you "
            "shared will also be deleted."),
        u"账号和云端数据会被删除，无法恢复。会一并删除已分享的语音文字。"_s);
}
QString DeleteAccountFlow::deleteButton() {
    return InterfaceLanguage::localized(u"Delete"_s, u"删除"_s);
}
QString DeleteAccountFlow::cancelButton() {
    return InterfaceLanguage::localized(u"Cancel"_s, u"取消"_s);
}
QString DeleteAccountFlow::failureTitle() {
    return InterfaceLanguage::localized(u"Couldn't delete account"_s, u"没能删除账号"_s);
}
QString DeleteAccountFlow::signInTitle() {
    return InterfaceLanguage::localized(u"Sign in again"_s, u"请重新登录"_s);
}
QString DeleteAccountFlow::signInMessage() {
    return InterfaceLanguage::localized(
        u"Your session expired. Sign in again to check or delete your account."_s,
        u"登录已失效，请重新登录后确认或删除账号。"_s);
}
QString DeleteAccountFlow::okButton() {
    return InterfaceLanguage::localized(u"OK"_s, u"好"_s);
}

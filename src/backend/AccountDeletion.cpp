#include "backend/AccountDeletion.h"

#include "backend/Backend.h"
#include "backend/BackendHooks.h"
#include "backend/PersonalFailure.h"
#include "core/AuthKeychain.h"
#include "net/HttpSession.h"
#include "platform/Defaults.h"

#include <QCoroTask>
#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;

namespace Backend {

namespace {

QCoro::Task<QJsonObject> postDeletion(const QString& token) {
    const QJsonObject body{{u"ack"_s, false}};
    try {
        co_return co_await request(u"v1/account/delete"_s, "POST", body, token);
    } catch (const HttpTransferError&) {
        // No answer at all: the request may never have arrived, so it is sent once more at once.
    }
    co_return co_await request(u"v1/account/delete"_s, "POST", body, token);
}

} // namespace

QCoro::Task<AccountDeletionResult> deleteAccount() {
    const auto token = AuthKeychain::string(u"session"_s);
    if (!token) {
        co_return AccountDeletionResult::SignInRequired;
    }
    try {
        const QJsonObject answer = co_await postDeletion(*token);
        if (answer.value(u"deleted"_s) != QJsonValue(true)) {
            throw PersonalFailure(502, u"delete_unconfirmed"_s);
        }
    } catch (const PersonalFailure& failure) {
        // The request core has already signed out when the refused token was the current session.
        if (failure.status() == 401) {
            co_return AccountDeletionResult::SignInRequired;
        }
        throw;
    }
    signOutLocally();
    BackendHooks::speechAccessReset().run();
    Defaults::standard().remove(u"invite"_s);
    co_return AccountDeletionResult::Deleted;
}

} // namespace Backend

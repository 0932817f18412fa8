#pragma once

#include <QCoroFwd>

namespace Backend {

enum class AccountDeletionResult {
    Deleted,        // the backend confirmed; this device is signed out
    SignInRequired, // no session, or the session was refused
};

// Deletes the account of the stored session (POST "v1/account/delete"); a transfer failure gets one immediate
// second attempt. Throws Backend::PersonalFailure for a refusal or an unconfirmed deletion
// ("delete_unconfirmed"), or the transfer's error.
QCoro::Task<AccountDeletionResult> deleteAccount();

} // namespace Backend

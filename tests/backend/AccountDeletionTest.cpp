/*
 * Checks account deletion, both through the flow behind the "Delete" button and through the
 * backend call it relies on. A deletion counts when the server answers with a boolean true for
 * "deleted"; the device is then signed out and the flow's callback runs. Other answers keep the
 * session and show a failure, except a refused session, which is dropped and leads to a request to
 * sign in again. Transfer failures are retried once.
 */
#include "AccountTestSupport.h"

#include "backend/AccountDeletion.h"
#include "backend/Backend.h"
#include "backend/DeleteAccountFlow.h"
#include "backend/PersonalFailure.h"
#include "base/NotificationCenter.h"
#include "net/HttpSession.h"
#include "platform/Defaults.h"

#include <QCoroTask>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;
using Backend::AccountDeletionResult;

namespace {

class AccountDeletionTest : public AccountTest {
protected:
    // The short timeout lets a hanging reply fail quickly. The setting lives outside the fixture,
    // so the destructor resets it for the tests that follow.
    AccountDeletionTest() { Backend::setBuilderTimeoutForTesting(0.1); }
    ~AccountDeletionTest() override { Backend::setBuilderTimeoutForTesting(std::nullopt); }

    // Runs the flow from "Delete" to its end.
    void runFlow() {
        flow.setPresented(true);
        flow.confirmDeletion();
        // Confirming closes the dialog at once, while the request goes on until isBusy() turns
        // false.
        EXPECT_FALSE(flow.isPresented());
        ASSERT_TRUE(waitUntil([&] { return !flow.isBusy(); }));
    }

    int doneCount = 0;
    // The callback counts how often the flow reports that it is done, which lets tests tell a
    // finished flow from one still showing a failure or a sign-in notice.
    DeleteAccountFlow flow{[this] {
        ++doneCount;
    }};
};

TEST_F(AccountDeletionTest, ATimeoutThenAConfirmationSignsOut) {
    storeSession(u"tok"_s, u"ada@example.com"_s, u"acct"_s);
    Defaults::standard().set(u"invite"_s, u"inv"_s);
    NotificationRecorder notes;
    // The replies are used in order: the first attempt hangs until the timeout, the second is
    // confirmed.
    backend.on("POST", u"v1/account/delete"_s, QList<Reply>{Reply::hang(), object({{u"deleted"_s, true}})});
    flow.setPresented(true);
    flow.confirmDeletion();
    // The page's content is disabled while the request runs, and a second "Delete" does nothing.
    EXPECT_TRUE(flow.isBusy());
    flow.confirmDeletion();
    ASSERT_TRUE(waitUntil([&] { return !flow.isBusy(); }));
    const auto requests = backend.requests(u"v1/account/delete"_s);
    // Two requests are the timed-out attempt and its retry; the second confirmDeletion() added
    // none.
    ASSERT_EQ(requests.size(), 2);
    for (const auto& request : requests) {
        EXPECT_EQ(request.json(), (QJsonObject{{u"ack"_s, false}}));
        EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer tok"));
    }
    EXPECT_EQ(doneCount, 1);
    EXPECT_FALSE(flow.hasFailed());
    EXPECT_FALSE(session());
    EXPECT_FALSE(defaultsText(u"email"_s));
    EXPECT_FALSE(Defaults::standard().hasStoredValue(u"invite"_s));
    EXPECT_EQ(notes.count(Notifications::personalAccountChanged), 1);
    EXPECT_EQ(notes.count(Notifications::historyAccountChanged), 1);
}

// A successful HTTP answer is not enough: with "deleted" false the account may still exist, so the
// user stays signed in and the callback does not run.
TEST_F(AccountDeletionTest, AnUnconfirmedDeletionFailsAndKeepsTheSession) {
    storeSession(u"tok"_s);
    backend.on("POST", u"v1/account/delete"_s, object({{u"deleted"_s, false}}));
    runFlow();
    EXPECT_TRUE(flow.hasFailed());
    EXPECT_EQ(doneCount, 0);
    EXPECT_EQ(session(), u"tok"_s);
    const auto records = logged(u"diagnostic"_s);
    ASSERT_EQ(records.size(), 1);
    const QString message = records[0].value(u"message"_s).toString();
    EXPECT_TRUE(message.startsWith(u"delete account failed: "_s));
    EXPECT_TRUE(message.contains(u"delete_unconfirmed"_s));
    flow.dismissFailure();
    EXPECT_FALSE(flow.hasFailed());
}

TEST_F(AccountDeletionTest, OtherAnswersAndBrokenTransfersFail) {
    // A missing field, the text "true" instead of the boolean, an empty answer and a server error
    // all count as unconfirmed.
    const QList<Reply> failures{object({}), object({{u"deleted"_s, u"true"_s}}), Reply::status(204),
                                object({{u"error"_s, u"busy"_s}}, 503)};
    for (const Reply& failure : failures) {
        storeSession(u"tok"_s);
        backend.on("POST", u"v1/account/delete"_s, failure);
        EXPECT_THROW(waitForTask(Backend::deleteAccount()), Backend::PersonalFailure);
        EXPECT_EQ(session(), u"tok"_s);
    }
    // Two transfer failures: the second one is final.
    backend.clearRequests();
    backend.on("POST", u"v1/account/delete"_s, Reply::hang());
    // The backend is called directly here because the flow would reduce the exception to a failed
    // state.
    EXPECT_THROW(waitForTask(Backend::deleteAccount()), HttpTransferError);
    EXPECT_EQ(backend.requestCount(), 2);
    EXPECT_EQ(session(), u"tok"_s);
}

TEST_F(AccountDeletionTest, ARefusedSessionAsksToSignInAgain) {
    storeSession(u"tok"_s);
    backend.on("POST", u"v1/account/delete"_s, Reply::status(401));
    runFlow();
    EXPECT_TRUE(flow.needsSignIn());
    EXPECT_FALSE(session());
    // The callback is held back until the user acknowledges the notice, so the count goes from 0
    // to 1 only after acknowledgeSignInRequired().
    EXPECT_EQ(doneCount, 0);
    flow.acknowledgeSignInRequired();
    EXPECT_FALSE(flow.needsSignIn());
    EXPECT_EQ(doneCount, 1);
}

TEST_F(AccountDeletionTest, SignedOutAsksToSignInWithoutARequest) {
    runFlow();
    EXPECT_TRUE(flow.needsSignIn());
    EXPECT_EQ(backend.requestCount(), 0);
}

// The texts are looked up at the time of the call, so a changed language setting takes effect
// without a new flow.
TEST_F(AccountDeletionTest, TextsFollowTheInterfaceLanguage) {
    Defaults::standard().set(u"language"_s, u"zh-Hans"_s);
    EXPECT_EQ(DeleteAccountFlow::confirmationTitle(), u"删除账号？"_s);
    EXPECT_EQ(DeleteAccountFlow::okButton(), u"好"_s);
    Defaults::standard().set(u"language"_s, u"en"_s);
    EXPECT_EQ(DeleteAccountFlow::signInTitle(), u"Sign in again"_s);
    EXPECT_EQ(DeleteAccountFlow::failureTitle(), u"Couldn't delete account"_s);
}

} // namespace

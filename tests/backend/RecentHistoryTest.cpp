/*
 * Checks the request that fetches recent history: whose token it carries, when the sync epoch
 * header is added, and how refusals reach the caller. Each test prepares the stored session and
 * keychain, scripts a reply and then inspects the request or the error.
 */
#include "AccountTestSupport.h"

#include "backend/Backend.h"
#include "backend/RecentHistory.h"
#include "personal/PersonalKeychain.h"
#include "platform/Defaults.h"

#include <QCoroTask>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;

namespace {

class RecentHistoryTest : public AccountTest {
protected:
    QJsonObject fetch(const QString& token) {
        return waitForTask(Backend::fetchRecentHistory(u"key-1"_s, 30, token));
    }
};

TEST_F(RecentHistoryTest, SendsTheCallersTokenAndTheSyncEpoch) {
    // The stored token differs from the one passed in, so the Authorization check shows which of
    // the two was sent.
    storeSession(u"stored"_s, u"ada@example.com"_s, u"acct-1"_s);
    PersonalKeychain::set(u"sync-epoch.acct-1"_s, u"17"_s);
    backend.on("POST", u"v1/history/recent"_s, object({{u"records"_s, QJsonArray{1, 2}}}));
    const QJsonObject answer = fetch(u"owner-token"_s);
    EXPECT_EQ(answer.value(u"records"_s).toArray().size(), 2);
    const auto request = backend.lastRequest();
    EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer owner-token"));
    EXPECT_EQ(request.header("X-Velmora-Sync-Epoch"), QByteArray("17"));
    EXPECT_EQ(request.json(), (QJsonObject{{u"keyId"_s, u"key-1"_s}, {u"limit"_s, 30}}));
}

TEST_F(RecentHistoryTest, WithoutAccountOrEpochTheHeaderIsLeftOut) {
    storeSession(u"stored"_s);
    // An epoch is stored, but for acct-1: the first fetch has no account to look it up with, and
    // the second has acct-2, which has none.
    PersonalKeychain::set(u"sync-epoch.acct-1"_s, u"17"_s);
    backend.on("POST", u"v1/history/recent"_s, object({}));
    fetch(u"stored"_s);
    EXPECT_FALSE(backend.lastRequest().hasHeader("X-Velmora-Sync-Epoch"));
    Defaults::standard().set(u"personalAccountID"_s, u"acct-2"_s);
    fetch(u"stored"_s);
    EXPECT_FALSE(backend.lastRequest().hasHeader("X-Velmora-Sync-Epoch"));
}

TEST_F(RecentHistoryTest, RefusalsAreThrownAndA401ForTheSessionSignsOut) {
    storeSession(u"stored"_s);
    backend.on("POST", u"v1/history/recent"_s, object({{u"error"_s, u"gone"_s}}, 410));
    // Caught by hand because both the domain and the code are checked; the code is the HTTP
    // status.
    try {
        fetch(u"stored"_s);
        FAIL() << "fetched";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), u"Backend"_s);
        EXPECT_EQ(error.code(), 410);
    }
    backend.on("POST", u"v1/history/recent"_s, Reply::status(401));
    // A 401 for a token other than the session's says nothing about the session, so it must
    // survive.
    EXPECT_THROW(fetch(u"another-owner"_s), Error);
    EXPECT_TRUE(session());
    EXPECT_THROW(fetch(u"stored"_s), Error);
    // The error may reach the caller before the sign-out is complete, so the test waits for the
    // session to go.
    EXPECT_TRUE(waitUntil([&] { return !session(); }));
}

} // namespace

#include "diagnostics/VoiceTextSharing.h"
#include "base/Crypto.h"
#include "base/NotificationCenter.h"
#include "core/AuthKeychain.h"
#include "platform/Defaults.h"
#include "support/InMemoryKeychain.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"
#include "support/WaitForTask.h"

#include <gtest/gtest.h>

#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;

namespace {

// Replacing the first six characters keeps the length at 64 and mixes digits with lowercase
// letters, so toUpper() yields a different string and left(63) one that is a single digit short.
const QString hexKey = QString(64, u'a').replace(0, 6, u"0123ff"_s);
const QJsonObject acknowledged{{u"ok"_s, true}};

class SharingTest : public ::testing::Test {
protected:
    SharingTest() {
        backend.serveAsBackend();
        // These are the default answers; a test that needs a held or failing reply registers the
        // same route again before it creates its VoiceTextSharing.
        backend.on("POST", "v1/corpus/consent", Reply::json(QJsonObject{}));
        backend.on("POST", "v1/corpus/delete", Reply::json(acknowledged));
    }

    // Only the keychain changes here. No notification is posted, so an already running
    // VoiceTextSharing has to be told separately with sessionChanged.
    void signIn(const QString& token = u"v2."_s + hexKey + u".sig"_s) {
        AuthKeychain::replace(u"session"_s, token);
    }
    Defaults& defaults() { return Defaults::standard(); }
    // One line per request, path then body, so a single comparison covers the order, the route and
    // the content of what went out.
    QStringList sent() const {
        QStringList lines;
        for (const auto& request : backend.requests()) {
            lines.append(request.path + u' ' + QString::fromUtf8(request.body));
        }
        return lines;
    }
    // Lets queued work run for a moment, so a request that should not go out would have.
    static void settle() { QTest::qWait(30); }

    TempHome home;
    InMemoryKeychain keychain;
    StandInBackend backend;
};

} // namespace

TEST_F(SharingTest, TheAccountKeyComesFromAV2TokenElseFromTheIdentity) {
    const QString fromId = Crypto::sha256Hex("acct-1");
    const QString fromEmail = Crypto::sha256Hex("user@example.com");
    // A token of the form v2.key.rest decides alone: a key that is uppercase, 63 or 65 digits long
    // gives no account, even with an identity stored. Two or four parts, or another prefix, fall
    // back to the hash of the account id, then of the email, both trimmed and lowercased: "
    // ACCT-1\n" hashes like "acct-1". An empty token means no account whatever the identity says.
    const struct {
        QString token;
        QString personalAccountID; // empty: not stored
        QString email;
        QString key; // empty: no account
    } cases[] = {
        {u"v2."_s + hexKey + u".x"_s, u"acct-1"_s, {}, hexKey},
        {u"v2."_s + hexKey.toUpper() + u".x"_s, u"acct-1"_s, {}, {}},
        {u"v2."_s + hexKey.left(63) + u".x"_s, u"acct-1"_s, {}, {}},
        {u"v2."_s + hexKey + u"b.x"_s, {}, u"user@example.com"_s, {}},
        {u"v2."_s + hexKey, u"acct-1"_s, {}, fromId},
        {u"v2."_s + hexKey + u".x.y"_s, u"acct-1"_s, {}, fromId},
        {u"v3."_s + hexKey + u".x"_s, {}, u"user@example.com"_s, fromEmail},
        {u"opaque"_s, u"  ACCT-1\n"_s, u"user@example.com"_s, fromId},
        {u"opaque"_s, {}, u" User@Example.COM "_s, fromEmail},
        {u"opaque"_s, {}, {}, {}},
        {u""_s, u"acct-1"_s, {}, {}},
    };
    for (const auto& c : cases) {
        AuthKeychain::replace(u"session"_s, c.token);
        // The defaults outlive each round, so the identity of the previous case would otherwise
        // leak into the fallback of this one.
        defaults().remove(u"personalAccountID"_s);
        defaults().remove(u"email"_s);
        if (!c.personalAccountID.isEmpty()) {
            defaults().set(u"personalAccountID"_s, c.personalAccountID);
        }
        if (!c.email.isEmpty()) {
            defaults().set(u"email"_s, c.email);
        }
        const auto session = VoiceTextSharing::accountKey(defaults());
        EXPECT_EQ(session ? session->account : QString(), c.key) << c.token.toStdString();
        if (session) {
            EXPECT_EQ(session->token, c.token);
        }
    }
    AuthKeychain::replace(u"session"_s, std::nullopt);
    EXPECT_FALSE(VoiceTextSharing::accountKey(defaults()));
}

TEST_F(SharingTest, CleanUpRequestsCarryTheAccountsConsent) {
    const QJsonObject body{{u"shareVoiceText"_s, true}, {u"text"_s, u"x"_s}};
    // The body asks for true, but the stored consent overrides it: without an account, and below
    // with an account that never answered, the flag becomes false.
    EXPECT_EQ(VoiceTextSharing::sharesVoiceText(body, defaults()).value(u"shareVoiceText"_s), false);
    signIn();
    EXPECT_EQ(VoiceTextSharing::sharesVoiceText(body, defaults()).value(u"shareVoiceText"_s), false);
    defaults().set(VoiceTextSharing::enabledKey(hexKey), true);
    const QJsonObject flagged = VoiceTextSharing::sharesVoiceText(body, defaults());
    EXPECT_EQ(flagged.value(u"shareVoiceText"_s), true);
    EXPECT_EQ(flagged.value(u"text"_s), u"x"_s);
}

TEST_F(SharingTest, TheLegacyConsentMovesToTheAccountOnce) {
    // Only a legacy true is carried over, and only where the account has no answer of its own. A
    // legacy false leaves the account unanswered rather than storing a refusal.
    const struct {
        const char* name;
        bool signedIn;
        std::optional<bool> legacy;
        std::optional<bool> before;
        std::optional<bool> after;
    } cases[] = {
        {"legacy true, nothing stored", true, true, std::nullopt, true},
        {"legacy true, account said no", true, true, false, false},
        {"legacy false", true, false, std::nullopt, std::nullopt},
        {"no account", false, true, std::nullopt, std::nullopt},
        {"no legacy", true, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        AuthKeychain::replace(u"session"_s,
                              c.signedIn ? std::optional(u"v2."_s + hexKey + u".x"_s) : std::nullopt);
        defaults().remove(VoiceTextSharing::enabledKey(hexKey));
        if (c.legacy) {
            defaults().set(VoiceTextSharing::legacyKey, *c.legacy);
        }
        if (c.before) {
            defaults().set(VoiceTextSharing::enabledKey(hexKey), *c.before);
        }
        VoiceTextSharing::migrateLegacyConsent(defaults());
        EXPECT_EQ(defaults().boolValue(VoiceTextSharing::enabledKey(hexKey)), c.after) << c.name;
        // The old value goes even when nobody is signed in, so it cannot be handed to whichever
        // account signs in later.
        EXPECT_FALSE(defaults().hasStoredValue(VoiceTextSharing::legacyKey)) << c.name;
    }
}

TEST_F(SharingTest, WithoutAnAccountNothingChangesOrIsSent) {
    VoiceTextSharing sharing(defaults());
    EXPECT_FALSE(sharing.setEnabled(true));
    EXPECT_FALSE(sharing.enabled());
    settle();
    EXPECT_EQ(backend.requestCount(), 0);
    EXPECT_TRUE(defaults().storedValues().isEmpty());
}

TEST_F(SharingTest, ConsentRequestsGoOutOneAtATimeInOrder) {
    signIn();
    // The first reply stays open until released, which keeps the first request unfinished while
    // the second is queued.
    backend.on("POST", "v1/corpus/consent",
               QList<Reply>{Reply::json(QJsonObject{}).heldUntil(u"first"_s), Reply::json(QJsonObject{})});
    VoiceTextSharing sharing(defaults());
    EXPECT_FALSE(sharing.setEnabled(true));
    // The stored choice changes at once, without waiting for the backend's reply.
    EXPECT_TRUE(sharing.enabled());
    const auto question = sharing.setEnabled(false);
    ASSERT_TRUE(question);
    EXPECT_FALSE(sharing.enabled());
    ASSERT_TRUE(backend.waitForRequests(1));
    settle();
    EXPECT_EQ(backend.requestCount(), 1); // the second waits for the first
    backend.release(u"first"_s);
    ASSERT_TRUE(backend.waitForRequests(2));
    EXPECT_EQ(sent(), (QStringList{u"v1/corpus/consent {\"enabled\":true}"_s,
                                   u"v1/corpus/consent {\"enabled\":false}"_s}));
    EXPECT_EQ(backend.lastRequest().header("Authorization"), "Bearer v2." + hexKey.toUtf8() + ".sig");

    // The stored value again: no request, no question.
    EXPECT_FALSE(sharing.setEnabled(false));
    settle();
    EXPECT_EQ(backend.requestCount(), 2);
}

TEST_F(SharingTest, KeepingTheTextSendsOnlyTheOptOut) {
    signIn();
    // Consent is written directly to defaults, so no opt-in request precedes the opt-out that the
    // test counts.
    defaults().set(VoiceTextSharing::enabledKey(hexKey), true);
    VoiceTextSharing sharing(defaults());
    EXPECT_TRUE(sharing.enabled());
    const auto question = sharing.setEnabled(false);
    ASSERT_TRUE(question);
    waitForTask(sharing.confirmDisable(*question, false));
    EXPECT_EQ(sent(), QStringList{u"v1/corpus/consent {\"enabled\":false}"_s});
    waitForTask(sharing.confirmDisable(*question, true)); // answered already: nothing
    settle();
    EXPECT_EQ(backend.requestCount(), 1);
}

TEST_F(SharingTest, DeletingTheTextLocksConsentUntilTheBackendConfirms) {
    signIn();
    defaults().set(VoiceTextSharing::enabledKey(hexKey), true);
    backend.on("POST", "v1/corpus/consent", Reply::json(QJsonObject{}).heldUntil(u"opt-out"_s));
    // The replies are used in order, one for each deletion attempt: a refusal, an unreadable body,
    // then the confirmation that ends the retries.
    backend.on("POST", "v1/corpus/delete",
               QList<Reply>{Reply::json(QJsonObject{{u"ok"_s, false}}), Reply::raw("not json"),
                            Reply::json(acknowledged)});
    VoiceTextSharing sharing(defaults());
    const auto question = sharing.setEnabled(false);
    ASSERT_TRUE(question);
    auto answering = sharing.confirmDisable(*question, true);
    // Written before any request went out.
    EXPECT_EQ(defaults().boolValue(VoiceTextSharing::pendingKey(hexKey)), true);
    // The result is empty for a successful opt-in as well; that this one was refused shows in the
    // request list below, which has no enabled:true.
    EXPECT_FALSE(sharing.setEnabled(true));
    backend.release(u"opt-out"_s);
    waitForTask(std::move(answering));
    EXPECT_EQ(sent(), (QStringList{u"v1/corpus/consent {\"enabled\":false}"_s, u"v1/corpus/delete {}"_s}));
    EXPECT_EQ(defaults().boolValue(VoiceTextSharing::pendingKey(hexKey)), true); // {"ok": false}

    // Each account change tries again; a body that is not JSON fails too.
    NotificationCenter::instance().post(Notifications::sessionChanged);
    ASSERT_TRUE(backend.waitForRequests(3));
    settle();
    EXPECT_EQ(defaults().boolValue(VoiceTextSharing::pendingKey(hexKey)), true);
    NotificationCenter::instance().post(Notifications::personalAccountChanged);
    ASSERT_TRUE(backend.waitForRequests(4));
    // The request is recorded before its reply has been handled, so the removal of the pending
    // entry has to be polled for.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !defaults().hasStoredValue(VoiceTextSharing::pendingKey(hexKey)); }));
    EXPECT_FALSE(sharing.enabled());
    EXPECT_FALSE(sharing.setEnabled(true)); // unlocked again: turning on asks nothing
    EXPECT_TRUE(sharing.enabled());
}

TEST_F(SharingTest, AnAccountChangeDropsTheOpenQuestion) {
    signIn();
    defaults().set(VoiceTextSharing::enabledKey(hexKey), true);
    VoiceTextSharing sharing(defaults());
    const auto question = sharing.setEnabled(false);
    ASSERT_TRUE(question);
    // A second valid key makes this a different account, so the open question belongs to an
    // account that is no longer signed in.
    signIn(u"v2."_s + QString(64, u'b') + u".x"_s);
    NotificationCenter::instance().post(Notifications::sessionChanged);
    settle();
    waitForTask(sharing.confirmDisable(*question, true));
    // The late yes is ignored: no deletion is noted for the first account, and only the opt-out
    // sent by setEnabled remains in the request list.
    EXPECT_FALSE(defaults().hasStoredValue(VoiceTextSharing::pendingKey(hexKey)));
    settle();
    EXPECT_EQ(sent(), QStringList{u"v1/corpus/consent {\"enabled\":false}"_s});
}

#include "backend/Usage.h"
#include "AccountTestSupport.h"
#include "platform/Defaults.h"

#include <gtest/gtest.h>

#include <QCoroTask>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;
using Backend::UsageOwner;

namespace {

TEST(UsageTest, CountsWordsByScriptAndPieces) {
    const struct {
        const char16_t* text;
        qint64 words;
    } cases[] = {
        {u"Hello, world!", 2},
        {u"你好世界", 4},
        {u"你好 world", 3},
        {u"... --- !!!", 0},
        {u"3.5 km", 2},
        {u"", 0},
        {u"  \n\t ", 0},
        {u"こんにちは", 5},  // kana, one word each
        {u"안녕 하세요", 5}, // hangul syllables
        {u"日本go語", 4},    // ideographs split the Latin run around them
        {u"a\u3000b", 2},    // ideographic space is white space
        {u"\U00020000x", 2}, // extension B is a word; "x" another
        {u"Ⅻ", 1},           // a numeral with a numeric type only
        {u"— · —", 0},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(Backend::countWords(text), c.words) << text.toStdString();
    }
}

class UsageFlushTest : public AccountTest {
protected:
    static UsageOwner account(const QString& id) { return {UsageOwner::Kind::Account, id}; }
    static std::optional<QMap<QString, qint64>> pending(const UsageOwner& owner) {
        const auto usage = Backend::usageSnapshot(owner);
        return usage ? std::optional(usage->pending) : std::nullopt;
    }
    void flush() { waitForTask(Backend::flushUsage(true)); }
};

TEST_F(UsageFlushTest, CountsBelongToTheAccountOrTheInvite) {
    // Nobody: nothing is recorded.
    Backend::recordDictationUsage(900, false);
    Backend::recordWordUsage(u"hello there"_s);
    flush();
    EXPECT_EQ(backend.requestCount(), 0);

    // An invite holder.
    Defaults::standard().set(u"invite"_s, u"inv-1"_s);
    Backend::recordDictationUsage(500, true);
    EXPECT_EQ(pending({UsageOwner::Kind::Invite, u"inv-1"_s}),
              (QMap<QString, qint64>{{u"audio_ms"_s, 500}, {u"commands"_s, 1}}));

    // A session: the personal account id, else the e-mail, trimmed and lower-cased.
    storeSession(u"tok"_s, u" Ada@Example.COM\n"_s);
    Backend::recordDictationUsage(900, false);
    Backend::recordWordUsage(u"..."_s); // no words, no count
    EXPECT_EQ(pending(account(u"ada@example.com"_s)),
              (QMap<QString, qint64>{{u"audio_ms"_s, 900}, {u"dictations"_s, 1}}));
    Defaults::standard().set(u"personalAccountID"_s, u"ACCT-1"_s);
    Backend::recordWordUsage(u"你好 world"_s);
    EXPECT_EQ(pending(account(u"acct-1"_s)), (QMap<QString, qint64>{{u"words"_s, 3}}));

    // A session without either records nothing, even with an invite stored.
    Defaults::standard().remove(u"personalAccountID"_s);
    Defaults::standard().remove(u"email"_s);
    Backend::recordDictationUsage(100, false);
    EXPECT_EQ(pending({UsageOwner::Kind::Invite, u"inv-1"_s}),
              (QMap<QString, qint64>{{u"audio_ms"_s, 500}, {u"commands"_s, 1}}));
}

TEST_F(UsageFlushTest, SendsAFlatBatchWithTheOwnersBearer) {
    storeSession(u"tok"_s, u"ada@example.com"_s, u"acct"_s);
    backend.on("POST", u"v1/usage"_s, object({}));
    Backend::recordDictationUsage(900, false);
    Backend::recordWordUsage(u"forty two words, or so"_s);
    flush();
    ASSERT_EQ(backend.requestCount(), 1);
    const auto request = backend.lastRequest();
    EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer tok"));
    const QJsonObject body = request.json();
    EXPECT_EQ(body.value(u"audio_ms"_s).toInteger(), 900);
    EXPECT_EQ(body.value(u"dictations"_s).toInteger(), 1);
    EXPECT_EQ(body.value(u"words"_s).toInteger(), 5);
    EXPECT_EQ(body.value(u"batch_id"_s).toString().size(), 36);
    EXPECT_EQ(body.value(u"batch_id"_s).toString(), body.value(u"batch_id"_s).toString().toUpper());
    EXPECT_EQ(body.size(), 4);
    EXPECT_FALSE(Backend::usageSnapshot(account(u"acct"_s)));
    flush(); // nothing left
    EXPECT_EQ(backend.requestCount(), 1);
}

TEST_F(UsageFlushTest, AFailedBatchGoesAgainWithItsIdBeforeNewCounts) {
    storeSession(u"tok"_s, u"ada@example.com"_s, u"acct"_s);
    // Transfer failures, server errors, timeouts and rate limits keep the batch. The dropped connection comes
    // first, on a fresh connection (a reused one would be retried by the transfer itself); the 401 comes last
    // since it signs the device out.
    const QList<Reply> failures{
        Reply::drop(),      Reply::status(500), object({{u"error"_s, u"slow"_s}}, 429),
        Reply::status(408), Reply::garbage(),   Reply::status(401)};
    backend.on("POST", u"v1/usage"_s, failures);
    Backend::recordDictationUsage(900, false);
    for (int i = 0; i < failures.size(); ++i) {
        flush();
        if (i == 0) {
            Backend::recordDictationUsage(300, true); // arrives while the batch waits
        }
    }
    const auto sent = backend.requests(u"v1/usage"_s);
    ASSERT_EQ(sent.size(), failures.size());
    for (const auto& request : sent) {
        EXPECT_EQ(request.json().value(u"batch_id"_s), sent[0].json().value(u"batch_id"_s));
        EXPECT_EQ(request.json().value(u"audio_ms"_s).toInteger(), 900);
        EXPECT_FALSE(request.json().contains(u"commands"_s));
    }
    EXPECT_EQ(logged(u"diagnostic"_s).size(), failures.size());
    EXPECT_TRUE(
        logged(u"diagnostic"_s).value(0).value(u"message"_s).toString().startsWith(u"usage flush error: "_s));
    // A 401 for the stored session signs out; sign in again and the batch goes out, then the new counts.
    storeSession(u"tok"_s, u"ada@example.com"_s, u"acct"_s);
    backend.on("POST", u"v1/usage"_s, object({}));
    flush();
    flush();
    const auto after = backend.requests(u"v1/usage"_s);
    ASSERT_EQ(after.size(), failures.size() + 2);
    EXPECT_EQ(after[failures.size()].json().value(u"batch_id"_s), sent[0].json().value(u"batch_id"_s));
    const QJsonObject fresh = after.last().json();
    EXPECT_NE(fresh.value(u"batch_id"_s), sent[0].json().value(u"batch_id"_s));
    EXPECT_EQ(fresh.value(u"audio_ms"_s).toInteger(), 300);
    EXPECT_EQ(fresh.value(u"commands"_s).toInteger(), 1);
    EXPECT_FALSE(Backend::usageSnapshot(account(u"acct"_s)));
}

TEST_F(UsageFlushTest, ABatchRefusedForWhatItIsIsDropped) {
    storeSession(u"tok"_s, u"ada@example.com"_s, u"acct"_s);
    backend.on("POST", u"v1/usage"_s, object({{u"error"_s, u"bad_batch"_s}}, 400));
    Backend::recordDictationUsage(900, false);
    flush();
    EXPECT_FALSE(Backend::usageSnapshot(account(u"acct"_s)));
    const auto records = logged(u"diagnostic"_s);
    ASSERT_EQ(records.size(), 1);
    EXPECT_TRUE(records[0].value(u"message"_s).toString().contains(u"400"_s));
    flush();
    EXPECT_EQ(backend.requestCount(), 1);
}

TEST_F(UsageFlushTest, TwoFlushesTogetherSendOneRequest) {
    storeSession(u"tok"_s, u"ada@example.com"_s, u"acct"_s);
    backend.on("POST", u"v1/usage"_s, object({}).heldUntil(u"answer"_s));
    Backend::recordDictationUsage(900, false);
    auto first = Backend::flushUsage(false);
    auto second = Backend::flushUsage(false);
    waitForTask(std::move(second)); // returns at once
    EXPECT_TRUE(backend.waitForRequests(1));
    backend.release(u"answer"_s);
    waitForTask(std::move(first));
    EXPECT_EQ(backend.requestCount(), 1);
}

} // namespace

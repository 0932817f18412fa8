#include "diagnostics/MacFeedbackForm.h"
#include "diagnostics/Observability.h"
#include "diagnostics/SupportFeedbackForm.h"
#include "platform/Defaults.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"
#include "support/WaitForTask.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <sys/stat.h>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;
using SupportFeedbackForm::Draft;

namespace {

// Drafts are made with the lower-case form of this id, while a reply may spell it in upper case
// and still match.
const QString upperId = u"6F1C2A9E-3B4D-4E5F-8A7B-1C2D3E4F5A6B"_s;

class FeedbackTest : public ::testing::Test {
protected:
    FeedbackTest() {
        backend.serveAsBackend();
        // Replaces the bundle info for the whole process, not just for this fixture, so the
        // destructor has to clear it or later tests would see version 1.4.0 as well.
        setBundleInfoForTesting(
            QVariantMap{{u"CFBundleShortVersionString"_s, u"1.4.0"_s}, {u"CFBundleVersion"_s, u"77"_s}});
    }
    ~FeedbackTest() override { setBundleInfoForTesting(std::nullopt); }

    std::unique_ptr<MacFeedbackForm> form() {
        // The callback captures the fixture and returns a copy of `session` at the time of each
        // call, so a later assignment reaches forms that already exist. A form must not use it
        // once the fixture is gone.
        return std::make_unique<MacFeedbackForm>(Defaults::standard(), [this] { return session; });
    }
    // Answers every support request as accepted, echoing its id.
    void acceptAll() {
        // The id has to be echoed from the request, because an ok with a missing or different id
        // is not accepted.
        backend.on("POST", "v1/support", [](const StandInBackend::Request& request) {
            return Reply::json(QJsonObject{{u"ok"_s, true}, {u"id"_s, request.json().value(u"id"_s)}});
        });
    }
    // True means that the attempt ended, not that it succeeded: a 500 also ends it, so callers
    // look at failed() or receipt() next. The spy must exist before submit, or a signal emitted
    // inside it would be missed.
    static bool sent(MacFeedbackForm& form) {
        QSignalSpy finished(&form, &MacFeedbackForm::sendFinished);
        form.submit();
        // A fast answer may already have been applied inside submit.
        return !finished.isEmpty() || finished.wait(30'000);
    }

    // Declared ahead of the backend, so it is set up before it and destroyed after it.
    TempHome home;
    StandInBackend backend;
    std::optional<MacFeedbackForm::Session> session = MacFeedbackForm::Session{u"ann@example.com"_s, u"t1"_s};
};

// The diagnostics go in as raw text without a check, so that malformed values reach requestBody.
Draft draftWithDiagnostics(const QString& diagnostics) {
    Draft draft = Draft::make(u"0d6e4f2a-1b3c-4d5e-8f90-a1b2c3d4e5f6"_s, u"It broke"_s);
    draft.diagnostics = diagnostics;
    return draft;
}

} // namespace

TEST(FeedbackRecord, TheBodyCarriesDiagnosticsOnlyAsANonEmptyArrayOfObjects) {
    const struct {
        QString diagnostics;
        bool carried;
    } cases[] = {
        {u"[]"_s, false},
        {u"{\"event\":\"x\"}"_s, false},
        {u"[1,2]"_s, false},
        {u"not json"_s, false},
        {u"[{\"event\":\"recording_stop\",\"timestamp_ms\":5}]"_s, true},
    };
    for (const auto& c : cases) {
        // Broken diagnostics never cost the feedback itself: a body still comes back in every
        // case, only without that member.
        const QByteArray body = *SupportFeedbackForm::requestBody(draftWithDiagnostics(c.diagnostics), true);
        EXPECT_EQ(body.contains("\"diagnostics\""), c.carried) << c.diagnostics.toStdString();
        if (c.carried) {
            // "build" first, "diagnostics" second, the records as the export wrote them.
            EXPECT_TRUE(body.startsWith(R"({"build":")")) << body.constData();
            EXPECT_TRUE(
                body.contains(R"(","diagnostics":[{"event":"recording_stop","timestamp_ms":5}],"id":)"))
                << body.constData();
        }
        // With false as the second argument even the well-formed array is left out.
        EXPECT_FALSE(SupportFeedbackForm::requestBody(draftWithDiagnostics(c.diagnostics), false)
                         ->contains("diagnostics"));
    }
    // Stored form: diagnostics optional, every other key required.
    Draft plain = Draft::make(u"0d6e4f2a-1b3c-4d5e-8f90-a1b2c3d4e5f6"_s, u"hi"_s);
    // A draft without diagnostics must come back equal, so their absence has to survive being
    // stored and read again.
    EXPECT_EQ(Draft::decode(plain.encode()), plain);
    EXPECT_FALSE(Draft::decode(R"({"id":"a","message":"m","version":"1","build":"2"})"));
    // The key is per owner, and stable.
    EXPECT_EQ(SupportFeedbackForm::draftKey(u"ann@example.com"_s),
              SupportFeedbackForm::draftKey(u"ann@example.com"_s));
    EXPECT_NE(SupportFeedbackForm::draftKey(u"ann@example.com"_s),
              SupportFeedbackForm::draftKey(u"bob@example.com"_s));
    EXPECT_TRUE(SupportFeedbackForm::draftKey(u"x"_s).startsWith(u"support.draft.v1."_s));
}

TEST_F(FeedbackTest, RepliesAreAcceptedOnlyWithOkAndTheSameId) {
    const QString id = upperId.toLower();
    // A numeric 1 passes as ok but the text "true" does not, and a 500 fails even with a perfect
    // body. The id is compared without regard to case.
    const struct {
        const char* label;
        Reply reply;
        bool accepted;
    } cases[] = {
        {"upper-case id", Reply::json(QJsonObject{{u"ok"_s, true}, {u"id"_s, upperId}}), true},
        {"ok as 1", Reply::json(QJsonObject{{u"ok"_s, 1}, {u"id"_s, id}}), true},
        {"no id", Reply::json(QJsonObject{{u"ok"_s, true}}), false},
        {"another id", Reply::json(QJsonObject{{u"ok"_s, true}, {u"id"_s, u"other"_s}}), false},
        {"ok as text", Reply::json(QJsonObject{{u"ok"_s, u"true"_s}, {u"id"_s, id}}), false},
        {"an array", Reply::json(QJsonArray{}), false},
        {"an empty body", Reply::status(200), false},
        {"500 with ok", Reply::json(QJsonObject{{u"ok"_s, true}, {u"id"_s, id}}, 500), false},
        {"dropped", Reply::drop(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        backend.on("POST", "v1/support", c.reply);
        // Stored anew for each case, since an accepted reply removes it. The key is passed to
        // isAccepted, which does the removing, so a refused reply must leave the value in place.
        Defaults::standard().set(u"support.draft.v1.k"_s, QByteArray("x"));
        const SupportFeedbackForm::Outcome outcome =
            waitForTask(SupportFeedbackForm::post(Draft::make(id, u"m"_s), u"t1"_s));
        // The reply is judged only if one was answered; for a dropped connection the check stops
        // here and the draft is not touched.
        const bool accepted =
            outcome.answered &&
            SupportFeedbackForm::isAccepted(outcome.reply, id, u"support.draft.v1.k"_s, Defaults::standard());
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(Defaults::standard().hasStoredValue(u"support.draft.v1.k"_s), !c.accepted);
    }
    EXPECT_EQ(backend.lastRequest().header("Authorization"), "Bearer t1");
}

TEST_F(FeedbackTest, A400IsRetriedOnceWithoutDiagnosticsOnlyWhenItHadThem) {
    // Every request gets a 400 here, the second included. Exactly two requests thus show that the
    // retry happens once and does not loop, and a draft without diagnostics has nothing to leave
    // out, so it gets one.
    const struct {
        QString diagnostics; // empty: none collected
        int requests;
    } cases[] = {{u"[{\"event\":\"recording_stop\"}]"_s, 2}, {{}, 1}};
    for (const auto& c : cases) {
        backend.clearRequests();
        backend.on("POST", "v1/support", Reply::json(QJsonObject{{u"error"_s, u"bad"_s}}, 400));
        Draft draft = Draft::make(upperId.toLower(), u"m"_s);
        if (!c.diagnostics.isEmpty()) {
            draft.diagnostics = c.diagnostics;
        }
        const SupportFeedbackForm::Outcome outcome = waitForTask(SupportFeedbackForm::post(draft, u"t"_s));
        EXPECT_FALSE(outcome.answered);
        ASSERT_EQ(backend.requestCount(), c.requests);
        EXPECT_FALSE(backend.lastRequest().json().contains(u"diagnostics"_s));
        // The retry is the same feedback under the same id; only the diagnostics are gone.
        EXPECT_EQ(backend.lastRequest().json().value(u"id"_s).toString(), draft.id);
    }
}

TEST(FeedbackText, LongTextIsCutOnWholeCharacters) {
    const QString emoji = u"👍"_s;          // two UTF-16 units
    const QString composed = u"e\u0301"_s; // two units, one character
    // The limit is 2000 UTF-16 units, but a character is never split. After 1999 letters the emoji
    // would take units 2000 and 2001, so it goes whole and 1999 remain; after 1998 it just fits. A
    // combining accent counts with its letter in the same way. A lone surrogate in short text is
    // left alone.
    const struct {
        const char* label;
        QString text;
        qsizetype units;
    } cases[] = {
        {"2500 ASCII", QString(2500, u'a'), 2000},
        {"a pair across the limit", QString(1999, u'a') + emoji + u"b"_s, 1999},
        {"a pair ending at the limit", QString(1998, u'a') + emoji + u"b"_s, 2000},
        {"a composed character across", QString(1999, u'a') + composed, 1999},
        {"a megabyte ending in a lone surrogate", QString(1024 * 1024, u'x') + QChar(0xD83D), 2000},
        {"short, ending in a lone surrogate", u"ab"_s + QChar(0xD83D), 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MacFeedbackForm::capped(c.text).size(), c.units) << c.label;
    }
}

TEST_F(FeedbackTest, TheDraftIsKeptPerAccountAcrossRestartsAndTokens) {
    auto first = form();
    first->messageChanged(u"The panel froze"_s);
    const QString id = first->id();
    // No save is called before the form is destroyed, so what the next form restores must have
    // been stored by messageChanged.
    first.reset();

    // A restart, and then a new token of the same account: the same feedback comes back.
    for (const QString& token : {u"t1"_s, u"t2"_s}) {
        // Only the token changes. The key depends on the account, so the draft is still found.
        session->token = token;
        auto again = form();
        again->restoreDraft();
        EXPECT_EQ(again->message(), u"The panel froze"_s);
        EXPECT_EQ(again->id(), id);
    }

    // The draft is the user's text in the clear: its settings file is private, in a private folder.
    const QFileInfo file(Defaults::standard().filePath());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(file.absolutePath()).constData(), &info), 0);
    // The mask removes the file type bits, which st_mode holds as well, and leaves the
    // permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(file.absoluteFilePath()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Another account sees its own (empty) form; the first one's draft stays stored.
    auto current = form();
    current->restoreDraft();
    session = MacFeedbackForm::Session{u"bob@example.com"_s, u"t3"_s};
    // Assigning `session` does not notify the form; this call makes it look again and swap the
    // draft it shows.
    current->sessionChanged();
    EXPECT_TRUE(current->message().isEmpty());
    EXPECT_NE(current->id(), id);
    EXPECT_TRUE(Defaults::standard().hasStoredValue(SupportFeedbackForm::draftKey(u"ann@example.com"_s)));

    // Signed out: nothing to show, nothing saved.
    session.reset();
    current->sessionChanged();
    EXPECT_FALSE(current->owner());
    // Without an owner there is no key to store under. The check looks at the account that was
    // signed in last, where a stray save would most likely land.
    current->messageChanged(u"x"_s);
    EXPECT_FALSE(Defaults::standard().hasStoredValue(SupportFeedbackForm::draftKey(u"bob@example.com"_s)));

    // A stored value with a bad id or an over-long text is not restored.
    session = MacFeedbackForm::Session{u"cat@example.com"_s, u"t4"_s};
    // Each draft has one defect: the first id is no UUID, and the second has a usable id but 2001
    // units of text, one over the limit.
    for (const Draft& bad : {Draft::make(u"not-a-uuid"_s, u"x"_s), Draft::make(id, QString(2001, u'a'))}) {
        Defaults::standard().set(SupportFeedbackForm::draftKey(u"cat@example.com"_s), bad.encode());
        auto fresh = form();
        fresh->restoreDraft();
        EXPECT_TRUE(fresh->message().isEmpty());
    }
}

TEST_F(FeedbackTest, AFailedAttemptKeepsEverythingAndTheRetrySendsTheSameRecord) {
    backend.on("POST", "v1/support", Reply::json(QJsonObject{}, 500));
    auto feedback = form();
    // Text of nothing but spaces counts as empty.
    feedback->messageChanged(u"   "_s);
    EXPECT_FALSE(feedback->canSubmit());
    feedback->messageChanged(u"Clean-up lost my last sentence"_s);
    ASSERT_TRUE(feedback->canSubmit());
    ASSERT_TRUE(sent(*feedback));
    EXPECT_TRUE(feedback->failed());
    EXPECT_FALSE(feedback->sending());
    ASSERT_TRUE(feedback->envelope());
    ASSERT_TRUE(feedback->envelope()->diagnostics); // collected once, kept for the next attempt
    const QString id = feedback->id();

    acceptAll();
    ASSERT_TRUE(sent(*feedback));
    const QList<StandInBackend::Request> requests = backend.requests(u"v1/support");
    ASSERT_EQ(requests.size(), 2);
    // Equal byte for byte, so the id, the text and the diagnostics of the first attempt are all
    // reused. Collecting the diagnostics again could change the body.
    EXPECT_EQ(requests[0].body, requests[1].body);
    EXPECT_EQ(feedback->receipt(), id);
    EXPECT_FALSE(feedback->failed());
    EXPECT_FALSE(Defaults::standard().hasStoredValue(SupportFeedbackForm::draftKey(u"ann@example.com"_s)));

    // "New feedback": an empty form with a new identity.
    feedback->reset(true);
    EXPECT_TRUE(feedback->message().isEmpty());
    EXPECT_NE(feedback->id(), id);
}

TEST_F(FeedbackTest, AnEditAfterAFailureIsANewFeedback) {
    backend.on("POST", "v1/support", Reply::json(QJsonObject{}, 500));
    auto feedback = form();
    feedback->messageChanged(u"First words"_s);
    ASSERT_TRUE(sent(*feedback));
    const QString id = feedback->id();
    feedback->messageChanged(u"First words, edited"_s);
    // The edit clears the failure, takes a new id and drops the prepared envelope together.
    // Keeping any of them would tie the changed text to the record that was already attempted.
    EXPECT_FALSE(feedback->failed());
    EXPECT_NE(feedback->id(), id);
    EXPECT_FALSE(feedback->envelope());
}

TEST_F(FeedbackTest, AnAccountChangeDuringSendingDropsTheOutcome) {
    backend.on("POST", "v1/support", [](const StandInBackend::Request& request) {
        // The delay of 200 ms leaves time to switch accounts while the request is still
        // unanswered.
        return Reply::json(QJsonObject{{u"ok"_s, true}, {u"id"_s, request.json().value(u"id"_s)}}).after(200);
    });
    auto feedback = form();
    feedback->messageChanged(u"Sent as Ann"_s);
    QSignalSpy finished(feedback.get(), &MacFeedbackForm::sendFinished);
    feedback->submit();
    // Waits until the request has arrived, so it was certainly sent with the first account's token
    // before the session changes.
    ASSERT_TRUE(backend.waitForRequests(1));
    session = MacFeedbackForm::Session{u"bob@example.com"_s, u"t9"_s};
    feedback->sessionChanged();
    EXPECT_FALSE(feedback->sending());
    // The signal still comes for the abandoned send. Waiting for it makes sure the reply was
    // handled before the checks that it left no trace on the form.
    ASSERT_TRUE(finished.wait(30'000));
    EXPECT_FALSE(feedback->receipt());
    EXPECT_FALSE(feedback->failed());
    // Ann's draft was not removed, although the backend took it.
    EXPECT_TRUE(Defaults::standard().hasStoredValue(SupportFeedbackForm::draftKey(u"ann@example.com"_s)));
    EXPECT_EQ(backend.lastRequest().header("Authorization"), "Bearer t1");
}

TEST_F(FeedbackTest, TheSendOutlivesItsForm) {
    const QString key = SupportFeedbackForm::draftKey(u"ann@example.com"_s);
    // Builds a handler that holds its accepting reply until the named gate is released. The gate
    // is captured by copy, because the handler outlives this call.
    auto answered = [](const QString& gate) {
        return [gate](const StandInBackend::Request& request) {
            return Reply::json(QJsonObject{{u"ok"_s, true}, {u"id"_s, request.json().value(u"id"_s)}})
                .heldUntil(gate);
        };
    };

    // Closed while the request is under way: the accepted feedback's draft is removed.
    backend.on("POST", "v1/support", answered(u"accept"_s));
    auto feedback = form();
    feedback->messageChanged(u"Closed while sending"_s);
    feedback->submit();
    ASSERT_TRUE(backend.waitForRequests(1));
    feedback.reset();
    // The reply is still held, so closing the form alone must not remove the draft.
    EXPECT_TRUE(Defaults::standard().hasStoredValue(key));
    backend.release(u"accept"_s);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Defaults::standard().hasStoredValue(key); }, 30'000));

    // Closed before the diagnostics were collected: it is sent all the same, exactly once.
    backend.clearRequests();
    acceptAll();
    feedback = form();
    feedback->messageChanged(u"Closed at once"_s);
    // Read now, because the form is destroyed before the request can be compared.
    const QString quick = feedback->id();
    feedback->submit();
    feedback.reset();
    ASSERT_TRUE(backend.waitForRequests(1));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Defaults::standard().hasStoredValue(key); }, 30'000));
    // Gives a second, unwanted request time to show up before the count is checked.
    QTest::qWait(100);
    const QList<StandInBackend::Request> requests = backend.requests(u"v1/support");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].json().value(u"id"_s).toString(), quick);

    // A form opened on the draft while it is being sent shows the sending, then the failure.
    backend.clearRequests();
    backend.on("POST", "v1/support", Reply::json(QJsonObject{}, 500).heldUntil(u"fail"_s));
    feedback = form();
    feedback->messageChanged(u"Fails while closed"_s);
    const QString failing = feedback->id();
    feedback->submit();
    ASSERT_TRUE(backend.waitForRequests(1));
    feedback.reset();
    auto reopened = form();
    reopened->restoreDraft();
    EXPECT_EQ(reopened->id(), failing);
    // This form never called submit. It learns of the running send from the restored draft, and
    // must not allow a second one beside it.
    EXPECT_TRUE(reopened->sending());
    EXPECT_FALSE(reopened->canSubmit());
    // Set up before the gate opens, so the end of the send cannot slip past it.
    QSignalSpy finished(reopened.get(), &MacFeedbackForm::sendFinished);
    backend.release(u"fail"_s);
    ASSERT_TRUE(finished.wait(30'000));
    EXPECT_TRUE(reopened->failed());
    EXPECT_FALSE(reopened->sending());
    EXPECT_TRUE(reopened->canSubmit());
    EXPECT_EQ(reopened->message(), u"Fails while closed"_s);

    // Failed with no form open: the forms opened next show the failure, with the text kept, until the
    // next attempt.
    backend.on("POST", "v1/support", Reply::json(QJsonObject{}, 500).heldUntil(u"fail again"_s));
    reopened->submit();
    // Two, because the requests were not cleared since the first failing attempt.
    ASSERT_TRUE(backend.waitForRequests(2));
    reopened.reset();
    backend.release(u"fail again"_s);
    // (A form that looks is gone before events run, so the send finishes with none open.)
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // A new form for each look, so what it reports comes from state kept outside any form.
            auto look = form();
            look->restoreDraft();
            return !look->sending();
        },
        30'000));
    auto next = form();
    next->restoreDraft();
    EXPECT_TRUE(next->failed());
    EXPECT_EQ(next->id(), failing);
    EXPECT_EQ(next->message(), u"Fails while closed"_s);
    EXPECT_FALSE(next->sending());
    EXPECT_TRUE(next->canSubmit());
    acceptAll();
    ASSERT_TRUE(sent(*next));
    EXPECT_EQ(next->receipt(), failing);
    auto after = form();
    after->restoreDraft();
    // Success clears both the remembered failure and the stored draft, so a form opened afterwards
    // starts empty.
    EXPECT_FALSE(after->failed());
    EXPECT_TRUE(after->message().isEmpty());
}

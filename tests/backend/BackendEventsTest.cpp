/*
 * Checks the events the client posts about itself, the recovery header copied between requests,
 * and the profile upload. The first two call Backend directly and need no server, while the upload
 * runs on the account fixture with a stored session.
 */
#include "AccountTestSupport.h"

#include "backend/Backend.h"
#include "backend/BackendEvents.h"
#include "base/NotificationCenter.h"
#include "net/HttpSession.h"
#include "support/TestClock.h"

#include <QCoroTask>
#include <QDateTime>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;

namespace {

TEST(BackendEventsTest, EventsCarryOnlyWhatWasGiven) {
    TestClock clock;
    NotificationRecorder notes;
    Backend::emitEvent(u"signin_done"_s);
    Backend::emitEvent(u"cleanup_failed"_s, 1200, u"timeout"_s);
    const auto infos = notes.infos(Notifications::observability);
    ASSERT_EQ(infos.size(), 2);
    // A QVariantMap returns its keys sorted, so "at" comes first. An event without a duration or
    // code lacks those keys altogether instead of carrying empty ones.
    EXPECT_EQ(infos[0].keys(), (QStringList{u"at"_s, u"name"_s}));
    EXPECT_EQ(infos[0].value(u"name"_s).toString(), u"signin_done"_s);
    EXPECT_EQ(infos[0].value(u"at"_s).typeId(), QMetaType::QDateTime);
    EXPECT_EQ(infos[0].value(u"at"_s).toDateTime().toMSecsSinceEpoch(), clock.nowMs());
    EXPECT_EQ(infos[1].value(u"duration_ms"_s).toLongLong(), 1200);
    EXPECT_EQ(infos[1].value(u"code"_s).toString(), u"timeout"_s);
}

TEST(BackendEventsTest, RecoveryRequestsCarryOneOrTwo) {
    // Only an exact "2" is passed on. A missing header, an unknown number, an empty value and " 2"
    // with its leading space all become "1".
    const struct {
        std::optional<QByteArray> cleanup;
        QByteArray recovery;
    } cases[] = {{std::nullopt, "1"}, {"1", "1"}, {"2", "2"}, {"3", "1"}, {"", "1"}, {" 2", "1"}};
    for (const auto& c : cases) {
        HttpRequest cleanup;
        if (c.cleanup) {
            cleanup.headers.set("X-Velmora-Recovery", *c.cleanup);
        }
        HttpRequest recovery;
        Backend::copyRecoveryHeader(cleanup, recovery);
        EXPECT_EQ(recovery.headers.value("X-Velmora-Recovery"), c.recovery);
    }
}

class ProfileUploadTest : public AccountTest {};

TEST_F(ProfileUploadTest, UploadsAndNeverSignsOut) {
    storeSession(u"tok"_s);
    backend.on("POST", u"v1/profile"_s, object({{u"stored"_s, true}}));
    const QJsonObject answer =
        waitForTask(Backend::postProfile(QJsonObject{{u"terms"_s, QJsonArray{u"Qt"_s}}}));
    EXPECT_EQ(answer.value(u"stored"_s), QJsonValue(true));
    EXPECT_EQ(backend.lastRequest().header("Authorization"), QByteArray("Bearer tok"));
    // The body holds just the terms that were passed in; no profile key is added on the way.
    EXPECT_FALSE(backend.lastRequest().json().contains(u"profile"_s));

    backend.on("POST", u"v1/profile"_s, Reply::status(401));
    EXPECT_THROW(waitForTask(Backend::postProfile({})), Error);
    // Lets a sign-out queued by the 401 run before the check, so that the session is not found
    // intact merely because the loop was idle.
    QCoreApplication::processEvents();
    EXPECT_EQ(session(), u"tok"_s);
}

} // namespace

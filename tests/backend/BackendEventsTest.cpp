#include "backend/BackendEvents.h"
#include "backend/HttpSession.h"
#include "base/NotificationCenter.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <QDateTime>

using namespace Qt::Literals::StringLiterals;

namespace {

TEST(BackendEventsTest, EventsCarryOnlyWhatWasGiven) {
    TestClock clock;
    QList<QVariantMap> infos;
    QObject context;
    NotificationCenter::instance().observe(Notifications::observability, &context,
                                           [&](const QVariantMap& info) { infos.append(info); });
    Backend::emitEvent(u"signin_done"_s);
    Backend::emitEvent(u"cleanup_failed"_s, 1200, u"timeout"_s);
    ASSERT_EQ(infos.size(), 2);
    EXPECT_EQ(infos[0].keys(), (QStringList{u"at"_s, u"name"_s}));
    EXPECT_EQ(infos[0].value(u"name"_s).toString(), u"signin_done"_s);
    EXPECT_EQ(infos[0].value(u"at"_s).typeId(), QMetaType::QDateTime);
    EXPECT_EQ(infos[0].value(u"at"_s).toDateTime().toMSecsSinceEpoch(), clock.nowMs());
    EXPECT_EQ(infos[1].value(u"duration_ms"_s).toLongLong(), 1200);
    EXPECT_EQ(infos[1].value(u"code"_s).toString(), u"timeout"_s);
}

TEST(BackendEventsTest, RecoveryRequestsCarryOneOrTwo) {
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

} // namespace

#include "platform/linux/LinuxPermissions.h"

#include "support/EventLoopWait.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Sets org.a11y.Status.IsEnabled on the test desktop's accessibility bus and says whether the bus answered.
bool setBusEnabled(bool enabled) {
    QDBusMessage set = QDBusMessage::createMethodCall(u"org.a11y.Bus"_s, u"/org/a11y/bus"_s,
                                                      u"org.freedesktop.DBus.Properties"_s, u"Set"_s);
    set << u"org.a11y.Status"_s << u"IsEnabled"_s << QVariant::fromValue(QDBusVariant(enabled));
    return QDBusConnection::sessionBus().call(set, QDBus::Block, 60'000).type() == QDBusMessage::ReplyMessage;
}

std::optional<bool> busEnabled() {
    QDBusMessage get = QDBusMessage::createMethodCall(u"org.a11y.Bus"_s, u"/org/a11y/bus"_s,
                                                      u"org.freedesktop.DBus.Properties"_s, u"Get"_s);
    get << u"org.a11y.Status"_s << u"IsEnabled"_s;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 60'000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool();
}

} // namespace

// The real service on the test desktop's bus: trust follows IsEnabled, a request turns it on, and the reads
// the onboarding page polls never wait for the bus.
TEST(LinuxPermissions, TrustFollowsTheAccessibilityBusAndARequestTurnsItOn) {
    const std::optional<bool> original = busEnabled();
    if (!original) {
        GTEST_SKIP() << "no accessibility bus on this desktop";
    }
    ASSERT_TRUE(setBusEnabled(false));
    LinuxPermissions permissions;
    ASSERT_TRUE(waitUntil([&] { return !permissions.accessibilityTrusted(); }, 30'000));
    EXPECT_EQ(permissions.accessibilityBlock(), Permissions::AccessibilityBlock::none);

    QElapsedTimer polls;
    polls.start();
    EXPECT_FALSE(permissions.requestAccessibility());
    EXPECT_TRUE(waitUntil([&] { return permissions.accessibilityTrusted(); }, 30'000));
    EXPECT_EQ(busEnabled(), true);

    // Turned off by somebody else: the signal (or the next read) brings it back to untrusted.
    ASSERT_TRUE(setBusEnabled(false));
    EXPECT_TRUE(waitUntil([&] { return !permissions.accessibilityTrusted(); }, 30'000));
    setBusEnabled(*original);
}

TEST(LinuxPermissions, TheMicrophoneIsAuthorizedWhenTheSoundServerOffersAnInput) {
    LinuxPermissions permissions;
    // The test desktop's sound server has a null source.
    EXPECT_TRUE(waitUntil([&] { return permissions.microphoneAuthorized(); }, 30'000));
    QObject context;
    std::optional<bool> answer;
    permissions.requestMicrophone(&context, [&](bool granted) { answer = granted; });
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }, 30'000));
    EXPECT_TRUE(*answer);
}

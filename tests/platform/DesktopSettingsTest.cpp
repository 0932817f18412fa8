/*
 * Tests how desktop settings are read from the portal over D-Bus and followed as they change.
 * StandInPortal answers Read from a table, refuses unknown keys or stays silent, and the fixture
 * puts it on the session bus under the portal's real name when a test calls startPortal(). A test
 * fills the table and starts the portal before it builds PortalDesktopSettings, then runs the
 * event loop until the asynchronous answers arrive. Later changes are sent as signals through
 * emitChange(). The last test needs no bus and checks the conversion of scheme values alone.
 */
#include "platform/linux/PortalDesktopSettings.h"

#include "support/EventLoopWait.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString portalService = u"org.freedesktop.portal.Desktop"_s;
const QString portalPath = u"/org/freedesktop/portal/desktop"_s;

// The portal's Settings interface on its own bus connection, answering from a table (nested in a second
// variant, as the portal's Read does), or never when `silent`.
class StandInPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    QVariantMap values; // "namespace key" to value
    bool silent = false;

public Q_SLOTS:
    QDBusVariant Read(const QString& nameSpace, const QString& key) {
        if (silent) {
            setDelayedReply(true); // and never answer
            return {};
        }
        // Namespace and key are joined by one space, as in "org.freedesktop.appearance
        // color-scheme".
        const auto found = values.find(nameSpace + u' ' + key);
        if (found == values.end()) {
            // Once an error reply is sent, Qt does not send the returned value, so the empty
            // return is only there for the compiler.
            sendErrorReply(u"org.freedesktop.portal.Error.NotFound"_s, u"no such setting"_s);
            return {};
        }
        return QDBusVariant(QVariant::fromValue(QDBusVariant(*found)));
    }

Q_SIGNALS:
    void SettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);
};

class DesktopSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "the tests run on a private session bus";
    }
    void TearDown() override {
        // Empty when the test never started the portal. Otherwise the name is given back, so that
        // a test that counts on having no portal does not find this one.
        if (m_bus) {
            m_bus->unregisterObject(portalPath);
            m_bus->unregisterService(portalService);
            QDBusConnection::disconnectFromBus(u"stand-in-portal"_s);
        }
    }
    void startPortal() {
        m_bus.emplace(QDBusConnection::connectToBus(QDBusConnection::SessionBus, u"stand-in-portal"_s));
        ASSERT_TRUE(m_bus->registerService(portalService));
        ASSERT_TRUE(m_bus->registerObject(
            portalPath, &portal, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    }
    // Wraps the value in one variant where Read uses two, so the settings have to cope with both
    // depths. Needs startPortal() first, as `m_bus` is empty until then.
    void emitChange(const QString& nameSpace, const QString& key, const QVariant& value) {
        QDBusMessage signal =
            QDBusMessage::createSignal(portalPath, u"org.freedesktop.portal.Settings"_s, u"SettingChanged"_s);
        signal << nameSpace << key << QVariant::fromValue(QDBusVariant(value));
        m_bus->send(signal);
    }

    StandInPortal portal;
    std::optional<QDBusConnection> m_bus;
};

} // namespace

TEST_F(DesktopSettingsTest, WithoutAPortalTheSchemeHasNoPreferenceAndMotionIsNotReduced) {
    PortalDesktopSettings settings;
    QSignalSpy changed(&settings, &DesktopSettings::changed);
    // The condition never holds, so this simply runs the event loop for 200 ms and gives a stray
    // answer time to arrive.
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(settings.colorScheme(), DesktopSettings::ColorScheme::noPreference);
    EXPECT_FALSE(settings.reduceMotion());
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(DesktopSettingsTest, APortalThatNeverAnswersLeavesTheDefaultsWithoutBlocking) {
    portal.silent = true;
    startPortal();
    PortalDesktopSettings settings; // returns at once: the reads are asynchronous
    EXPECT_EQ(settings.colorScheme(), DesktopSettings::ColorScheme::noPreference);
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(settings.colorScheme(), DesktopSettings::ColorScheme::noPreference);
    EXPECT_FALSE(settings.reduceMotion());
}

TEST_F(DesktopSettingsTest, ReadsTheSchemeAndAnimationsThenFollowsTheirChanges) {
    portal.values = {{u"org.freedesktop.appearance color-scheme"_s, QVariant::fromValue(uint(1))},
                     {u"org.gnome.desktop.interface enable-animations"_s, false}};
    startPortal();
    PortalDesktopSettings settings;
    // Both expected values differ from the defaults, so the wait cannot succeed before both reads
    // were answered. Animations switched off count as reduced motion: the flag is inverted.
    ASSERT_TRUE(waitUntil([&] {
        return settings.colorScheme() == DesktopSettings::ColorScheme::dark && settings.reduceMotion();
    }));

    // Created after the first answers, so it counts just the changes sent below.
    QSignalSpy changed(&settings, &DesktopSettings::changed);
    emitChange(u"org.freedesktop.appearance"_s, u"color-scheme"_s, QVariant::fromValue(uint(2)));
    ASSERT_TRUE(waitUntil([&] { return settings.colorScheme() == DesktopSettings::ColorScheme::light; }));
    emitChange(u"org.gnome.desktop.interface"_s, u"enable-animations"_s, true);
    ASSERT_TRUE(waitUntil([&] { return !settings.reduceMotion(); }));
    // A value of the wrong type, and a key of no interest, change nothing.
    emitChange(u"org.gnome.desktop.interface"_s, u"enable-animations"_s, u"no"_s);
    emitChange(u"org.gnome.desktop.interface"_s, u"font-name"_s, u"Sans 11"_s);
    // Sent last as a marker: messages of one sender arrive in order, so when this change shows,
    // the two before it have been handled. The count of 3 is then light, animations on and no
    // preference.
    emitChange(u"org.freedesktop.appearance"_s, u"color-scheme"_s, QVariant::fromValue(uint(0)));
    ASSERT_TRUE(
        waitUntil([&] { return settings.colorScheme() == DesktopSettings::ColorScheme::noPreference; }));
    EXPECT_FALSE(settings.reduceMotion());
    EXPECT_EQ(changed.count(), 3);
}

TEST(PortalDesktopSettings, SchemeValuesOutsideTheKnownOnesHaveNoPreference) {
    using Scheme = DesktopSettings::ColorScheme;
    // Only an unsigned 1 or 2 names a scheme. A number outside the known ones, a signed -1, the
    // text "1" and an empty value fall back to no preference, while an unsigned 1 inside two
    // variants is unwrapped and gives dark.
    const std::pair<QVariant, Scheme> cases[] = {
        {QVariant::fromValue(uint(1)), Scheme::dark},
        {QVariant::fromValue(uint(2)), Scheme::light},
        {QVariant::fromValue(uint(0)), Scheme::noPreference},
        {QVariant::fromValue(uint(7)), Scheme::noPreference},
        {QVariant::fromValue(-1), Scheme::noPreference},
        {QVariant(u"1"_s), Scheme::noPreference},
        {QVariant(), Scheme::noPreference},
        {QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(uint(1)))))),
         Scheme::dark},
    };
    for (const auto& [value, scheme] : cases) {
        EXPECT_EQ(PortalDesktopSettings::schemeFromValue(value), scheme) << value.typeName();
    }
}

#include "DesktopSettingsTest.moc"

#include "RoundControllerFixture.h"

#include "base/SupportDiagnostics.h"

using namespace Qt::StringLiterals;

// In a Wayland session the application in front may be one of the desktop's own, which XWayland cannot name:
// no key is sent anywhere, the text waits on the clipboard and the capsule says to paste it. An X11 session
// with nothing in front keeps the text in the capsule only, and the user's clipboard as it was.
TEST_F(ControllerTest, WithNoX11AppInFrontOnWaylandTheTextWaitsOnTheClipboard) {
    for (const bool wayland : {true, false}) {
        SCOPED_TRACE(wayland ? "a Wayland session" : "an X11 session");
        permissions.block =
            wayland ? Permissions::AccessibilityBlock::wayland : Permissions::AccessibilityBlock::none;
        desktop.copyFromOtherApplication(u"the user's own"_s);
        surface->capsule.reset();
        desktop.posted.clear();
        desktop.setFrontmostWithoutNotice(std::nullopt);
        controller();
        pressShortcut();
        ASSERT_TRUE(waitForText(u"hello world"_s));
        pressShortcut();
        ASSERT_TRUE(waitForIdle());
        ASSERT_TRUE(surface->capsule);
        EXPECT_EQ(surface->capsule->text, u"Hello world."_s);
        EXPECT_TRUE(desktop.posted.empty()) << "no key goes into the void";
        EXPECT_EQ(field->value(), QString()) << "the editor was not in front";
        if (wayland) {
            EXPECT_EQ(surface->capsule->message, u"Copied, press Ctrl+V to paste"_s);
            EXPECT_EQ(desktop.clipboardText(), u"Hello world."_s);
        } else {
            EXPECT_EQ(surface->capsule->message, u"Text preserved"_s);
            EXPECT_EQ(desktop.clipboardText(), u"the user's own"_s);
        }
    }
    SupportDiagnostics::flush();
    const QList<QJsonObject> delivered = loggedRecords(u"result_delivered"_s);
    ASSERT_EQ(delivered.size(), 2);
    for (const QJsonObject& record : delivered) {
        EXPECT_EQ(record.value(u"method"_s).toString(), u"panel"_s);
        EXPECT_EQ(record.value(u"reason"_s).toString(), u"no_target"_s);
    }
}

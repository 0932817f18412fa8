#include "RoundControllerFixture.h"

#include "base/SupportDiagnostics.h"
#include "platform/linux/PortalRemoteDesktop.h"
#include "support/StandInRemoteDesktopPortal.h"
#include "support/TextPrinting.h"

#include <QDBusConnection>
#include <QTimer>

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

namespace {

// Installs a remote keyboard on the stand-in portal for one test.
struct InstalledRemoteKeyboard {
    PortalRemoteDesktop keyboard;
    InstalledRemoteKeyboard() { RemoteKeyboard::setCurrent(&keyboard); }
    ~InstalledRemoteKeyboard() { RemoteKeyboard::setCurrent(nullptr); }
};

constexpr int controlKeysym = 0xffe3;
constexpr int vKeysym = 0x76;
using Keysyms = QList<std::pair<int, uint>>;

} // namespace

// A native Wayland application in front takes no X11 key: the desktop's remote keyboard, started at its first
// use, posts the paste chord there; the session serves the next round without asking again.
TEST_F(ControllerTest, ANativeWaylandAppGetsThePasteChordFromTheDesktopsRemoteKeyboard) {
    if (!QDBusConnection::sessionBus().isConnected()) {
        GTEST_SKIP() << "needs a session bus (scripts/with-desktop.sh)";
    }
    StandInRemoteDesktopPortal portal;
    portal.nextToken = u"restore-1"_s;
    bool controlDown = false;
    // How long the application takes to fetch the pasted text after the chord (a busy machine's).
    int fetchAfterMs = 0;
    // The field gives the focus away once it has the text.
    bool focusLeavesAfterPaste = false;
    portal.onKeysym = [&](int keysym, uint state) {
        if (keysym == controlKeysym) {
            controlDown = state == 1;
        } else if (keysym == vKeysym && state == 1 && controlDown) {
            QTimer::singleShot(fetchAfterMs, &portal, [&] {
                desktop.pasteIntoFrontmost();
                if (focusLeavesAfterPaste) {
                    editor->focused.reset();
                }
            });
        }
    };
    ASSERT_TRUE(portal.start());
    InstalledRemoteKeyboard installed;
    permissions.block = Permissions::AccessibilityBlock::wayland;
    desktop.withoutX11Window = {editorPid};
    desktop.copyFromOtherApplication(u"the user's own"_s);
    field->rejectsWrites = true; // the accessibility bus takes no text: the paste is the way in
    controller();
    const Keysyms chord{{controlKeysym, 1}, {vKeysym, 1}, {vKeysym, 0}, {controlKeysym, 0}};
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle());
    ASSERT_TRUE(waitUntil([&] { return portal.keysyms.size() == 4; }));
    EXPECT_EQ(portal.keysyms, chord);
    EXPECT_EQ(field->text, u"Hello world."_s);
    EXPECT_TRUE(waitUntil([&] { return desktop.clipboardText() == u"the user's own"_s; }))
        << "the user's clipboard comes back once the text was fetched";

    // The next round ends with Return, which asks to send: Return follows the paste the same way, also when
    // the application fetches the text only after the focus watch has looked at the field again (and found
    // the write the field refused).
    portal.keysyms.clear();
    fetchAfterMs = int(2 * RoundController::focusWatchMs);
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    keyInput.tap(returnKey);
    ASSERT_TRUE(waitForIdle());
    ASSERT_TRUE(waitUntil([&] { return portal.keysyms.size() == 6; }))
        << portal.keysyms.size() << " keys; the text: " << field->text.value_or(QString()).toStdString()
        << "; " << [] {
               SupportDiagnostics::flush();
               QStringList said;
               for (const QJsonObject& record :
                    loggedRecords(u"result_delivered"_s) + loggedRecords(u"dictation_target_detached"_s)) {
                   said.append(QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
               }
               return said.join(u" "_s).toStdString();
           }();
    constexpr int returnKeysym = 0xff0d;
    EXPECT_EQ(portal.keysyms, (chord + Keysyms{{returnKeysym, 1}, {returnKeysym, 0}}));
    EXPECT_EQ(field->text, u"Hello world.Hello world."_s);
    EXPECT_TRUE(desktop.posted.empty()) << "no X11 key";
    EXPECT_EQ(portal.sessionsCreated, 1) << "asked once";
    EXPECT_EQ(portal.startCalls, 1);
    EXPECT_EQ(Defaults::standard().textValue(PortalRemoteDesktop::restoreTokenKey), u"restore-1"_s);
    EXPECT_FALSE(surface->capsule);

    // Once the field has lost the focus when Return is due, no key goes to the application (it might press
    // a default button): the capsule says the text was not sent.
    portal.keysyms.clear();
    fetchAfterMs = 0;
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    focusLeavesAfterPaste = true;
    keyInput.tap(returnKey);
    ASSERT_TRUE(waitForIdle());
    ASSERT_TRUE(waitUntil([&] { return surface->capsule.has_value(); }));
    EXPECT_EQ(surface->capsule->text, u"Hello world."_s);
    EXPECT_EQ(surface->capsule->message, u"Text written, not sent"_s);
    EXPECT_EQ(portal.keysyms, chord);
    EXPECT_EQ(field->text, u"Hello world.Hello world.Hello world."_s);
    SupportDiagnostics::flush();
    const QList<QJsonObject> delivered = loggedRecords(u"result_delivered"_s);
    ASSERT_EQ(delivered.size(), 3);
    for (const QJsonObject& record : delivered) {
        EXPECT_EQ(record.value(u"method"_s).toString(), u"clipboard_paste"_s);
    }
}

// Where the user declines, the desktop has no such portal, or no field of the application has the focus, no
// key is sent: the text waits on the clipboard and the capsule says to paste it.
TEST_F(ControllerTest, WithoutTheRemoteKeyboardTheTextWaitsOnTheClipboard) {
    if (!QDBusConnection::sessionBus().isConnected()) {
        GTEST_SKIP() << "needs a session bus (scripts/with-desktop.sh)";
    }
    struct Case {
        const char* name;
        bool portalRuns;
        uint startResponse;
        bool focusedField;
    };
    const Case cases[] = {
        {"the user declines", true, 1, true},
        {"no portal", false, 0, true},
        {"no focused field", true, 0, false},
    };
    permissions.block = Permissions::AccessibilityBlock::wayland;
    desktop.withoutX11Window = {editorPid};
    field->rejectsWrites = true;
    controller();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInRemoteDesktopPortal portal;
        portal.startResponse = c.startResponse;
        if (c.portalRuns) {
            ASSERT_TRUE(portal.start());
        }
        InstalledRemoteKeyboard installed;
        if (!c.focusedField) {
            editor->focused.reset();
        }
        desktop.copyFromOtherApplication(u"the user's own"_s);
        surface->capsule.reset();
        pressShortcut();
        ASSERT_TRUE(waitForText(u"hello world"_s));
        pressShortcut();
        ASSERT_TRUE(waitForIdle());
        ASSERT_TRUE(surface->capsule);
        EXPECT_EQ(surface->capsule->text, u"Hello world."_s);
        EXPECT_EQ(surface->capsule->message, u"Copied, press Ctrl+V to paste"_s);
        EXPECT_EQ(desktop.clipboardText(), u"Hello world."_s);
        waitUntil([] { return false; }, 100);
        EXPECT_TRUE(portal.keysyms.isEmpty());
        EXPECT_TRUE(desktop.posted.empty());
        EXPECT_EQ(field->text, QString());
    }
}

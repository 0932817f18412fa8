#include "desktop/LiveTextTarget.h"
#include "desktop/PasteWriter.h"
#include "desktop/ScreenReader.h"

#include "platform/Workspace.h"
#include "platform/linux/X11KeyEvents.h"
#include "support/ChildProcess.h"
#include "support/EventLoopWait.h"
#include "support/TestWindow.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <gtest/gtest.h>

// Reading and writing real fields of other applications on the test desktop: Xvfb, the AT-SPI bus, a Qt
// window started with accessibility on and a GTK 3 entry, with the real clipboard and XTest keys for the
// paste.
namespace {

class RealDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qEnvironmentVariableIsSet("VELMORA_TEST_DESKTOP")) {
            GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
        }
    }

    // Captures the focused field once the accessibility bus shows the window's focus.
    std::shared_ptr<LiveTextTarget> capture() {
        QDeadlineTimer deadline(30'000);
        while (!deadline.hasExpired()) {
            if (auto target = LiveTextTarget::focused()) {
                return target;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        ADD_FAILURE() << "capture failed: "
                      << LiveTextTarget::lastFailure().reason.value_or(QString()).toStdString();
        return nullptr;
    }

    static WriteOutcome finish(LiveTextTarget& target, const QString& text) {
        std::lock_guard lock(target.lock);
        return target.writer().finish(text);
    }
};

TEST_F(RealDesktopTest, ReadsTheContextAroundTheCaretOfAQtField) {
    TestWindow window(TestWindow::Kind::qt);
    ASSERT_TRUE(window.started());
    ASSERT_EQ(window.send("set area " + TestWindow::json(QStringLiteral("First line\nSecond line")) + " 6"),
              "OK");
    ASSERT_EQ(window.send("focus area"), "READY");
    std::optional<ScreenContext> context;
    ASSERT_TRUE(waitUntil([&] {
        context = ScreenReader::read(Workspace::current().frontmostApplication(), 1.0);
        return context && !context->before.isEmpty();
    }));
    EXPECT_EQ(context->title, QStringLiteral("Velmora test window"));
    EXPECT_EQ(context->before, QStringLiteral("First "));
    EXPECT_EQ(context->after, QStringLiteral("line\nSecond line"));
    EXPECT_TRUE(context->recognitionFieldCaptured);
    EXPECT_TRUE(context->nearby.contains(QStringLiteral("A label near the fields")));
    EXPECT_FALSE(context->nearby.contains(QStringLiteral("hunter2")));
}

TEST_F(RealDesktopTest, NoContextIsReadFromAQtPasswordField) {
    TestWindow window(TestWindow::Kind::qt);
    ASSERT_TRUE(window.started());
    ASSERT_EQ(window.send("focus password"), "READY");
    ASSERT_TRUE(waitUntil([&] {
        return LiveTextTarget::focused() == nullptr &&
               LiveTextTarget::lastFailure().reason == QStringLiteral("not_editable");
    }));
    EXPECT_FALSE(ScreenReader::read(Workspace::current().frontmostApplication(), 1.0).has_value());
}

TEST_F(RealDesktopTest, WritesVerifiedIntoQtFields) {
    TestWindow window(TestWindow::Kind::qt);
    ASSERT_TRUE(window.started());
    for (const char* name : {"line", "area"}) {
        const QByteArray field(name);
        ASSERT_EQ(window.send("set " + field + " " + TestWindow::json(QStringLiteral("Hello world")) + " 5"),
                  "OK");
        ASSERT_EQ(window.send("focus " + field), "READY");
        auto target = capture();
        ASSERT_NE(target, nullptr) << name;
        EXPECT_EQ(finish(*target, QStringLiteral(", dear")), WriteOutcome::written) << name;
        EXPECT_EQ(TestWindow::jsonText(*window.send("text " + field)), QStringLiteral("Hello, dear world"))
            << name;
        std::lock_guard lock(target->lock);
        EXPECT_TRUE(target->writer().isIntact()) << name;
    }
}

TEST_F(RealDesktopTest, WritesVerifiedIntoAGtkEntryAfterAnEmoji) {
    TestWindow window(TestWindow::Kind::gtk);
    ASSERT_TRUE(window.started());
    ASSERT_EQ(window.send("set " + TestWindow::json(QStringLiteral("\U0001F600 ab")) + " 4"), "OK");
    ASSERT_EQ(window.send("focus"), "READY");
    auto target = capture();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(finish(*target, QStringLiteral(" caf\u00E9 \U0001F680")), WriteOutcome::written);
    EXPECT_EQ(TestWindow::jsonText(*window.send("text")),
              QStringLiteral("\U0001F600 ab caf\u00E9 \U0001F680"));
}

TEST_F(RealDesktopTest, LeavingForAnotherApplicationDetachesTheTarget) {
    TestWindow qt(TestWindow::Kind::qt);
    ASSERT_TRUE(qt.started());
    ASSERT_EQ(qt.send("focus line"), "READY");
    auto target = capture();
    ASSERT_NE(target, nullptr);
    TestWindow gtk(TestWindow::Kind::gtk);
    ASSERT_TRUE(gtk.started());
    ASSERT_EQ(gtk.send("focus"), "READY");
    // The observers notice without being asked; the round's focus check would notice too.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(target->lock);
        return target->writer().failureReason().has_value();
    }));

    EXPECT_EQ(finish(*target, QStringLiteral("x")), WriteOutcome::notWritten);
    EXPECT_EQ(TestWindow::jsonText(*qt.send("text line")), QString());
}

// The clipboard needs X windows of this process, so the paste runs in a child started on xcb.
TEST_F(RealDesktopTest, PastesIntoAGtkEntryAndLeavesThePreviousClipboardBack) {
    if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
        // XTest keys reach no native Wayland entry, and an entry through XWayland cannot serve here: the test
        // compositor's (weston 10) clipboard bridge leaks a descriptor on each read of a bridged clipboard
        // and dies within the first second of polling.
        GTEST_SKIP() << "the X11 paste needs the X11 test desktop";
    }
    if (!isChildRun()) {
        const ChildRun run = runTestInChild(QStringLiteral("RealDesktopTest.PastesIntoAGtkEntry*"),
                                            {{QStringLiteral("VELMORA_TEST_QPA"), QStringLiteral("xcb")}});
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    TestWindow window(TestWindow::Kind::gtk);
    ASSERT_TRUE(window.started());
    ASSERT_EQ(window.send("copy " + TestWindow::json(QStringLiteral("previous"))), "OK");
    ASSERT_EQ(window.send("set " + TestWindow::json(QStringLiteral("ab")) + " 1"), "OK");
    ASSERT_EQ(window.send("focus"), "READY");

    X11KeyEvents keys;
    ASSERT_TRUE(PasteWriter::paste(QStringLiteral("\u00E9X"), window.pid(), {}, keys));
    EXPECT_TRUE(
        waitUntil([&] { return TestWindow::jsonText(*window.send("text")) == QStringLiteral("a\u00E9Xb"); }));
    // The restore follows 0.3 s after the target fetched the text; then the previous text is served again.
    EXPECT_TRUE(
        waitUntil([&] { return TestWindow::jsonText(*window.send("clip")) == QStringLiteral("previous"); }));
}

} // namespace

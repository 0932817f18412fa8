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
#include <functional>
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

    // Writes `text` into the field that `prepare` set up and focused, on a fresh capture each time, until a
    // write was verified (at most ten tries). Whatever a write answers it keeps the promise, never twice and
    // never lost: `notWritten` leaves the field as it was (`fieldText` reads it through the window's own
    // pipe), and after `written` or `writtenUnverified` (the field did not confirm in time; the text may
    // still be on its way) the field holds the text exactly once, as `after`. Each accessibility call is
    // bounded, so a loaded machine may get the safe answers; `verified` says which target counts as verified.
    // The target of the verified write, or none.
    std::shared_ptr<LiveTextTarget> writeUntilVerified(
        const std::function<void()>& prepare, const std::function<QString()>& fieldText,
        const QString& before, const QString& text, const QString& after,
        const std::function<bool(LiveTextWriter&)>& verified = [](LiveTextWriter&) { return true; }) {
        for (int attempt = 1; attempt <= 10; ++attempt) {
            SCOPED_TRACE(attempt);
            prepare();
            if (::testing::Test::HasFatalFailure()) {
                return nullptr;
            }
            std::shared_ptr<LiveTextTarget> target = capture();
            if (!target) {
                return nullptr;
            }
            const WriteOutcome outcome = finish(*target, text);
            if (outcome == WriteOutcome::notWritten) {
                EXPECT_EQ(fieldText(), before) << "notWritten, yet the field changed";
                continue;
            }
            if (outcome == WriteOutcome::written) {
                EXPECT_EQ(fieldText(), after);
                std::lock_guard lock(target->lock);
                if (verified(target->writer())) {
                    return target;
                }
            } else {
                EXPECT_TRUE(waitUntil([&] { return fieldText() == after; })) << fieldText().toStdString();
            }
        }
        ADD_FAILURE() << "no write was verified";
        return nullptr;
    }
};

// Whether any text of the context holds `secret`.
bool mentions(const ScreenContext& context, const QString& secret) {
    return context.title.contains(secret) || context.before.contains(secret) ||
           context.after.contains(secret) || context.nearby.contains(secret) ||
           context.nearest.contains(secret);
}

// A read whose calls did not answer in time leaves those parts out (a loaded machine may get such reads), so
// the test reads until one is whole; no read, whole or not, ever holds the password.
TEST_F(RealDesktopTest, ReadsTheContextAroundTheCaretOfAQtField) {
    TestWindow window(TestWindow::Kind::qt);
    ASSERT_TRUE(window.started()) << window.startFailure().toStdString();
    ASSERT_EQ(window.send("set area " + TestWindow::json(QStringLiteral("First line\nSecond line")) + " 6"),
              "OK");
    ASSERT_EQ(window.send("focus area"), "READY");
    std::optional<ScreenContext> context;
    bool leaked = false;
    EXPECT_TRUE(waitUntil([&] {
        context = ScreenReader::read(Workspace::current().frontmostApplication(), 1.0);
        leaked = leaked || (context && mentions(*context, QStringLiteral("hunter2")));
        return context && context->title == QStringLiteral("Velmora test window") &&
               context->before == QStringLiteral("First ") &&
               context->after == QStringLiteral("line\nSecond line") && context->recognitionFieldCaptured &&
               context->nearby.contains(QStringLiteral("A label near the fields"));
    })) << (context
                ? QStringLiteral("title \"%1\", before \"%2\", after \"%3\", captured %4, nearby \"%5\"")
                      .arg(context->title, context->before, context->after,
                           context->recognitionFieldCaptured ? QStringLiteral("yes") : QStringLiteral("no"),
                           context->nearby)
                      .toStdString()
                : std::string("no context"));
    EXPECT_FALSE(leaked);
}

// A read that could not see the focused field in time goes on without it (and skips the password field in its
// walk); once it sees the password field focused, nothing at all is read.
TEST_F(RealDesktopTest, NoContextIsReadFromAQtPasswordField) {
    TestWindow window(TestWindow::Kind::qt);
    ASSERT_TRUE(window.started()) << window.startFailure().toStdString();
    ASSERT_EQ(window.send("focus password"), "READY");
    ASSERT_TRUE(waitUntil([&] {
        return LiveTextTarget::focused() == nullptr &&
               LiveTextTarget::lastFailure().reason == QStringLiteral("not_editable");
    }));
    bool leaked = false;
    EXPECT_TRUE(waitUntil([&] {
        const std::optional<ScreenContext> context =
            ScreenReader::read(Workspace::current().frontmostApplication(), 1.0);
        leaked = leaked || (context && mentions(*context, QStringLiteral("hunter2")));
        return !context;
    }));
    EXPECT_FALSE(leaked);
}

TEST_F(RealDesktopTest, WritesIntoQtFieldsOnce) {
    TestWindow window(TestWindow::Kind::qt);
    ASSERT_TRUE(window.started()) << window.startFailure().toStdString();
    for (const char* name : {"line", "area"}) {
        SCOPED_TRACE(name);
        const QByteArray field(name);
        const auto fieldText = [&] {
            return TestWindow::jsonText(*window.send("text " + field));
        };
        // Verified and nothing left to rebase: the caret was placed after the text.
        const auto target = writeUntilVerified(
            [&] {
                ASSERT_EQ(window.send("set " + field + " " + TestWindow::json(QStringLiteral("Hello world")) +
                                      " 5"),
                          "OK");
                ASSERT_EQ(window.send("focus " + field), "READY");
            },
            fieldText, QStringLiteral("Hello world"), QStringLiteral(", dear"),
            QStringLiteral("Hello, dear world"),
            [](LiveTextWriter& writer) { return !writer.pendingRebase(); });
        ASSERT_NE(target, nullptr);
        // The writer knows the field as it is (read through the window, not the bounded accessibility calls):
        // its length, and the caret after the text.
        std::lock_guard lock(target->lock);
        EXPECT_EQ(target->writer().expectedCount(), QStringLiteral("Hello, dear world").size());
        EXPECT_EQ(target->writer().expectedSelection(), (TextRange{11, 0}));
        EXPECT_EQ(*window.send("caret " + field), "CARET 11 0");
    }
}

TEST_F(RealDesktopTest, WritesIntoAGtkEntryAfterAnEmojiOnce) {
    TestWindow window(TestWindow::Kind::gtk);
    ASSERT_TRUE(window.started()) << window.startFailure().toStdString();
    const QString before = QStringLiteral("\U0001F600 ab");
    const auto fieldText = [&] {
        return TestWindow::jsonText(*window.send("text"));
    };
    EXPECT_NE(writeUntilVerified(
                  [&] {
                      // GTK counts characters, not UTF-16 units: the caret after "ab" is at 4.
                      ASSERT_EQ(window.send("set " + TestWindow::json(before) + " 4"), "OK");
                      ASSERT_EQ(window.send("focus"), "READY");
                  },
                  fieldText, before, QStringLiteral(" caf\u00E9 \U0001F680"),
                  QStringLiteral("\U0001F600 ab caf\u00E9 \U0001F680")),
              nullptr);
}

TEST_F(RealDesktopTest, LeavingForAnotherApplicationDetachesTheTarget) {
    TestWindow qt(TestWindow::Kind::qt);
    ASSERT_TRUE(qt.started()) << qt.startFailure().toStdString();
    ASSERT_EQ(qt.send("focus line"), "READY");
    auto target = capture();
    ASSERT_NE(target, nullptr);
    TestWindow gtk(TestWindow::Kind::gtk);
    ASSERT_TRUE(gtk.started()) << gtk.startFailure().toStdString();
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
    ASSERT_TRUE(window.started()) << window.startFailure().toStdString();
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

/*
 * Drives a separate window process with text commands and checks the outcome from outside, through
 * Accessibility and Workspace. The window tests set the content first and the focus second, then
 * poll until the accessibility bus reports a focused element. Text written through that element is
 * confirmed by asking the window itself. Ranges are expected in UTF-16 units for both toolkits, so
 * the sample strings begin with an emoji that takes two units but is one code point.
 */
#include "platform/Accessibility.h"
#include "platform/Workspace.h"

#include "support/TestWindow.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <gtest/gtest.h>

// The Linux accessibility and workspace implementations against real windows on the test desktop (Xvfb and
// the AT-SPI bus), a Qt window started with accessibility on and a GTK 3 entry.
namespace {

// Skipping in SetUp keeps the test body from running at all, so the bodies may assume that the
// desktop is there.
class AtspiDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qEnvironmentVariableIsSet("VELMORA_TEST_DESKTOP")) {
            GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
        }
    }

    // The focused element of the window's process, once the accessibility bus shows it.
    std::shared_ptr<AccessibleElement> focusedElement(const TestWindow& window) {
        // The element can appear some time after the window has answered, so both lookups start
        // afresh each round.
        QDeadlineTimer deadline(30'000);
        while (!deadline.hasExpired()) {
            if (auto app = Accessibility::current().application(window.pid())) {
                if (auto focused = app->focusedElement()) {
                    return focused;
                }
            }
            // No event loop runs during a test body, so pending events are handled here, for at
            // most 20 ms a round.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        // Null means the time ran out; callers assert on it before they use the element.
        return nullptr;
    }
};

TEST_F(AtspiDesktopTest, ReadsAndWritesAQtLineEditInUtf16Units) {
    TestWindow window(TestWindow::Kind::qt);
    ASSERT_TRUE(window.started()) << window.startFailure().toStdString();
    // The emoji takes units 0 and 1 and the space unit 2, so "Hello" covers 3 to 7 and caret 8
    // stands right behind it.
    ASSERT_EQ(window.send("set line " + TestWindow::json(QStringLiteral("\U0001F600 Hello world")) + " 8"),
              "OK");
    ASSERT_EQ(window.send("focus line"), "READY");

    const std::optional<RunningApplication> front = Workspace::current().frontmostApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->pid, window.pid());
    EXPECT_FALSE(front->bundleIdentifier.isEmpty());

    auto field = focusedElement(window);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->role(), AccessibleRole::textField);
    EXPECT_EQ(field->subrole(), AccessibleSubrole::none);
    EXPECT_EQ(field->isEnabled(), true);
    EXPECT_EQ(field->isProtectedContent(), false);
    EXPECT_EQ(field->value(), QStringLiteral("\U0001F600 Hello world"));
    EXPECT_EQ(field->selectedRange(), (TextRange{8, 0}));
    // Two units of emoji, one space and the 11 of "Hello world".
    EXPECT_EQ(field->numberOfCharacters(), 14);
    EXPECT_EQ(field->stringForRange(TextRange{3, 5}), QStringLiteral("Hello"));
    EXPECT_TRUE(field->isSettable(AccessibleElement::Attribute::selectedText));
    EXPECT_EQ(field->processId(), window.pid());
    ASSERT_NE(field->window(), nullptr);
    EXPECT_EQ(field->window()->title(), QStringLiteral("Velmora test window"));

    ASSERT_TRUE(field->setSelectedText(QStringLiteral(", dear")));
    EXPECT_EQ(TestWindow::jsonText(*window.send("text line")),
              QStringLiteral("\U0001F600 Hello, dear world"));
    // The six units of ", dear" move the caret from 8 to 14, behind the inserted text.
    EXPECT_EQ(field->selectedRange(), (TextRange{14, 0}));
    ASSERT_TRUE(field->setSelectedRange(TextRange{3, 5}));
    EXPECT_EQ(field->selectedRange(), (TextRange{3, 5}));
}

TEST_F(AtspiDesktopTest, APasswordFieldIsSecure) {
    TestWindow window(TestWindow::Kind::qt);
    ASSERT_TRUE(window.started()) << window.startFailure().toStdString();
    ASSERT_EQ(window.send("focus password"), "READY");
    auto field = focusedElement(window);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->subrole(), AccessibleSubrole::secureTextField);
    EXPECT_EQ(field->isProtectedContent(), true);
}

TEST_F(AtspiDesktopTest, ConvertsGtkCodePointOffsetsAroundAnEmoji) {
    TestWindow window(TestWindow::Kind::gtk);
    ASSERT_TRUE(window.started()) << window.startFailure().toStdString();
    // The caret after "😀 ab" is code point 4 and UTF-16 offset 5.
    ASSERT_EQ(window.send("set " + TestWindow::json(QStringLiteral("\U0001F600 abcd")) + " 4"), "OK");
    ASSERT_EQ(window.send("focus"), "READY");
    EXPECT_EQ(Workspace::current().frontmostApplication().value_or(RunningApplication{}).pid, window.pid());

    auto field = focusedElement(window);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->role(), AccessibleRole::textField);
    EXPECT_EQ(field->value(), QStringLiteral("\U0001F600 abcd"));
    EXPECT_EQ(field->selectedRange(), (TextRange{5, 0}));
    // GTK counts code points, so it gives no count in UTF-16 units; ranges come from the value.
    EXPECT_FALSE(field->numberOfCharacters().has_value());
    EXPECT_EQ(field->stringForRange(TextRange{0, 2}), QStringLiteral("\U0001F600"));

    ASSERT_TRUE(field->setSelectedText(QStringLiteral("\u00E9\U0001F680")));
    EXPECT_EQ(TestWindow::jsonText(*window.send("text")), QStringLiteral("\U0001F600 ab\u00E9\U0001F680cd"));
    // The accented letter adds one unit and the rocket two, so the caret goes from 5 to 8; counted
    // in code points it would be 6.
    EXPECT_EQ(field->selectedRange(), (TextRange{8, 0}));
}

TEST_F(AtspiDesktopTest, AProcessWithoutAccessibilityHasNoApplication) {
    // The test program's own process is running, yet the lookup must give null for it rather than
    // an element with nothing in it.
    EXPECT_EQ(Accessibility::current().application(QCoreApplication::applicationPid()), nullptr);
}

} // namespace

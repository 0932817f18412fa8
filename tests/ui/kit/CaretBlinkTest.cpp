#include "ui/kit/CaretBlink.h"

#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStyleHints>
#include <QTest>
#include <QVBoxLayout>
#include <functional>

using namespace Qt::Literals::StringLiterals;

// The caret of a focused field blinks while the user works and rests after ten quiet seconds, in every text
// field at once; whatever the user does next brings the blinking back and starts the quiet spell again.
TEST(CaretBlink, TheCaretRestsAfterAQuietSpellAndBlinksAgainOnInput) {
    TestClock clock;
    QStyleHints* hints = QGuiApplication::styleHints();
    const int blinking = hints->cursorFlashTime();
    ASSERT_GT(blinking, 0);
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* line = new QLineEdit(&window);
    auto* text = new QPlainTextEdit(&window);
    column->addWidget(line);
    column->addWidget(text);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 60'000));
    line->setFocus();
    {
        CaretBlink blink;
        struct Input {
            const char* what;
            std::function<void()> act;
        };
        const Input inputs[] = {
            {"a key in the line",
             [&] {
                 QTest::keyClick(line, Qt::Key_A);
             }},
            {"a key in the text",
             [&] {
                 QTest::keyClick(text, Qt::Key_B);
             }},
            {"input-method text",
             [&] {
                 QInputMethodEvent event;
                 event.setCommitString(u"中"_s);
                 QApplication::sendEvent(line, &event);
             }},
            {"a click",
             [&] {
                 QTest::mouseClick(text->viewport(), Qt::LeftButton);
             }},
        };
        clock.advance(CaretBlink::restMs - 1);
        EXPECT_EQ(hints->cursorFlashTime(), blinking);
        EXPECT_FALSE(blink.resting());
        clock.advance(1);
        EXPECT_EQ(hints->cursorFlashTime(), 0);
        EXPECT_TRUE(blink.resting());
        for (const Input& input : inputs) {
            SCOPED_TRACE(input.what);
            input.act();
            EXPECT_EQ(hints->cursorFlashTime(), blinking);
            EXPECT_FALSE(blink.resting());
            // Input within the spell starts it again.
            clock.advance(CaretBlink::restMs / 2);
            input.act();
            clock.advance(CaretBlink::restMs - 1);
            EXPECT_EQ(hints->cursorFlashTime(), blinking);
            clock.advance(1);
            EXPECT_EQ(hints->cursorFlashTime(), 0);
        }
        EXPECT_EQ(line->text(), u"aa中中"_s);
        EXPECT_EQ(text->toPlainText(), u"bb"_s);
    }
    // The watch gone, the caret blinks as the desktop has it.
    EXPECT_EQ(hints->cursorFlashTime(), blinking);
}

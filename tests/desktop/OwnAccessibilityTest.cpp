/*
 * Checks that our own Qt text widgets can be read and written through the accessibility interface
 * inside the process. The fixture wraps a scripted desktop in OwnAccessibility and makes it the
 * current service; focused() then gives a widget the focus and asks that service for the element,
 * as a caller would. Writes made through the element are compared with the widget's own text. The
 * last test runs the live writer over the same path.
 */
#include "desktop/OwnAccessibility.h"
#include "desktop/LiveTextTarget.h"

#include "support/ScriptedDesktop.h"
#include "support/TestPermissions.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <future>
#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// A window of ours with one field of each kind, frontmost on a scripted desktop whose accessibility the
// in-process service wraps.
class OwnAccessibilityTest : public ::testing::Test {
protected:
    OwnAccessibilityTest() {
        // Built here and not in the member list, so that the service is replaced only once the
        // desktop it wraps exists.
        own.emplace(desktop);
        Accessibility::setCurrent(&*own);
        desktop.addApplication(QCoreApplication::applicationPid(), u"Velmora"_s, u"app.velmora"_s);
        desktop.activate(QCoreApplication::applicationPid());
        auto* layout = new QVBoxLayout(&window);
        for (QWidget* field : {static_cast<QWidget*>(line), static_cast<QWidget*>(edit),
                               static_cast<QWidget*>(plain), static_cast<QWidget*>(secret)}) {
            // The layout belongs to the window, which thereby becomes the parent of each field and
            // deletes it; the raw pointers own nothing.
            layout->addWidget(field);
        }
        secret->setEchoMode(QLineEdit::Password);
        window.show();
        // A widget gets the keyboard focus only in the active window, and focused() depends on
        // that.
        QApplication::setActiveWindow(&window);
    }
    // The current service is a plain pointer to own, so it is cleared before the members are
    // destroyed.
    ~OwnAccessibilityTest() override { Accessibility::setCurrent(nullptr); }

    std::shared_ptr<AccessibleElement> focused(QWidget* field) {
        field->setFocus();
        QCoreApplication::processEvents();
        return Accessibility::current().application(QCoreApplication::applicationPid())->focusedElement();
    }

    TestPermissions permissions;
    ScriptedDesktop desktop;
    std::optional<OwnAccessibility> own;
    QWidget window;
    QLineEdit* line = new QLineEdit;
    QTextEdit* edit = new QTextEdit;
    QPlainTextEdit* plain = new QPlainTextEdit;
    QLineEdit* secret = new QLineEdit;
};

} // namespace

TEST_F(OwnAccessibilityTest, EachKindOfTextWidgetReadsAndTakesTextInProcess) {
    struct Case {
        const char* name;
        QWidget* widget;
        AccessibleRole role;
        std::function<void(const QString&)> setText;
        std::function<QString()> text;
    };
    const Case cases[] = {
        {"line", line, AccessibleRole::textField, [&](const QString& t) { line->setText(t); },
         [&] {
             return line->text();
         }},
        {"rich", edit, AccessibleRole::textArea, [&](const QString& t) { edit->setPlainText(t); },
         [&] {
             return edit->toPlainText();
         }},
        {"plain", plain, AccessibleRole::textArea, [&](const QString& t) { plain->setPlainText(t); },
         [&] {
             return plain->toPlainText();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setText(u"ab🎉cd"_s);
        const std::shared_ptr<AccessibleElement> field = focused(c.widget);
        ASSERT_TRUE(field);
        EXPECT_EQ(field->role(), c.role);
        EXPECT_EQ(field->processId(), QCoreApplication::applicationPid());
        EXPECT_EQ(field->value(), u"ab🎉cd"_s);
        EXPECT_EQ(field->numberOfCharacters(), 6);
        // Offsets count UTF-16 units: the emoji is two.
        ASSERT_TRUE(field->setSelectedRange({2, 2}));
        EXPECT_EQ(field->selectedRange(), (TextRange{2, 2}));
        EXPECT_EQ(field->stringForRange({2, 2}), u"🎉"_s);
        // The range would end at 7, past the 6 units of the text: it gives no string rather than a
        // shortened one.
        EXPECT_FALSE(field->stringForRange({5, 2}));
        ASSERT_TRUE(field->setSelectedText(u"héllo"_s));
        EXPECT_EQ(c.text(), u"abhéllocd"_s);
        // Five letters replaced the two units at 2, so the caret is at 7 and the text is now 9
        // long. The range tried below would end at 13.
        EXPECT_EQ(field->selectedRange(), (TextRange{7, 0}));
        // Asking again may give another object, so identity is tested with sameAs() and not by
        // comparing pointers.
        EXPECT_TRUE(field->sameAs(*focused(c.widget)));
        EXPECT_FALSE(field->setSelectedRange({8, 5}));

        // Off the main thread it answers nothing and writes nothing.
        auto off = std::async(std::launch::async,
                              [&] { return std::make_pair(field->value(), field->setValue(u"x"_s)); });
        // The main thread is blocked here until the other one is done, so a call that waited for
        // this thread's event loop would never return.
        const auto [value, written] = off.get();
        EXPECT_FALSE(value);
        EXPECT_FALSE(written);
    }
    // A password field shows no text; a button is no field at all.
    secret->setText(u"hunter2"_s);
    const std::shared_ptr<AccessibleElement> field = focused(secret);
    // The field is still found and described; only its value is withheld.
    ASSERT_TRUE(field);
    EXPECT_EQ(field->subrole(), AccessibleSubrole::secureTextField);
    EXPECT_EQ(field->isProtectedContent(), true);
    EXPECT_FALSE(field->value());
    // Another process still goes to the desktop's service.
    EXPECT_EQ(Accessibility::current().application(4242), nullptr);
}

TEST_F(OwnAccessibilityTest, TheLiveWriterTargetsOurFocusedFieldWithoutTheDesktopsAccessibility) {
    // The grant is for reading other applications. Our own field has to be a valid target without
    // it, where the same setting makes a capture elsewhere fail as untrusted.
    permissions.accessibility = false;
    plain->setPlainText(u"Note: "_s);
    focused(plain);
    // setPlainText leaves the cursor at the start, and the writer inserts at the caret: without
    // this the sentence would land before "Note: ".
    plain->moveCursor(QTextCursor::End);
    const std::shared_ptr<LiveTextTarget> target = LiveTextTarget::focused();
    ASSERT_TRUE(target) << LiveTextTarget::lastFailure().reason.value_or(QString()).toStdString();
    std::lock_guard guard(target->lock);
    EXPECT_EQ(target->writer().finish(u"Meeting at three."_s), WriteOutcome::written);
    EXPECT_EQ(plain->toPlainText(), u"Note: Meeting at three."_s);
}

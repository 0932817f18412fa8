/*
 * Presses a table of custom buttons by key and through the accessibility interface, and counts
 * their clicked signals. The table holds functions that build a button inside a given parent; the
 * test puts one at a time into the fixture's active window, gives it the focus and deletes it
 * before the next. The count runs on through all the steps for a button, so each expected number
 * includes the presses before it, and a step that must do nothing repeats the number already
 * reached.
 */
#include "ui/kit/ButtonKeys.h"

#include "support/TempHome.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/PageControls.h"
#include "ui/onboarding/OnboardingKit.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// A row builds its button on demand, because a widget needs the application and a parent, and the
// test wants a fresh one without earlier clicks.
struct KitButton {
    const char* name;
    // The button to press, made inside `parent`.
    std::function<QAbstractButton*(QWidget* parent)> make;
};

const std::vector<KitButton>& kitButtons() {
    static const std::vector<KitButton> table = {
        {"circle button",
         [](QWidget* p) {
             return new CircleButton(u"xmark"_s, 28, 12, p);
         }},
        {"text button",
         [](QWidget* p) {
             return new TextButton(u"Skip"_s, p);
         }},
        {"pill button",
         [](QWidget* p) {
             return new PillButton(PillButton::Style::primary, u"Save"_s, 30, p);
         }},
        {"filter pill",
         [](QWidget* p) {
             // The button under test sits inside a larger widget here: the filter is what goes
             // into the window, while its second, unselected pill is what gets pressed.
             auto* filter = new PillFilter(
                 {{u"a"_s, u"All"_s, u"pill-a"_s}, {u"b"_s, u"Mine"_s, u"pill-b"_s}}, u"a"_s, {}, p);
             return filter->pill(1);
         }},
        {"segment",
         [](QWidget* p) {
             auto* seg = new Seg({{1, u"Light"_s}, {2, u"Dark"_s}}, 1, p);
             return seg->segment(1);
         }},
        {"switch",
         [](QWidget* p) {
             return new Switch(p);
         }},
        {"brand button",
         [](QWidget* p) {
             return new BrandButton(u"New word"_s, p);
         }},
        {"onboarding button",
         [](QWidget* p) {
             return new YellowButton(u"Next"_s, p);
         }},
    };
    return table;
}

class ButtonKeysTest : public ::testing::Test {
protected:
    ButtonKeysTest() {
        new QHBoxLayout(&window);
        window.resize(400, 80);
        window.show();
        window.activateWindow();
        // A key test needs the window to be active, or its children cannot take the focus. This is
        // an EXPECT because the fatal ASSERT macros of GoogleTest cannot be used in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window, 60'000));
    }

    TempHome home;
    QWidget window;
};

} // namespace

TEST_F(ButtonKeysTest, ReturnEnterAndSpacePressTheFocusedKitButtonOnceAPress) {
    for (const KitButton& row : kitButtons()) {
        SCOPED_TRACE(row.name);
        QAbstractButton* button = row.make(&window);
        // Finds the widget to lay out and later delete. A plain button is a direct child of the
        // window; a pill or segment is taken to sit one level down, so its parent is the whole
        // control.
        QWidget* made =
            button->parentWidget() == &window ? static_cast<QWidget*>(button) : button->parentWidget();
        window.layout()->addWidget(made);
        // A child added to a window that is already showing stays hidden until shown, and a hidden
        // widget cannot take the focus.
        made->show();
        button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(button->hasFocus());
        QSignalSpy clicked(button, &QAbstractButton::clicked);

        QTest::keyClick(button, Qt::Key_Return);
        EXPECT_EQ(clicked.size(), 1) << "Return";
        QTest::keyClick(button, Qt::Key_Enter, Qt::KeypadModifier);
        EXPECT_EQ(clicked.size(), 2) << "Enter";
        QTest::keyClick(button, Qt::Key_Space);
        EXPECT_EQ(clicked.size(), 3) << "Space";

        // Held, it presses once; with a modifier it is some shortcut's, not the button's.
        QTest::keyPress(button, Qt::Key_Return);
        // The last argument marks the event as an auto-repeat, which is how a held key differs
        // from a second press. The count then goes from 3 to 4 for press, repeat and release
        // together.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, u"\r"_s, true);
        QApplication::sendEvent(button, &repeat);
        QTest::keyRelease(button, Qt::Key_Return);
        EXPECT_EQ(clicked.size(), 4) << "held";
        QTest::keyClick(button, Qt::Key_Return, Qt::ControlModifier);
        QTest::keyClick(button, Qt::Key_Return, Qt::AltModifier);
        EXPECT_EQ(clicked.size(), 4) << "with a modifier";

        // A screen reader presses it through its action, as a click does.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
        ASSERT_TRUE(accessible && accessible->actionInterface());
        const QStringList actions = accessible->actionInterface()->actionNames();
        // A button may offer a toggle action in place of a press, as a checkable one can, so
        // whichever it names is used.
        const QString press = actions.contains(QAccessibleActionInterface::pressAction())
                                  ? QAccessibleActionInterface::pressAction()
                                  : QAccessibleActionInterface::toggleAction();
        ASSERT_TRUE(actions.contains(press)) << actions.join(u", "_s).toStdString();
        accessible->actionInterface()->doAction(press);
        EXPECT_EQ(clicked.size(), 5) << "the accessible action";

        // Disabled, neither key nor action presses it.
        button->setEnabled(false);
        QTest::keyClick(button, Qt::Key_Return);
        // The interface was fetched while the button was enabled and is used again, as a screen
        // reader that holds on to it would do.
        accessible->actionInterface()->doAction(press);
        EXPECT_EQ(clicked.size(), 5) << "disabled";
        // Takes the whole control away, inner button included, so the next row has the window to
        // itself.
        delete made;
    }
}

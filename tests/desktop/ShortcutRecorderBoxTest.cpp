/*
 * Drives real recorder boxes in a window with synthetic clicks and key events, and checks what
 * they save, cancel, warn about and draw. Keys take two paths: modifier changes go from the
 * scripted keyboard through the monitor to the recording box, while ordinary keys arrive as Qt key
 * events sent to widgets in the window. A click starts recording, which pauses the monitor and
 * makes the box the coordinator's active one; saving or cancelling undoes both. Results land in a
 * Record through the callbacks that addBox installs, so tests read them straight after the last
 * key or click.
 */
#include "desktop/ShortcutRecorderBox.h"

#include "ShortcutKeys.h"

#include "core/AppState.h"
#include "desktop/ShortcutMonitor.h"
#include "desktop/ShortcutRecorderCoordinator.h"
#include "platform/Defaults.h"
#include "support/ScriptedKeyInput.h"
#include "support/TempHome.h"
#include "support/TestPermissions.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

// What one box reported through its callbacks. A test with two boxes gives them separate records
// when it must tell which one saved or cancelled.
struct Record {
    QList<Shortcut> saved;
    int cancels = 0;
};

// Boxes in a window (offscreen) over a scripted keyboard, with the shortcut monitor started on it so the
// modifier changes reach the recording box the way they do on the desktop.
class ShortcutRecorderBoxTest : public ::testing::Test {
protected:
    // The line edit and the blank widget stand for the rest of the window: one can take focus and
    // text, the other is a plain area to click. The window owns both, as it does the boxes added
    // later.
    ShortcutRecorderBoxTest() {
        new QVBoxLayout(&window);
        other = new QLineEdit(&window);
        window.layout()->addWidget(other);
        blank = new QWidget(&window);
        blank->setMinimumSize(50, 50);
        window.layout()->addWidget(blank);
        monitor.onTap = [this](ShortcutAction action) {
            taps.append(action);
        };
        monitor.start();
    }

    // Replaces any onSave and onCancel in the passed options, so a test sets only the others. The
    // callbacks keep a reference to the record, which must therefore outlive the box. The window
    // owns the returned box.
    ShortcutRecorderBox* addBox(Record& record, ShortcutRecorderBox::Options options = {}) {
        options.onSave = [&record](const Shortcut& shortcut) {
            record.saved.append(shortcut);
        };
        options.onCancel = [&record] {
            ++record.cancels;
        };
        auto* box = new ShortcutRecorderBox(std::move(options), monitor, coordinator, &window);
        window.layout()->addWidget(box);
        window.show();
        box->show(); // added to a window already shown
        return box;
    }

    void click(ShortcutRecorderBox* box) { QTest::mouseClick(box->boxButton(), Qt::LeftButton); }

    TempHome home;
    TestPermissions permissions;
    ScriptedKeyInput keys;
    AppState state{Defaults::standard()};
    ShortcutMonitor monitor{state, keys};
    ShortcutRecorderCoordinator coordinator;
    // What the boxes reported; they outlive the window, whose boxes may still call back as it closes.
    Record record;
    Record second;
    // Declared after the monitor and the coordinator, so it is destroyed before them: its boxes
    // were given both and go away while they still exist.
    QWidget window;
    QLineEdit* other;
    QWidget* blank;
    QList<ShortcutAction> taps;
};

} // namespace

TEST_F(ShortcutRecorderBoxTest, EveryKeyHeldDuringTheAttemptIsSavedOnce) {
    ShortcutRecorderBox* box = addBox(record);
    click(box);
    ASSERT_TRUE(box->recording());
    EXPECT_TRUE(monitor.paused());
    EXPECT_EQ(coordinator.activeID(), box->id());

    keys.press(leftCommand);
    keys.press(leftShift);
    keys.release(leftShift);
    EXPECT_EQ(box->held(), (QSet<quint16>{leftCommand, leftShift}));
    keys.release(leftCommand);

    // 55 is Left Command and 56 Left Shift. Shift was already up when Command was released, yet it
    // is saved: a release does not take a key out of the chord, and the save waits until no key is
    // down.
    EXPECT_EQ(record.saved, (QList<Shortcut>{{{55, 56}}}));
    EXPECT_EQ(record.cancels, 0);
    EXPECT_FALSE(box->recording());
    EXPECT_FALSE(monitor.paused());
    EXPECT_EQ(coordinator.activeID(), std::nullopt);
    EXPECT_TRUE(taps.isEmpty()); // the chord being recorded triggers nothing
    // The monitor no longer hands changes to the box.
    keys.tap(leftShift);
    EXPECT_EQ(record.saved.size(), 1);
}

TEST_F(ShortcutRecorderBoxTest, FnAloneIsAChord) {
    ShortcutRecorderBox* box = addBox(record);
    click(box);
    keys.tap(fn);
    EXPECT_EQ(record.saved, (QList<Shortcut>{{{fn}}}));
}

TEST_F(ShortcutRecorderBoxTest, OtherKeysWarnAndGoNowhere) {
    ShortcutRecorderBox* box = addBox(record);
    click(box);
    // Focus is put outside the box on purpose: the recording box must catch the key before the
    // line edit gets it, so the text stays empty.
    other->setFocus();
    QTest::keyClick(other, Qt::Key_A);
    EXPECT_EQ(other->text(), QString());
    EXPECT_EQ(box->inlineWarning(), u"Modifier keys only (Ctrl / Alt / Shift / Super)"_s);
    EXPECT_TRUE(box->recording());
    // Modifier keys' own presses are quiet: their changes come from the monitor.
    QTest::keyClick(other, Qt::Key_Control);
    // The Qt press of Control leaves the earlier warning standing; only the modifier change from
    // the monitor, on the next press, clears it.
    EXPECT_TRUE(box->inlineWarning().has_value());
    keys.press(leftControl);
    EXPECT_EQ(box->inlineWarning(), std::nullopt);
    keys.release(leftControl);
    EXPECT_EQ(record.saved, (QList<Shortcut>{{{leftControl}}}));
}

TEST_F(ShortcutRecorderBoxTest, TheWarningNamesTheKeysOfAPcKeyboardInChinese) {
    Defaults::standard().set(u"language"_s, u"zh-Hans"_s);
    ShortcutRecorderBox* box = addBox(record);
    click(box);
    other->setFocus();
    QTest::keyClick(other, Qt::Key_A);
    EXPECT_EQ(box->inlineWarning(), u"仅支持修饰键（Ctrl / Alt / Shift / Super）"_s);
}

TEST_F(ShortcutRecorderBoxTest, ARejectedChordShowsTheErrorAndRecordingGoesOn) {
    ShortcutRecorderBox::Options options;
    // A returned text rejects the chord and nullopt accepts it. The whole set is compared, so Fn
    // alone is refused while Left Control + Fn passes.
    options.validate = [](const Shortcut& shortcut) -> std::optional<QString> {
        return shortcut.keys == QSet<quint16>{fn} ? std::optional(u"Already used"_s) : std::nullopt;
    };
    ShortcutRecorderBox* box = addBox(record, options);
    click(box);
    keys.tap(fn);
    EXPECT_EQ(box->inlineError(), u"Already used"_s);
    EXPECT_TRUE(box->recording());
    // The rejected keys are dropped, so the next attempt starts empty and Fn is not carried over
    // into it.
    EXPECT_TRUE(box->held().isEmpty());
    keys.press(leftControl);
    EXPECT_EQ(box->inlineError(), std::nullopt);
    keys.press(fn);
    keys.release(fn);
    keys.release(leftControl);
    EXPECT_EQ(record.saved, (QList<Shortcut>{{{leftControl, fn}}}));
}

TEST_F(ShortcutRecorderBoxTest, FlagsWithoutSidesToggleTheChangedKey) {
    ShortcutRecorderBox* box = addBox(record);
    click(box);
    // The flags stay 0x100000 throughout, so they cannot tell a press from a release and each
    // event flips its key. Command goes down, then Fn; the second Fn event lifts Fn but Command is
    // still down, so nothing is saved; the second Command event lifts the last key and saves both.
    keys.sendFlags(leftCommand, 0x100000);
    keys.sendFlags(fn, 0x100000); // Fn has no side bit either way
    EXPECT_EQ(box->held(), (QSet<quint16>{leftCommand, fn}));
    keys.sendFlags(0xffff, 0x100000); // not a table key: no change
    keys.sendFlags(fn, 0x100000);
    EXPECT_TRUE(record.saved.isEmpty());
    keys.sendFlags(leftCommand, 0x100000);
    EXPECT_EQ(record.saved, (QList<Shortcut>{{{leftCommand, fn}}}));
}

TEST_F(ShortcutRecorderBoxTest, EscAndClicksCancel) {
    ShortcutRecorderBox* box = addBox(record);
    const std::function<void()> cancels[] = {
        [&] { QTest::keyClick(box->boxButton(), Qt::Key_Escape); },
        [&] { click(box); },                               // inside: the box's own click
        [&] { QTest::mouseClick(other, Qt::LeftButton); }, // elsewhere in the window
        [&] { QTest::mouseClick(blank, Qt::RightButton); },
        [&] { box->hide(); }, // the box goes away
    };
    int expected = 0;
    for (const auto& cancel : cancels) {
        // Hiding the box is one of the ways to cancel, so the box is shown again before each
        // round.
        box->show();
        click(box);
        ASSERT_TRUE(box->recording());
        keys.press(leftShift); // an attempt under way is dropped
        cancel();
        // Shift went down while the monitor was paused and comes up after the cancel resumed it.
        // That release must neither save a chord nor fire an action.
        keys.release(leftShift);
        EXPECT_FALSE(box->recording());
        // Exactly one more per round: a click must not be reported twice, for instance as a click
        // on the box and again as a click in the window.
        EXPECT_EQ(record.cancels, ++expected);
        EXPECT_FALSE(monitor.paused());
    }
    EXPECT_TRUE(record.saved.isEmpty());
    EXPECT_TRUE(taps.isEmpty());
}

TEST_F(ShortcutRecorderBoxTest, StartingASecondBoxCancelsTheFirst) {
    Record& first = record;
    ShortcutRecorderBox* a = addBox(first);
    ShortcutRecorderBox* b = addBox(second);
    click(a);
    // For the first box this is also a click elsewhere in the window, yet it may report only one
    // cancel. The monitor must end up paused, because the second box is now recording.
    click(b);
    EXPECT_FALSE(a->recording());
    EXPECT_TRUE(b->recording());
    EXPECT_EQ(first.cancels, 1);
    EXPECT_EQ(second.cancels, 0);
    EXPECT_EQ(coordinator.activeID(), b->id());
    EXPECT_TRUE(monitor.paused());
    keys.tap(leftShift);
    EXPECT_TRUE(first.saved.isEmpty());
    EXPECT_EQ(second.saved, QList<Shortcut>{{{leftShift}}});
}

TEST_F(ShortcutRecorderBoxTest, AutoStartRecordsOnceShown) {
    ShortcutRecorderBox::Options options;
    options.autoStartRecording = true;
    ShortcutRecorderBox* box = addBox(record, options);
    EXPECT_FALSE(box->recording()); // on the next turn of the event loop
    QCoreApplication::processEvents();
    EXPECT_TRUE(box->recording());
    // Hiding the whole window cancels as hiding the box itself does.
    window.hide();
    EXPECT_EQ(record.cancels, 1);
}

TEST_F(ShortcutRecorderBoxTest, TheClearButtonNeedsAShortcutAndAnAction) {
    int clears = 0;
    ShortcutRecorderBox::Options options;
    options.shortcut = Shortcut{{fn}};
    options.removeHelpText = u"Remove shortcut"_s;
    options.onClearOrRemove = [&] {
        ++clears;
    };
    options.accessibilityId = u"dictate-shortcut-0"_s;
    ShortcutRecorderBox* box = addBox(record, options);
    ShortcutRecorderBox::Options setOnly;
    setOnly.shortcut = Shortcut{{fn}};
    ShortcutRecorderBox* plain = addBox(record, setOnly);
    ShortcutRecorderBox::Options clearOnly;
    clearOnly.onClearOrRemove = [] {
    };
    ShortcutRecorderBox* empty = addBox(record, clearOnly);
    // isHidden() tells whether the button itself was hidden, whatever its parents' state. Only the
    // box with both a shortcut and an action shows it; having just one of them is not enough.
    EXPECT_FALSE(box->clearButton()->isHidden());
    EXPECT_TRUE(plain->clearButton()->isHidden());
    EXPECT_TRUE(empty->clearButton()->isHidden());
    EXPECT_EQ(box->clearButton()->toolTip(), u"Remove shortcut"_s);
    EXPECT_EQ(box->boxButton()->objectName(), u"dictate-shortcut-0"_s);
    EXPECT_EQ(plain->boxButton()->objectName(), u"shortcut-recorder-button"_s);
    EXPECT_EQ(box->boxButton()->size(), QSize(196, 34));

    QTest::mouseClick(box->clearButton(), Qt::LeftButton);
    EXPECT_EQ(clears, 1);
    EXPECT_FALSE(box->recording()); // the clear button is not the box
    click(box);
    EXPECT_TRUE(box->clearButton()->isHidden()); // not while recording
}

TEST_F(ShortcutRecorderBoxTest, AnEmptyBoxHasADashedBorderAndASetOneASolidBorder) {
    ShortcutRecorderBox* empty = addBox(record);
    ShortcutRecorderBox::Options options;
    options.shortcut = Shortcut{{fn, leftShift}};
    ShortcutRecorderBox* set = addBox(record, options);
    // Counts the distinct colours along the top pixel row. The button is 196 wide, so x from 20 to
    // 175 leaves 20 pixels out at each end, away from the corners. A solid border gives one colour
    // there; a dashed one gives at least two, from dashes and gaps.
    const auto topEdgeColors = [](ShortcutRecorderBox* box) {
        const QImage image = box->boxButton()->grab().toImage();
        QSet<QRgb> colors;
        for (int x = 20; x < 176; ++x) {
            colors.insert(image.pixel(x, 0));
        }
        return colors.size();
    };
    EXPECT_GT(topEdgeColors(empty), 1);
    EXPECT_EQ(topEdgeColors(set), 1);
    // Every state draws: recording with nothing held, with keys held, and with a message.
    click(set);
    // Grabbing forces a paint. The image is not compared, so these calls only show that painting
    // each state runs through.
    set->boxButton()->grab();
    keys.press(leftShift);
    set->boxButton()->grab();
    QTest::keyClick(other, Qt::Key_A);
    set->boxButton()->grab();
    keys.release(leftShift);
}

TEST_F(ShortcutRecorderBoxTest, ApplicationShortcutsDoNotFireWhileRecording) {
    ShortcutRecorderBox* box = addBox(record);
    int triggered = 0;
    auto* action = new QAction(&window);
    action->setShortcut(QKeySequence(u"Ctrl+Q"_s));
    window.addAction(action);
    QObject::connect(action, &QAction::triggered, [&] { ++triggered; });
    window.activateWindow();
    // A window shortcut fires only in the active window, so the test waits for activation. The
    // first Ctrl+Q must trigger the action, or the unchanged count during recording would prove
    // nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 60'000));
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    ASSERT_EQ(triggered, 1); // the shortcut works while idle
    click(box);
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(triggered, 1);
    // The blocked key was not just swallowed: the box handled it as a non-modifier key and warned.
    EXPECT_TRUE(box->inlineWarning().has_value());
}

/*
 * Exercises LiveTextTarget against a scripted desktop: capture() takes the focused field as the
 * target, finish() writes a text at its caret through the target's writer, and the tests compare
 * the field, the outcome and the writer's state afterwards. The outcomes are kept apart by what
 * can be proved: written was read back, writtenUnverified may have landed, notWritten left the
 * field alone. Hooks on the scripted field imitate applications that reformat, refuse, vanish or
 * move the caret. The writer is used under the target's lock, which finish() takes itself, so a
 * test must not hold it while calling finish().
 */
#include "desktop/LiveTextTarget.h"

#include "desktop/LiveTextField.h"
#include "support/ScriptedDesktop.h"
#include "support/TestPermissions.h"

#include <gtest/gtest.h>

namespace {

constexpr qint64 editorPid = 4100;
constexpr qint64 otherPid = 4200;

// An editor with a focused field "Hello world", the caret after "Hello", and a second application.
struct Desk {
    Desk() {
        permissions.accessibility = true;
        app =
            desktop.addApplication(editorPid, QStringLiteral("Editor"), QStringLiteral("org.example.Editor"));
        window = desktop.addWindow(app, QStringLiteral("Notes"));
        field = desktop.addField(window, QStringLiteral("Hello world"), TextRange{5, 0});
        desktop.addApplication(otherPid, QStringLiteral("Other"), QStringLiteral("org.example.Other"));
    }

    std::shared_ptr<LiveTextTarget> capture() {
        // Null when a check fails; the reason is then in LiveTextTarget::lastFailure(). The event
        // callback keeps a pointer to this Desk, so a target must not report events after its Desk
        // is gone.
        auto target = LiveTextTarget::focused();
        if (target) {
            std::lock_guard lock(target->lock);
            target->writer().onEvent = [this](const QString& event, const QVariantMap& fields) {
                events.append({event, fields});
            };
        }
        return target;
    }

    WriteOutcome finish(LiveTextTarget& target, const QString& text) {
        std::lock_guard lock(target.lock);
        return target.writer().finish(text);
    }

    TestPermissions permissions;
    ScriptedDesktop desktop;
    std::shared_ptr<ScriptedElement> app;
    std::shared_ptr<ScriptedElement> window;
    std::shared_ptr<ScriptedElement> field;
    QList<QPair<QString, QVariantMap>> events;
};

// Desk is a plain struct and not part of the fixture, so that the capture test can build a fresh
// one for each case.
class LiveTextTargetTest : public ::testing::Test, public Desk {};

TEST(LiveTextTargetCapture, FailsWithTheReasonOfTheFirstFailingCheck) {
    struct Case {
        const char* reason;
        std::function<void(Desk&)> arrange;
    };
    // Each case breaks one thing on an otherwise good desk and names the reason expected for it.
    // Several causes share a reason: a disabled, secure or protected field is "not_editable" just
    // like static text.
    const Case cases[] = {
        {"accessibility_untrusted",
         [](Desk& t) {
             t.permissions.accessibility = false;
         }},
        {"no_frontmost_app",
         [](Desk& t) {
             t.desktop.setFrontmostWithoutNotice(std::nullopt);
         }},
        {"no_focused_element",
         [](Desk& t) {
             t.app->focused.reset();
         }},
        {"no_focused_element",
         [](Desk& t) {
             // No application on the desk has this pid, so there is a frontmost one but nothing to
             // ask for its focus.
             t.desktop.setFrontmostWithoutNotice(999);
         }},
        {"not_editable",
         [](Desk& t) {
             t.field->roleValue = AccessibleRole::staticText;
         }},
        {"not_editable",
         [](Desk& t) {
             t.field->enabled = false;
         }},
        {"not_editable",
         [](Desk& t) {
             t.field->subroleValue = AccessibleSubrole::secureTextField;
         }},
        {"not_editable",
         [](Desk& t) {
             t.field->protectedContent = true;
         }},
        {"no_window",
         [](Desk& t) {
             t.field->windowElement.reset();
         }},
        {"value_not_string",
         [](Desk& t) {
             t.field->text.reset();
         }},
        {"no_selection",
         [](Desk& t) {
             t.field->selection.reset();
         }},
        {"selection_invalid",
         [](Desk& t) {
             // The range would end at 24, past the 11 characters of the field.
             t.field->selection = TextRange{4, 20};
         }},
        {"selection_invalid",
         [](Desk& t) {
             // The caret sits between the two halves of an emoji's surrogate pair.
             t.field->text = QStringLiteral("ab\U0001F600cd");
             // The emoji takes offsets 2 and 3, so a caret at 3 is within the text's length and
             // still invalid.
             t.field->selection = TextRange{3, 0};
         }},
        {"selection_not_settable",
         [](Desk& t) {
             t.field->selectedRangeSettable = false;
         }},
        {"not_writable",
         [](Desk& t) {
             // Either way of writing is enough, as the value mode test below shows, so both have
             // to be off for the capture to fail.
             t.field->selectedTextSettable = false;
             t.field->valueSettable = false;
         }},
        {"validate_failed",
         [](Desk& t) {
             // The element now belongs to another process than the frontmost application it was
             // found through.
             t.field->pid = 77;
         }},
    };
    for (const Case& c : cases) {
        // A fresh desk keeps one case's damage from deciding the next one's reason.
        Desk fresh;
        c.arrange(fresh);
        EXPECT_EQ(fresh.capture(), nullptr) << c.reason;
        EXPECT_EQ(LiveTextTarget::lastFailure().reason, QString::fromLatin1(c.reason));
    }
}

TEST_F(LiveTextTargetTest, FailureRecordsTheFrontmostApplicationAndIsClearedByTheNextCapture) {
    field->enabled = false;
    ASSERT_EQ(capture(), nullptr);
    EXPECT_EQ(LiveTextTarget::lastFailure().bundleIdentifier, QStringLiteral("org.example.Editor"));
    field->enabled = true;
    ASSERT_NE(capture(), nullptr);
    // The failure is shared state outside any target: a successful capture has to empty it, or a
    // caller would read the old reason.
    EXPECT_FALSE(LiveTextTarget::lastFailure().reason.has_value());
}

TEST_F(LiveTextTargetTest, WritesAtTheCaretAndProvesItByReadingBack) {
    auto target = capture();
    ASSERT_NE(target, nullptr);
    EXPECT_TRUE(target->writer().readsRanges());
    EXPECT_TRUE(target->writer().writesSelectedText());
    EXPECT_EQ(finish(*target, QStringLiteral(", dear")), WriteOutcome::written);
    EXPECT_EQ(field->text, QStringLiteral("Hello, dear world"));
    // The caret was at 5 and the text has 6 characters, so it ends at 11.
    EXPECT_EQ(field->selection, (TextRange{11, 0}));
    std::lock_guard lock(target->lock);
    EXPECT_TRUE(target->writer().isIntact());
    EXPECT_EQ(target->writer().rebaseCount(), 0);
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(LiveTextTargetTest, ReplacesTheSelectionInValueModeAndAfterAnEmoji) {
    field->text = QStringLiteral("\U0001F600 old text");
    // The emoji counts as two units and the space as one, so "old" starts at 3. Three new letters
    // put the caret at 6.
    field->selection = TextRange{3, 3};
    // Without a settable selected text the writer has to replace the whole value, and must then
    // set the caret itself to end up at the same place.
    field->selectedTextSettable = false;
    auto target = capture();
    ASSERT_NE(target, nullptr);
    EXPECT_FALSE(target->writer().writesSelectedText());
    EXPECT_EQ(finish(*target, QStringLiteral("new")), WriteOutcome::written);
    EXPECT_EQ(field->text, QStringLiteral("\U0001F600 new text"));
    EXPECT_EQ(field->selection, (TextRange{6, 0}));
}

TEST_F(LiveTextTargetTest, AnEmptyTextLeavesTheFieldUntouched) {
    auto target = capture();
    ASSERT_NE(target, nullptr);
    // Nothing to insert counts as written, and no write call reaches the field.
    EXPECT_EQ(finish(*target, QString()), WriteOutcome::written);
    EXPECT_TRUE(field->writes.isEmpty());
}

TEST_F(LiveTextTargetTest, ReanchorsAtTheCaretTheUserMovedTo) {
    auto target = capture();
    ASSERT_NE(target, nullptr);
    field->text = QStringLiteral("Hello world!");
    // Both the text and the selection differ from what was captured. The writer takes the new
    // selection as its place, replaces "Hello" there and reports the move once, with the start of
    // the selection as the caret.
    field->selection = TextRange{0, 5};
    EXPECT_EQ(finish(*target, QStringLiteral("Goodbye")), WriteOutcome::written);
    EXPECT_EQ(field->text, QStringLiteral("Goodbye world!"));
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].first, QStringLiteral("voice_anchor_moved"));
    EXPECT_EQ(events[0].second.value(QStringLiteral("caret")).toLongLong(), 0);
    EXPECT_EQ(events[0].second.value(QStringLiteral("reason")).toString(),
              QStringLiteral("content_or_caret_changed"));
    std::lock_guard lock(target->lock);
    EXPECT_EQ(target->writer().rebaseCount(), 1);
}

TEST_F(LiveTextTargetTest, AReformattingFieldIsWrittenButUnverified) {
    // Only the inserted part is changed, yet reading back finds "THERE" where "there" was written,
    // so the text is in the field but not as sent.
    field->reformat = [](const QString& text) {
        return text.toUpper();
    };
    auto target = capture();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(finish(*target, QStringLiteral(" there")), WriteOutcome::writtenUnverified);
    EXPECT_EQ(field->text, QStringLiteral("Hello THERE world"));
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].first, QStringLiteral("voice_write_unverified"));
    EXPECT_EQ(events[0].second.value(QStringLiteral("chars")).toLongLong(), 6);
    std::lock_guard lock(target->lock);
    // The mismatch stays pending on the writer, which is why it no longer counts as intact
    // although the call itself went through.
    EXPECT_EQ(target->writer().pendingRebase(), QStringLiteral("write_unverified"));
    EXPECT_FALSE(target->writer().isIntact());
}

TEST_F(LiveTextTargetTest, AnApplicationThatMovesTheCaretLeavesTheWriteDoneButNotIntact) {
    // The text reads back as sent, so the outcome is still written; the caret is at 0 instead of
    // 11, and that alone costs the intact state.
    field->selectionAfterWrite = TextRange{0, 0};
    auto target = capture();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(finish(*target, QStringLiteral(" there")), WriteOutcome::written);
    std::lock_guard lock(target->lock);
    EXPECT_EQ(target->writer().pendingRebase(), QStringLiteral("caret_moved"));
    EXPECT_FALSE(target->writer().isIntact());
}

TEST_F(LiveTextTargetTest, AnApplicationThatSelectsTheInsertedTextGetsTheCaretAfterIt) {
    // The range 5 to 11 is exactly the inserted text. Left selected, it would be replaced by the
    // next thing typed, so the writer collapses it to a caret at 11.
    field->selectionAfterWrite = TextRange{5, 6};
    auto target = capture();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(finish(*target, QStringLiteral(" there")), WriteOutcome::written);
    EXPECT_EQ(field->selection, (TextRange{11, 0}));
    std::lock_guard lock(target->lock);
    EXPECT_TRUE(target->writer().isIntact());
}

TEST_F(LiveTextTargetTest, AnotherApplicationActivatedMeansNothingIsWritten) {
    auto target = capture();
    ASSERT_NE(target, nullptr);
    desktop.activate(otherPid);
    // Coming back does not repair the target: the change was noticed while it lasted and the
    // failure stays, even though the editor is in front again when finish() runs.
    desktop.activate(editorPid);
    EXPECT_EQ(finish(*target, QStringLiteral("x")), WriteOutcome::notWritten);
    EXPECT_TRUE(field->writes.isEmpty());
    std::lock_guard lock(target->lock);
    EXPECT_EQ(target->writer().failureReason(), QStringLiteral("application_changed"));
    EXPECT_FALSE(target->writer().checkFocus());
}

TEST_F(LiveTextTargetTest, FocusMovingToAnotherFieldIsNoticedByTheObserver) {
    auto target = capture();
    ASSERT_NE(target, nullptr);
    auto search = desktop.addField(window, QString(), TextRange{});
    desktop.focus(search);
    {
        // The block releases the lock before finish() below takes it. The failure is already there
        // without any write having been tried.
        std::lock_guard lock(target->lock);
        EXPECT_EQ(target->writer().failureReason(), QStringLiteral("focus_changed"));
    }
    // Focus is back on the captured field, but the recorded failure still rules out the write.
    desktop.focus(field);
    EXPECT_EQ(finish(*target, QStringLiteral("x")), WriteOutcome::notWritten);
}

TEST_F(LiveTextTargetTest, AFieldThatRefusesTheWriteAndStaysUnchangedIsNotWritten) {
    // The refusal can be believed because the field's text is unchanged afterwards; compare the
    // vanishing field below.
    field->rejectsWrites = true;
    auto target = capture();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(finish(*target, QStringLiteral("x")), WriteOutcome::notWritten);
    std::lock_guard lock(target->lock);
    EXPECT_EQ(target->writer().failureReason(), QStringLiteral("write_rejected"));
}

TEST_F(LiveTextTargetTest, AFieldThatVanishesMidWriteIsNeverWrittenTwice) {
    // The text went in, then the field went away before the call answered: whether it landed cannot be told.
    field->duringWrite = [this] {
        field->insert(QStringLiteral(" there"));
        field->alive = false;
    };
    // The call reports a failure although the text is in. With the field gone there is nothing to
    // read back, and notWritten would invite a second copy of the text.
    field->rejectsWrites = true;
    auto target = capture();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(finish(*target, QStringLiteral(" there")), WriteOutcome::writtenUnverified);
}

TEST_F(LiveTextTargetTest, FocusLostAfterTheWriteCountsAsUnverified) {
    field->duringWrite = [this] {
        // Without a notice no observer can stop the write, so only a check made after it finds the
        // other application in front.
        desktop.setFrontmostWithoutNotice(otherPid);
    };
    auto target = capture();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(finish(*target, QStringLiteral(" there")), WriteOutcome::writtenUnverified);
    // Losing the proof must not lead to another try: one write call and no more.
    EXPECT_EQ(field->writes, QStringList{QStringLiteral(" there")});
}

TEST_F(LiveTextTargetTest, AMismatchedCharacterCountFallsBackToWholeValueReads) {
    // The field claims 3 characters while its value has 11, so its ranges cannot be relied on and
    // the whole value is read instead.
    field->characterCount = 3;
    auto target = capture();
    ASSERT_NE(target, nullptr);
    EXPECT_FALSE(target->writer().readsRanges());
    EXPECT_EQ(finish(*target, QStringLiteral("!")), WriteOutcome::written);
    EXPECT_EQ(field->text, QStringLiteral("Hello! world"));
}

TEST_F(LiveTextTargetTest, AnEmptyFieldReadsRangesWithoutAProbe) {
    field->text = QString();
    // There is no character to try a range read on, so range reading is accepted as it is.
    field->selection = TextRange{0, 0};
    auto target = capture();
    ASSERT_NE(target, nullptr);
    EXPECT_TRUE(target->writer().readsRanges());
}

TEST_F(LiveTextTargetTest, IsIntactTurnsFalseWhenTheUserTypesAfterTheWrite) {
    auto target = capture();
    ASSERT_NE(target, nullptr);
    ASSERT_EQ(finish(*target, QStringLiteral("!")), WriteOutcome::written);
    // Typed at the caret that finish() left, so both the text and the caret move away from what
    // the writer expects.
    field->insert(QStringLiteral("?"));
    std::lock_guard lock(target->lock);
    EXPECT_FALSE(target->writer().isIntact());
}

TEST(LiveTextWriterRanges, ValidRangesNeverSplitASurrogatePair) {
    const QString text = QStringLiteral("a\U0001F600b"); // a, high, low, b
    struct Case {
        qint64 location, length;
        bool valid;
    };
    // Offset 2 lies inside the pair, so a range may neither start nor end there: {1, 1} and {0, 2}
    // both end at 2. A caret at 4, the end of the text, is valid, while 5 is outside even with no
    // length.
    const Case cases[] = {
        {0, 0, true},  {0, 4, true},  {1, 2, true},   {3, 1, true},  {4, 0, true},  {2, 0, false},
        {1, 1, false}, {0, 2, false}, {-1, 1, false}, {0, 5, false}, {5, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LiveTextWriter::isValidTextRange(c.location, c.length, text), c.valid)
            << c.location << "," << c.length;
    }
}

} // namespace

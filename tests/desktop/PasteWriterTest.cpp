/*
 * Runs PasteWriter::paste against a scripted desktop and checks what the target field, the
 * clipboard, the posted key events and the receipt hold afterwards. A paste that goes through
 * saves the previous contents, writes the text, posts a key chord and restores what was there once
 * the clock has moved on; a refused one must leave the clipboard as it was and post nothing. While
 * paste spins the event loop, a timer moves the fake clock. Once that timer is stopped, time moves
 * only through clock.advance, so the moment of a restore can be checked to the millisecond.
 */
#include "desktop/PasteWriter.h"

#include "base/SupportDiagnostics.h"
#include "support/ScriptedDesktop.h"
#include "support/TempHome.h"
#include "support/TestClock.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Made-up process ids. They only have to differ, because the tests name the paste target and the
// application in front by them.
constexpr qint64 pasteEditorPid = 7100;
constexpr qint64 pasteOtherPid = 7200;
constexpr qint64 terminalPid = 7300;

class PasteWriterTest : public ::testing::Test {
protected:
    // Leaves the editor in front with the caret between "a" and "b", so a pasted "X" must give
    // "aXb". The second application is registered but not activated; tests bring it forward to
    // play a user who switches away.
    PasteWriterTest() {
        auto app = desktop.addApplication(pasteEditorPid, QStringLiteral("Editor"),
                                          QStringLiteral("org.example.Editor"));
        field = desktop.addField(desktop.addWindow(app, QStringLiteral("Doc")), QStringLiteral("ab"),
                                 TextRange{1, 0});
        desktop.addApplication(pasteOtherPid, QStringLiteral("Other"), QStringLiteral("org.example.Other"));
        desktop.copyFromOtherApplication(QStringLiteral("previous"));
        // The modifier wait spins the event loop in steps of the current clock; each turn moves it on 20 ms.
        QObject::connect(&ticker, &QTimer::timeout, [this] { clock.advance(20); });
        // An interval of 0 fires on each turn of the event loop, so a wait of three seconds on the
        // fake clock takes about 150 turns instead of three real seconds.
        ticker.start(0);
    }

    // Pastes with the ticker running, then stops it so that later clock.advance calls start from a
    // clock nothing else moves. The ticker is not started again: a second call in the same test
    // would have no moving clock for a modifier wait.
    bool paste(const QString& text, std::optional<qint64> pid = pasteEditorPid,
               PasteWriter::Guards guards = {}) {
        const bool pasted = PasteWriter::paste(text, pid, guards, desktop);
        ticker.stop();
        return pasted;
    }

    // An xterm in front at its prompt, the primary selection holding another application's "selected".
    std::shared_ptr<ScriptedElement> frontXtermWithASelection() {
        auto xterm = desktop.addApplication(terminalPid, QStringLiteral("xterm"), QStringLiteral("XTerm"));
        auto prompt = desktop.addField(desktop.addWindow(xterm, QStringLiteral("sh")), QStringLiteral("$ "),
                                       TextRange{2, 0});
        desktop.activate(terminalPid);
        desktop.primary.copyFromOtherApplication(QStringLiteral("selected"));
        return prompt;
    }

    // Returns the diagnostic records of one event, in the order they were logged. A log that
    // cannot be opened gives an empty list, the same answer as a log without that event.
    QList<QJsonObject> logged(const QString& event) const {
        // Records still waiting to be written would be missed without the flush, and a check for
        // an absent event would then prove nothing.
        SupportDiagnostics::flush();
        QFile file(SupportDiagnostics::logFileURL());
        QList<QJsonObject> records;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                // The piece after the last newline is empty and parses to an empty object; its
                // event name matches nothing asked for here, so it drops out without a special
                // case.
                const QJsonObject record = QJsonDocument::fromJson(line).object();
                if (record.value(QStringLiteral("event")).toString() == event) {
                    records.append(record);
                }
            }
        }
        return records;
    }

    TempHome home;
    TestClock clock;
    ScriptedDesktop desktop;
    // Declared after the clock and therefore destroyed before it, so the timeout callback cannot
    // run on a clock that is already gone.
    QTimer ticker;
    std::shared_ptr<ScriptedElement> field;
};

TEST_F(PasteWriterTest, PastesAtOnceAndPutsThePreviousClipboardBackOnceFetched) {
    EXPECT_TRUE(paste(QStringLiteral("X")));
    EXPECT_EQ(field->text, QStringLiteral("aXb"));
    // One press and one release. The assertion ends the test on any other count, so the indexing
    // below stays in range.
    ASSERT_EQ(desktop.posted.size(), 2u);
    EXPECT_EQ(desktop.posted[0].key, 9);
    EXPECT_TRUE(desktop.posted[0].down);
    EXPECT_EQ(desktop.posted[0].flags, KeyEvents::controlFlag);
    EXPECT_FALSE(desktop.posted[1].down);
    // Marked for clipboard tools while it is ours.
    const std::vector<Pasteboard::Item> items = desktop.items();
    ASSERT_EQ(items.size(), 1u);
    QStringList types;
    for (const auto& [type, data] : items.front().representations) {
        types.append(type);
    }
    EXPECT_TRUE(types.contains(QStringLiteral("org.nspasteboard.TransientType")));
    EXPECT_TRUE(types.contains(QStringLiteral("org.nspasteboard.ConcealedType")));
    EXPECT_TRUE(types.contains(QStringLiteral("x-kde-passwordManagerHint")));

    // The restore is due 300 ms after the fetch, which here happens during the paste itself: at
    // 299 ms the text must still be there, and one millisecond later the old contents are back.
    clock.advance(299);
    EXPECT_EQ(desktop.clipboardText(), QStringLiteral("X"));
    clock.advance(1);
    EXPECT_EQ(desktop.clipboardText(), QStringLiteral("previous"));
    // With no modifier held there is no wait, and so no record of one.
    EXPECT_TRUE(logged(QStringLiteral("paste_modifier_wait")).isEmpty());
}

TEST_F(PasteWriterTest, WaitsForTheShortcutsModifiersToBeReleased) {
    // The keys come up 150 ms from now. With steps of 20 ms the clock reads 140 after seven turns
    // and 160 after eight, so the release is first visible at 160; the upper bound of 180 leaves
    // room for one more turn.
    desktop.holdModifiers(PasteWriter::shiftMask | PasteWriter::controlMask, clock.uptimeMs() + 150);
    EXPECT_TRUE(paste(QStringLiteral("X")));
    const QList<QJsonObject> waits = logged(QStringLiteral("paste_modifier_wait"));
    ASSERT_EQ(waits.size(), 1);
    EXPECT_GE(waits[0].value(QStringLiteral("waited_ms")).toInt(), 150);
    EXPECT_LE(waits[0].value(QStringLiteral("waited_ms")).toInt(), 180);
    EXPECT_TRUE(waits[0].value(QStringLiteral("cleared")).toBool());
    EXPECT_TRUE(waits[0].value(QStringLiteral("allowed")).toBool());
}

TEST_F(PasteWriterTest, AfterThreeSecondsOnlyAHeldFnLetsThePasteGo) {
    // No release time is given, so the key stays down for the whole wait. The record then says
    // both that the modifiers did not clear and that the paste was allowed.
    desktop.holdModifiers(PasteWriter::fnMask);
    EXPECT_TRUE(paste(QStringLiteral("X")));
    QList<QJsonObject> waits = logged(QStringLiteral("paste_modifier_wait"));
    ASSERT_EQ(waits.size(), 1);
    EXPECT_FALSE(waits[0].value(QStringLiteral("cleared")).toBool());
    EXPECT_TRUE(waits[0].value(QStringLiteral("allowed")).toBool());
    EXPECT_EQ(waits[0].value(QStringLiteral("held")).toString(), QStringLiteral("fn"));
    EXPECT_GE(waits[0].value(QStringLiteral("waited_ms")).toInt(), 3000);
}

TEST_F(PasteWriterTest, HeldCommandAndShiftRefuseThePasteAndLeaveTheClipboardAlone) {
    desktop.holdModifiers(PasteWriter::commandMask | PasteWriter::shiftMask);
    // The change count also catches a write that was undone again, which comparing the clipboard's
    // text before and after would miss.
    const qint64 before = desktop.changeCount();
    EXPECT_FALSE(paste(QStringLiteral("X")));
    const QList<QJsonObject> waits = logged(QStringLiteral("paste_modifier_wait"));
    ASSERT_EQ(waits.size(), 1);
    EXPECT_FALSE(waits[0].value(QStringLiteral("allowed")).toBool());
    EXPECT_EQ(waits[0].value(QStringLiteral("held")).toString(), QStringLiteral("shift,command"));
    EXPECT_EQ(desktop.changeCount(), before);
    EXPECT_TRUE(desktop.posted.empty());
}

TEST_F(PasteWriterTest, RefusesWithoutTouchingTheClipboardWhenTheRoundOrTheTargetIsGone) {
    struct Case {
        const char* what;
        std::optional<qint64> pid;
        PasteWriter::Guards guards;
        bool switchFirst;
    };
    // The first guard says whether the round is still current, the second whether it was
    // interrupted; a guard left empty does not stop a paste. The switch has to stay last: nothing
    // activates the editor again, so a case after it would be refused for the wrong reason.
    const Case cases[] = {
        {"round no longer current", pasteEditorPid, {[] { return false; }, {}}, false},
        {"round interrupted",
         pasteEditorPid,
         {{},
          [] {
              return true;
          }},
         false},
        {"no target process", std::nullopt, {}, false},
        {"user switched application", pasteEditorPid, {}, true},
    };
    for (const Case& c : cases) {
        if (c.switchFirst) {
            desktop.activate(pasteOtherPid);
        }
        // Counted after the switch, so that only the paste itself can account for a difference.
        const qint64 before = desktop.changeCount();
        EXPECT_FALSE(PasteWriter::paste(QStringLiteral("X"), c.pid, c.guards, desktop)) << c.what;
        EXPECT_EQ(desktop.changeCount(), before) << c.what;
        EXPECT_TRUE(desktop.posted.empty()) << c.what;
    }
}

TEST_F(PasteWriterTest, ASwitchAfterTheTextIsOnTheClipboardPutsThePreviousBackAtOnce) {
    int asked = 0;
    PasteWriter::Guards guards{[&] {
                                   // The guard is asked several times during one paste, and the
                                   // third time falls after the text was written. The number
                                   // follows the order of checks inside paste: another check
                                   // before the write would move the switch ahead of it, and the
                                   // restore would no longer be exercised.
                                   if (++asked == 3) {
                                       desktop.activate(pasteOtherPid);
                                   }
                                   return true;
                               },
                               {}};
    EXPECT_FALSE(paste(QStringLiteral("X"), pasteEditorPid, guards));
    // The clock is not advanced first: with no key posted there is no fetch to wait for, so the
    // restore must not be left to the 300 ms timer.
    EXPECT_EQ(desktop.clipboardText(), QStringLiteral("previous"));
    EXPECT_TRUE(desktop.posted.empty());
    EXPECT_EQ(field->text, QStringLiteral("ab"));
}

TEST_F(PasteWriterTest, ARestoreGivesWayToAnotherApplicationsCopy) {
    EXPECT_TRUE(paste(QStringLiteral("X")));
    desktop.copyFromOtherApplication(QStringLiteral("newer"));
    // This is the moment the restore would be due. Putting "previous" back now would destroy what
    // the user copied in the meantime.
    clock.advance(300);
    EXPECT_EQ(desktop.clipboardText(), QStringLiteral("newer"));
}

TEST_F(PasteWriterTest, AnEmptyClipboardIsEmptyAgainAfterTheRestore) {
    // Having had nothing on the clipboard is a state to restore as well; otherwise the pasted text
    // would stay behind.
    desktop.clearContents();
    EXPECT_TRUE(paste(QStringLiteral("X")));
    clock.advance(300);
    EXPECT_TRUE(desktop.items().empty());
}

TEST_F(PasteWriterTest, TheClipboardServesATargetThatHasNotFetchedYet) {
    field->alive = false; // the target is slow: nothing has asked for the text at 0.3 s
    EXPECT_TRUE(paste(QStringLiteral("X")));
    clock.advance(300);
    EXPECT_EQ(desktop.clipboardText(), QStringLiteral("X"));
    // 300 + 3000 ms after the paste the waiting ends, fetched or not, so a target that never asks
    // cannot keep the previous contents away for good.
    clock.advance(3000);
    EXPECT_EQ(desktop.clipboardText(), QStringLiteral("previous"));
}

TEST_F(PasteWriterTest, TerminalsGetControlShiftV) {
    auto terminal =
        desktop.addApplication(terminalPid, QStringLiteral("Terminal"), QStringLiteral("org.gnome.Terminal"));
    auto prompt = desktop.addField(desktop.addWindow(terminal, QStringLiteral("bash")), QStringLiteral("$ "),
                                   TextRange{2, 0});
    desktop.activate(terminalPid);
    // The paste is called directly because the helper takes no receipt. No modifier is held, so
    // paste does not need the ticker to move the clock.
    ticker.stop();
    auto receipt = std::make_shared<PasteWriter::Receipt>();
    EXPECT_TRUE(PasteWriter::paste(QStringLiteral("ls"), terminalPid, {}, desktop, receipt));
    EXPECT_EQ(prompt->text, QStringLiteral("$ ls"));
    EXPECT_EQ(desktop.posted.at(0).flags, KeyEvents::controlFlag | KeyEvents::shiftFlag);
    // The prompt took the text while the key event was handled, so the receipt already says
    // fetched before any time has passed.
    EXPECT_EQ(PasteWriter::served(*receipt), PasteWriter::Served::fetched);
}

TEST(PasteWriterChords, EachApplicationGetsThePasteItsDefaultsBind) {
    using Chord = PasteWriter::Chord;
    // Each identity is the kind of string an application is registered with in these tests: a
    // desktop id or a window class. Both forms have to be listed, since the same program can
    // appear under either.
    const std::pair<const char*, Chord> cases[] = {
        {"org.gnome.TextEditor", Chord::controlV},
        // Editors with a terminal inside paste with Ctrl+V: Ctrl+Shift+V opens a preview there.
        {"Code", Chord::controlV},
        {"com.microsoft.VSCode", Chord::controlV},
        {"Alacritty", Chord::controlShiftV},
        {"com.apple.Terminal", Chord::controlShiftV},
        {"Gnome-terminal", Chord::controlShiftV},
        {"org.gnome.Ptyxis", Chord::controlShiftV},
        {"kitty", Chord::controlShiftV},
        {"foot", Chord::controlShiftV},
        // xterm has no paste on Ctrl+Shift+V (it types ^V); Shift+Insert pastes the primary selection.
        {"XTerm", Chord::shiftInsert},
        {"UXTerm", Chord::shiftInsert},
        // Nor has rxvt-unicode, by its class and by its instance name.
        {"URxvt", Chord::shiftInsert},
        {"urxvt", Chord::shiftInsert},
    };
    for (const auto& [identity, chord] : cases) {
        EXPECT_EQ(PasteWriter::chordFor(QString::fromLatin1(identity)), chord) << identity;
    }
}

// xterm pastes the primary selection on Shift+Insert: the text goes there and to the clipboard, and both get
// their previous contents back once the text was fetched.
TEST_F(PasteWriterTest, XtermGetsShiftInsertWithTheTextInThePrimarySelection) {
    auto prompt = frontXtermWithASelection();
    ticker.stop();
    auto receipt = std::make_shared<PasteWriter::Receipt>();
    EXPECT_TRUE(PasteWriter::paste(QStringLiteral("ls -l"), terminalPid, {}, desktop, receipt));
    EXPECT_EQ(prompt->text, QStringLiteral("$ ls -l"));
    ASSERT_EQ(desktop.posted.size(), 2u);
    EXPECT_EQ(desktop.posted[0].key, 114);
    EXPECT_EQ(desktop.posted[0].flags, KeyEvents::shiftFlag);
    EXPECT_EQ(PasteWriter::served(*receipt), PasteWriter::Served::fetched);
    // The clipboard carries the text too, although the chord makes xterm read the primary
    // selection. Both are restored by the same 300 ms step below.
    EXPECT_EQ(desktop.clipboardText(), QStringLiteral("ls -l"));
    clock.advance(300);
    EXPECT_EQ(desktop.primary.text(), QStringLiteral("selected"));
    EXPECT_EQ(desktop.clipboardText(), QStringLiteral("previous"));
    // The restore takes the text away again but must not change the receipt's answer.
    EXPECT_EQ(PasteWriter::served(*receipt), PasteWriter::Served::fetched);

    // A primary selection that cannot be taken would paste the old selection: nothing is posted.
    desktop.posted.clear();
    desktop.primary.refusesWrites = true;
    EXPECT_FALSE(PasteWriter::paste(QStringLiteral("pwd"), terminalPid, {}, desktop));
    EXPECT_TRUE(desktop.posted.empty());
    EXPECT_EQ(desktop.primary.text(), QStringLiteral("selected"));
    // The clock has not moved since the refusal, so the clipboard must already hold its old
    // contents and not wait for a timed restore.
    EXPECT_EQ(desktop.clipboardText(), QStringLiteral("previous"));
}

// An application that owns both selections and has stopped answering holds the paste once: the save of both
// shares one bound, so the clipboard's read, after the primary selection's used it up, has no time of its
// own. Nothing of theirs is saved, and the text is pasted all the same.
TEST_F(PasteWriterTest, AHungOwnerOfBothSelectionsHoldsThePasteOnlyOnce) {
    auto prompt = frontXtermWithASelection();
    desktop.primary.owner.hangs = true;
    desktop.clipboardOwner.hangs = true;
    ticker.stop();
    EXPECT_TRUE(PasteWriter::paste(QStringLiteral("ls -l"), terminalPid, {}, desktop));
    EXPECT_EQ(prompt->text, QStringLiteral("$ ls -l"));
    // The first read gets what is left of the shared bound, more than 0 and at most 1500 ms. The
    // hang uses that up, which leaves exactly 0 for the clipboard. Reading the two in the other
    // order would swap these expectations.
    ASSERT_EQ(desktop.primary.owner.msLeftAtEachRead.size(), 1u);
    EXPECT_GT(desktop.primary.owner.msLeftAtEachRead[0], 0);
    EXPECT_LE(desktop.primary.owner.msLeftAtEachRead[0], 1500);
    EXPECT_EQ(desktop.clipboardOwner.msLeftAtEachRead, std::vector<qint64>{0});
}

// Where the target never fetches the text the paste did not land, and where another application takes the
// selection first nothing is known: neither counts as served.
TEST_F(PasteWriterTest, APasteNobodyFetchedIsNotServed) {
    field->alive = false;
    ticker.stop();
    auto unfetched = std::make_shared<PasteWriter::Receipt>();
    EXPECT_TRUE(PasteWriter::paste(QStringLiteral("X"), pasteEditorPid, {}, desktop, unfetched));
    EXPECT_EQ(PasteWriter::served(*unfetched), PasteWriter::Served::waiting);
    // The 300 ms delay plus the 3000 ms limit for a slow target. Only then does waiting turn into
    // unfetched, and the clipboard is restored at the same point.
    clock.advance(3300);
    EXPECT_EQ(PasteWriter::served(*unfetched), PasteWriter::Served::unfetched);
    EXPECT_EQ(desktop.clipboardText(), QStringLiteral("previous"));

    auto overtaken = std::make_shared<PasteWriter::Receipt>();
    // The field still does not fetch, so the other application's copy is certain to come first.
    // The first paste has finished by now, and its restore cannot disturb this one.
    EXPECT_TRUE(PasteWriter::paste(QStringLiteral("X"), pasteEditorPid, {}, desktop, overtaken));
    desktop.copyFromOtherApplication(QStringLiteral("newer"));
    EXPECT_EQ(PasteWriter::served(*overtaken), PasteWriter::Served::overtaken);
    clock.advance(300);
    // Overtaken is final: the time of the restore passes without changing the answer or the newer
    // copy.
    EXPECT_EQ(PasteWriter::served(*overtaken), PasteWriter::Served::overtaken);
    EXPECT_EQ(desktop.clipboardText(), QStringLiteral("newer"));
}

TEST_F(PasteWriterTest, AClipboardThatCannotBeTakenLosesNothing) {
    // Taking the clipboard fails, so a posted chord would paste "previous" into the field. The
    // paste has to stop before the keys.
    desktop.clipboardRefusesWrites = true;
    EXPECT_FALSE(paste(QStringLiteral("X")));
    EXPECT_EQ(desktop.clipboardText(), QStringLiteral("previous"));
    EXPECT_TRUE(desktop.posted.empty());
}

TEST(PasteWriterNames, HeldModifiersAreNamedInTableOrder) {
    EXPECT_EQ(PasteWriter::heldModifierNames(0), QStringList());
    // The mask has five bits set, 0x800000, 0x100000, 0x80000, 0x40000 and 0x20000, and each gives
    // one name.
    EXPECT_EQ(PasteWriter::heldModifierNames(0x9E0000),
              (QStringList{QStringLiteral("shift"), QStringLiteral("control"), QStringLiteral("option"),
                           QStringLiteral("command"), QStringLiteral("fn")}));
    // The order in which the bits are combined plays no part: the larger one is written first
    // here, and "shift" still leads the list.
    EXPECT_EQ(PasteWriter::heldModifierNames(0x100000 | 0x20000),
              (QStringList{QStringLiteral("shift"), QStringLiteral("command")}));
}

} // namespace

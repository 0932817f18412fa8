#include "RoundControllerFixture.h"

#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "core/CommandRule.h"
#include "history/HistoryEntry.h"
#include "platform/Workspace.h"
#include "round/RoundInputWatch.h"

#include "support/RecordingKeyEvents.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QSet>
#include <QTimer>

using namespace Qt::StringLiterals;

TEST_F(ControllerTest, MainRoadDeliversCleanTextAndKeepsItInHistory) {
    controller();
    pressShortcut();
    ASSERT_TRUE(controller().busy());
    ASSERT_TRUE(controller().isRecording());
    EXPECT_TRUE(keyInput.intercepting()) << "Esc and Return belong to the round";
    ASSERT_TRUE(draftFileExists());
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    EXPECT_FALSE(controller().isRecording());
    ASSERT_TRUE(waitForIdle());

    EXPECT_EQ(field->text, u"Hello world."_s);
    EXPECT_FALSE(returnPosted()) << "nobody asked to send";
    EXPECT_FALSE(surface->capsule.has_value());
    EXPECT_EQ(surface->cues, (QStringList{u"start"_s, u"stop"_s}));
    EXPECT_FALSE(surface->muted);
    QCoreApplication::processEvents();
    EXPECT_FALSE(keyInput.intercepting());

    // The history database, opened afresh, holds the round with its recording; the draft is gone.
    const QList<HistoryEntry> stored = storedEntries();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].id, controller().utteranceID());
    EXPECT_EQ(stored[0].raw, u"hello world"_s);
    EXPECT_EQ(stored[0].clean, u"Hello world."_s);
    EXPECT_EQ(stored[0].failure, std::nullopt);
    EXPECT_GE(stored[0].audioMs, 600);
    EXPECT_EQ(stored[0].app, u"Editor"_s);
    EXPECT_TRUE(history->hasAudio(stored[0].id));
    ASSERT_TRUE(waitUntil([&] { return !draftFileExists(); }));

    // Every event of the round carries the one trace id.
    SupportDiagnostics::flush();
    const QStringList traces =
        tracesOf({u"record_start"_s, u"dictation_target_captured"_s, u"record_stop"_s, u"speech_done"_s,
                  u"result_delivered"_s, u"history_saved"_s, u"utterance_done"_s});
    ASSERT_EQ(traces.size(), 7);
    EXPECT_EQ(QSet<QString>(traces.begin(), traces.end()).size(), 1);
    EXPECT_FALSE(traces[0].isEmpty());
    const QList<QJsonObject> delivered = loggedRecords(u"result_delivered"_s);
    EXPECT_EQ(delivered[0].value(u"method"_s).toString(), u"ax_direct"_s);
    EXPECT_EQ(loggedRecords(u"speech_done"_s)[0].value(u"code"_s).toString(), u"ok"_s);

    // The recognizer's tokens went to the round's journal.
    {
        std::lock_guard guard(journalLock);
        EXPECT_EQ(journalTraces, QStringList{traces[0]});
        ASSERT_FALSE(journalTokens.isEmpty());
        EXPECT_TRUE(journalTokens[0].startsWith(u"journal-"_s + traces[0]));
    }

    // The clean-up request carried the recognizer's text and the application's context.
    const QList<StandInBackend::Request> cleanups = backend.requests(u"v1/cleanup");
    ASSERT_EQ(cleanups.size(), 1);
    EXPECT_EQ(cleanups[0].json().value(u"text"_s).toString(), u"hello world"_s);
    EXPECT_EQ(cleanups[0].json().value(u"count"_s), QJsonValue(false));
}

TEST_F(ControllerTest, ReturnDuringTheRoundSendsAfterAnIntactWrite) {
    controller();
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    keyInput.tap(returnKey); // intercepted: stops the round and asks to send
    ASSERT_TRUE(waitUntil([&] { return !controller().isRecording(); }));
    EXPECT_TRUE(controller().sendAfter());
    ASSERT_TRUE(waitForIdle());
    EXPECT_EQ(field->text, u"Hello world."_s);
    EXPECT_FALSE(returnPosted()) << "Return waits 0.25 s";
    ASSERT_TRUE(waitUntil([&] { return returnPosted(); }, 30'000));
}

// The desktop's key feed reports the keys the round posts like any other (XInput's raw events do): the paste
// chord is no sign that the user went on typing, and Return still follows the pasted text.
TEST_F(ControllerTest, ThePastesOwnChordDoesNotTakeBackTheSend) {
    constexpr quint16 vKey = 9;
    field->rejectsWrites = true;
    desktop.beforeKey = [&] {
        keyInput.tap(vKey);
    };
    watchOtherInput(*monitor, controller());
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    keyInput.tap(returnKey);
    ASSERT_TRUE(waitForIdle());
    EXPECT_EQ(field->text, u"Hello world."_s);
    ASSERT_TRUE(waitUntil([&] { return returnPosted(); }));
    EXPECT_FALSE(surface->capsule);
}

// The application's wiring: an application coming in front reaches the round.
static std::unique_ptr<WorkspaceObservation> watchActivation(ScriptedDesktop& desktop,
                                                             RoundController& controller) {
    QPointer<RoundController> c(&controller);
    return desktop.observeActivation([c](qint64) {
        runOn(c, [c] {
            if (c) {
                c->applicationActivated();
            }
        });
    });
}

// Return goes only where the text went, and only into a field as the round left it. When it cannot, the
// user who asked to send is told in the capsule, with the text.
TEST_F(ControllerTest, ASendThatCannotFollowTheTextIsSaidInTheCapsule) {
    constexpr qint64 otherPid = 4202;
    const auto other = desktop.addApplication(otherPid, u"Other"_s, u"org.example.Other"_s);
    const auto otherField =
        desktop.addField(desktop.addWindow(other, u"Other"_s), QString(), TextRange{0, 0});
    struct Case {
        const char* name;
        std::function<void()> atTheStart;
        std::function<void()> beforeReturn;  // during the round
        std::function<void()> afterReturn;   // while the round finishes, before the text lands
        std::function<void()> atTheRoundEnd; // within the 0.25 s before Return
        QString editorHolds;
        QString otherHolds;
    };
    const Case cases[] = {
        {"the user typed in the field", {}, {}, {}, [&] { field->insert(u"!"_s); }, u"Hello world.!"_s, {}},
        {"another application came in front (after a paste)",
         [&] { field->rejectsWrites = true; },
         {},
         {},
         [&] { desktop.activate(otherPid); },
         u"Hello world."_s,
         {}},
        // With no field to write into at the start, the round holds nothing that the move could withdraw.
        {"the text went to another application than the round began in",
         [&] { editor->focused.reset(); },
         [&] { desktop.activate(otherPid); },
         {},
         {},
         {},
         u"Hello world."_s},
        // The move takes the field, and the send with it, before the delivery: the text goes to the
        // application in front.
        {"another application came in front after Return",
         {},
         {},
         [&] { desktop.activate(otherPid); },
         {},
         {},
         u"Hello world."_s},
    };
    RoundController& round = controller();
    const auto activation = watchActivation(desktop, round);
    // The round takes Return on a later turn of the loop: a move meant for after it comes after that.
    std::function<void()> afterReturn;
    esc->onEnter = [&] {
        round.sendAfterPaste();
        if (afterReturn) {
            afterReturn();
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.activate(editorPid);
        editor->focused = field;
        field->text = QString();
        field->selection = TextRange{0, 0};
        field->rejectsWrites = false;
        otherField->text = QString();
        otherField->selection = TextRange{0, 0};
        desktop.posted.clear();
        if (c.atTheStart) {
            c.atTheStart();
        }
        surface->roundEnded = c.atTheRoundEnd;
        pressShortcut();
        ASSERT_TRUE(waitForText(u"hello world"_s));
        if (c.beforeReturn) {
            c.beforeReturn();
        }
        afterReturn = c.afterReturn;
        keyInput.tap(returnKey);
        ASSERT_TRUE(waitForIdle());
        surface->roundEnded = nullptr;
        ASSERT_TRUE(waitUntil([&] { return surface->capsule.has_value(); }));
        EXPECT_EQ(surface->capsule->text, u"Hello world."_s);
        EXPECT_EQ(surface->capsule->message, u"Text written, not sent"_s);
        EXPECT_EQ(field->text, c.editorHolds);
        EXPECT_EQ(otherField->text, c.otherHolds);
        EXPECT_FALSE(returnPosted());
    }
}

// Only a send the user still stands by is reported: a round without one, or one the user took back with a
// click, says nothing when the text lands in the application now in front.
TEST_F(ControllerTest, AMoveWithoutAStandingSendSaysNothing) {
    constexpr qint64 otherPid = 4202;
    const auto other = desktop.addApplication(otherPid, u"Other"_s, u"org.example.Other"_s);
    const auto otherField =
        desktop.addField(desktop.addWindow(other, u"Other"_s), QString(), TextRange{0, 0});
    struct Case {
        const char* name;
        bool returnThenClick; // else the shortcut stops the round
    };
    const Case cases[] = {{"stopped with the shortcut", false}, {"Return, then a click", true}};
    RoundController& round = controller();
    const auto activation = watchActivation(desktop, round);
    watchOtherInput(*monitor, round);
    // The round takes Return on a later turn of the loop; the user moves on after that.
    std::function<void()> afterReturn;
    esc->onEnter = [&] {
        round.sendAfterPaste();
        if (afterReturn) {
            afterReturn();
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.activate(editorPid);
        field->text = QString();
        otherField->text = QString();
        otherField->selection = TextRange{0, 0};
        surface->results.clear();
        pressShortcut();
        ASSERT_TRUE(waitForText(u"hello world"_s));
        if (c.returnThenClick) {
            afterReturn = [&] {
                ASSERT_TRUE(round.sendAfter());
                keyInput.click();
                desktop.activate(otherPid);
            };
            keyInput.tap(returnKey);
        } else {
            pressShortcut();
            desktop.activate(otherPid);
        }
        ASSERT_TRUE(waitForIdle());
        EXPECT_EQ(otherField->text, u"Hello world."_s);
        EXPECT_EQ(field->text, QString());
        EXPECT_TRUE(surface->results.isEmpty());
        EXPECT_FALSE(returnPosted());
    }
}

TEST_F(ControllerTest, FailedCleanupDeliversTheRawText) {
    backend.on("POST", "v1/cleanup", StandInBackend::Reply::status(500));
    controller();
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle());
    EXPECT_EQ(field->text, u"hello world"_s);
    const QList<HistoryEntry> stored = storedEntries();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].failure, HistoryFailureStage::cleanup);
    EXPECT_EQ(stored[0].clean, u"hello world"_s);
    SupportDiagnostics::flush();
    EXPECT_EQ(loggedRecords(u"cleanup_fallback"_s).size(), 1);
    EXPECT_EQ(loggedRecords(u"cleanup_budget_fallback"_s).size(), 1);
}

TEST_F(ControllerTest, GarbageFromTheBackendIsNotDelivered) {
    // An answer many times longer than what was said is not a clean-up of it.
    backend.on("POST", "v1/cleanup",
               StandInBackend::Reply::json(QJsonObject{{u"text"_s, QString(200, u'x')}}));
    controller();
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle());
    EXPECT_EQ(field->text, u"hello world"_s);
}

TEST_F(ControllerTest, RejectedWriteFallsBackToPaste) {
    field->rejectsWrites = true;
    controller();
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle());
    EXPECT_EQ(field->text, u"Hello world."_s);
    SupportDiagnostics::flush();
    const QList<QJsonObject> delivered = loggedRecords(u"result_delivered"_s);
    ASSERT_EQ(delivered.size(), 1);
    EXPECT_EQ(delivered[0].value(u"method"_s).toString(), u"clipboard_paste"_s);
    EXPECT_EQ(delivered[0].value(u"reason"_s).toString(), u"replace_failed"_s);
    EXPECT_EQ(storedEntries().size(), 1);
}

TEST_F(ControllerTest, CleanupAndWriteFailingShowTheTextInTheCapsule) {
    backend.on("POST", "v1/cleanup", StandInBackend::Reply::status(503));
    field->rejectsWrites = true;
    desktop.clipboardRefusesWrites = true;
    controller();
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle());
    EXPECT_TRUE(field->writes.isEmpty());
    ASSERT_TRUE(surface->capsule.has_value());
    EXPECT_EQ(surface->capsule->text, u"hello world"_s);
    EXPECT_EQ(surface->capsule->message, u"Text preserved"_s);
    SupportDiagnostics::flush();
    EXPECT_EQ(loggedRecords(u"result_delivered"_s)[0].value(u"reason"_s).toString(), u"paste_failed"_s);
    const QList<HistoryEntry> stored = storedEntries();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].raw, u"hello world"_s);
}

TEST_F(ControllerTest, EscKeepsWhatWasSaidInHistory) {
    controller();
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    const QString trace = controller().diagnosticTrace();
    // Let more of the recording reach the round so it holds voiced audio.
    ASSERT_TRUE(recognizer.waitUntil(
        [](const QList<StandInRecognizer::Connection>& all) { return all.value(0).audioMs() >= 900; }));
    keyInput.tap(escape);
    ASSERT_TRUE(waitUntil([&] { return !controller().busy(); }));
    EXPECT_TRUE(controller().cancelled());
    EXPECT_NE(controller().diagnosticTrace(), trace);
    EXPECT_TRUE(surface->cues.contains(u"cancel"_s));
    EXPECT_TRUE(field->writes.isEmpty());
    const QList<HistoryEntry> stored = storedEntries();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].raw, u"hello world"_s);
    EXPECT_EQ(stored[0].failure, HistoryFailureStage::interrupted);
    EXPECT_FALSE(stored[0].cancelled);
    EXPECT_TRUE(history->hasAudio(stored[0].id));
    ASSERT_TRUE(waitUntil([&] { return !draftFileExists(); }));
    // A second Esc after the end does nothing.
    keyInput.tap(escape);
    QCoreApplication::processEvents();
    SupportDiagnostics::flush();
    EXPECT_EQ(loggedRecords(u"record_cancelled"_s).size(), 1);
}

TEST_F(ControllerTest, EscWithLittleAudioKeepsACancelledEntry) {
    useRecording(tonePCM(300));
    recognizer.setScript(
        StandInRecognizer::Script().at(100, {StandInRecognizer::Token::interim(u"hi"_s, 0, 90)}));
    controller();
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hi"_s));
    keyInput.tap(escape);
    ASSERT_TRUE(waitUntil([&] { return !controller().busy(); }));
    const QList<HistoryEntry> stored = storedEntries();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].raw, u"hi"_s);
    EXPECT_TRUE(stored[0].cancelled);
    EXPECT_EQ(stored[0].failure, std::nullopt);
}

TEST_F(ControllerTest, VoiceCommandIsPerformedInsteadOfText) {
    RecordingKeyEvents typed;
    AppState::shared().setCommands(true);
    AppState::shared().setVoiceCommands({CommandRule{{}, {u"send it"_s}, u"/send"_s, true}});
    editor = desktop.addApplication(5101, u"Terminal"_s, u"com.apple.Terminal"_s);
    const auto window = desktop.addWindow(editor, u"zsh"_s);
    field = desktop.addField(window, QString(), TextRange{0, 0});
    desktop.activate(5101);
    using Token = StandInRecognizer::Token;
    recognizer.setScript(StandInRecognizer::Script().at(300, {Token::final(u"send it"_s, 0, 280)}));
    controller();
    pressShortcut();
    EXPECT_TRUE(controller().commandAllowed());
    ASSERT_TRUE(waitForText(u"send it"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle());
    SupportDiagnostics::flush();
    EXPECT_EQ(loggedRecords(u"command_performed"_s).size(), 1);
    EXPECT_TRUE(backend.requests(u"v1/cleanup").isEmpty());
    EXPECT_TRUE(storedEntries().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return !draftFileExists(); }));
    // The text, then Return a moment later.
    ASSERT_TRUE(waitUntil([&] { return typed.actionCount() >= 7; }));
    EXPECT_EQ(typed.actionChars(), u"/send"_s);
    EXPECT_EQ(typed.actions().last().virtualKey, returnKey);
}

// The command's Return is for the terminal: it goes only once the round has let go of Return, which would
// otherwise take it for the user's own.
TEST_F(ControllerTest, SayingReturnInGnomeTerminalPressesReturnOnce) {
    RecordingKeyEvents typed;
    QList<bool> heldByTheRound;
    typed.onAction = [&](const RecordingKeyEvents::Action&) {
        heldByTheRound.append(keyInput.interceptedKeys().contains(returnKey));
    };
    AppState::shared().setCommands(true);
    AppState::shared().setVoiceCommands(CommandRule::builtInRules());
    editor = desktop.addApplication(5102, u"Terminal"_s, u"org.gnome.Terminal"_s);
    field = desktop.addField(desktop.addWindow(editor, u"bash"_s), u"$ "_s, TextRange{2, 0});
    desktop.activate(5102);
    using Token = StandInRecognizer::Token;
    recognizer.setScript(StandInRecognizer::Script().at(300, {Token::final(u"回车"_s, 0, 280)}));
    controller();
    pressShortcut();
    EXPECT_TRUE(controller().commandAllowed());
    ASSERT_TRUE(waitForText(u"回车"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle());
    ASSERT_TRUE(waitUntil([&] { return typed.actionCount() >= 2; }));
    QCoreApplication::processEvents();

    using Action = RecordingKeyEvents::Action;
    const QList<Action> actions = typed.actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0].kind, Action::Key);
    EXPECT_EQ(actions[0].virtualKey, returnKey);
    EXPECT_TRUE(actions[0].down);
    EXPECT_EQ(actions[1].virtualKey, returnKey);
    EXPECT_FALSE(actions[1].down);
    EXPECT_EQ(heldByTheRound, (QList<bool>{false, false}));
    EXPECT_EQ(field->text, u"$ "_s) << "no text is delivered";
    EXPECT_TRUE(desktop.posted.empty()) << "nothing is pasted";
    EXPECT_TRUE(backend.requests(u"v1/cleanup").isEmpty());
    SupportDiagnostics::flush();
    EXPECT_EQ(loggedRecords(u"command_performed"_s).size(), 1);
    EXPECT_TRUE(loggedRecords(u"result_delivered"_s).isEmpty());
}

TEST_F(ControllerTest, TranslationDeliversTheTranslatedText) {
    backend.on("POST", "v1/cleanup", [](const StandInBackend::Request& request) {
        if (request.json().value(u"mode"_s).toString() == u"translate"_s ||
            request.json().contains(u"target"_s) || request.json().contains(u"target_language"_s)) {
            return StandInBackend::Reply::json(QJsonObject{{u"text"_s, u"Bonjour le monde."_s}});
        }
        return StandInBackend::Reply::json(QJsonObject{{u"text"_s, u"Hello world."_s}});
    });
    AppState::shared().setTranslateTarget(u"French"_s);
    controller();
    controller().handleShortcut(ShortcutAction::translate);
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle());
    EXPECT_EQ(field->text, u"Bonjour le monde."_s);
    const QList<HistoryEntry> stored = storedEntries();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_TRUE(stored[0].translated);
}

TEST_F(ControllerTest, FailedTranslationIsOnlyShownInTheCapsule) {
    backend.on("POST", "v1/cleanup", StandInBackend::Reply::status(500));
    controller();
    controller().handleShortcut(ShortcutAction::translate);
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle());
    EXPECT_TRUE(field->writes.isEmpty());
    ASSERT_TRUE(surface->capsule.has_value());
    EXPECT_EQ(surface->capsule->text, u"hello world"_s);
    EXPECT_EQ(surface->capsule->message, u"Cleanup failed. Original text preserved"_s);
    const QList<HistoryEntry> stored = storedEntries();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].failure, HistoryFailureStage::cleanup);
    EXPECT_FALSE(stored[0].translated);
}

TEST_F(ControllerTest, UnverifiedWriteIsNeitherPastedNorSent) {
    // An application that rewrites what it is given: the text may be in the field, so it must not be pasted
    // a second time, and Return is not pressed on a field the round cannot vouch for.
    field->reformat = [](const QString& text) {
        return text.toUpper();
    };
    controller();
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    keyInput.tap(returnKey);
    ASSERT_TRUE(waitForIdle());
    EXPECT_EQ(field->writes.size(), 1);
    EXPECT_TRUE(desktop.posted.empty()) << "no paste chord, no Return";
    ASSERT_TRUE(surface->capsule.has_value());
    EXPECT_EQ(surface->capsule->text, u"Hello world."_s);
    QEventLoop wait;
    QTimer::singleShot(500, &wait, &QEventLoop::quit);
    wait.exec();
    EXPECT_FALSE(returnPosted());
    const QList<HistoryEntry> stored = storedEntries();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].clean, u"Hello world."_s);
}

/*
 * Runs whole dictation rounds through the controller and checks what they report to the hooks in
 * RoundParts. Both tests install their hooks through adjustParts ahead of their first controller()
 * call, start a round, wait for the recognized words, end it and wait for idle before reading what
 * the hooks collected.
 */
#include "RoundControllerFixture.h"

using namespace Qt::StringLiterals;

namespace {

struct Learned {
    QString raw;
    QString clean;
};

} // namespace

// A delivered dictation teaches the domain profile only when it is a signed-in user's clean dictation that
// ran to its end.
TEST_F(ControllerTest, OnlyCleanSignedInDictationsAreLearned) {
    struct Case {
        const char* name;
        bool signedIn;
        ShortcutAction action;
        bool cleanupFails;
        bool interrupted;
        bool learned;
    };
    // The first row is the one that teaches. Each later row changes a single condition of it, so a
    // failure points at the condition that is no longer checked.
    const Case cases[] = {
        {"signed-in dictation", true, ShortcutAction::dictate, false, false, true},
        {"signed out", false, ShortcutAction::dictate, false, false, false},
        {"translation", true, ShortcutAction::translate, false, false, false},
        {"clean-up failed", true, ShortcutAction::dictate, true, false, false},
        {"stopped for a reason", true, ShortcutAction::dictate, false, true, false},
    };
    // The hook appends here by reference across all cases, so the list is cleared at the top of
    // each one; otherwise the first case's entry would fail the later isEmpty checks.
    QList<Learned> learned;
    adjustParts = [&](RoundParts& parts) {
        parts.learn = [&](const QString& raw, const QString& clean) {
            learned.append({raw, clean});
        };
    };
    AppState::shared().setTranslateTarget(u"French"_s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        learned.clear();
        field->text = QString();
        field->selection = TextRange{0, 0};
        if (c.cleanupFails) {
            backend.on("POST", "v1/cleanup", StandInBackend::Reply::status(500));
        }
        controller().handleShortcut(c.action);
        ASSERT_TRUE(waitForText(u"hello world"_s));
        // The round starts signed in and loses its session only after the words have arrived, so a
        // check made only at the start would not pass this case.
        if (!c.signedIn) {
            AuthKeychain::replace(u"session"_s, std::nullopt); // signed out while speaking
        }
        // The interruption takes the place of the second shortcut press: either one ends the
        // recording.
        if (c.interrupted) {
            controller().interrupt(u"audio_stalled"_s);
        } else {
            pressShortcut();
        }
        ASSERT_TRUE(waitForIdle());
        if (c.learned) {
            // Asserted rather than expected, because the next lines index the first element.
            ASSERT_EQ(learned.size(), 1);
            EXPECT_EQ(learned[0].raw, u"hello world"_s);
            EXPECT_EQ(learned[0].clean, u"Hello world."_s);
        } else {
            EXPECT_TRUE(learned.isEmpty());
        }
        // Back to the fixture's signed-in user and working clean-up for the next case.
        AuthKeychain::replace(u"session"_s, token);
        backend.on("POST", "v1/cleanup",
                   StandInBackend::Reply::json(QJsonObject{{u"text"_s, u"Hello world."_s}}));
        settleHistory();
    }
}

// Every finished round reports its audio length once, and every finished recognition its "speech_done"
// fields, the same fields the diagnostics log gets.
TEST_F(ControllerTest, AFinishedRoundReportsItsDurationAndSpeechFieldsOnce) {
    QList<qint64> durations;
    QList<QVariantMap> speech;
    adjustParts = [&](RoundParts& parts) {
        parts.dictationDone = [&](qint64 audioMs) {
            durations.append(audioMs);
        };
        parts.speechDone = [&](const QVariantMap& fields) {
            speech.append(fields);
        };
    };
    controller().handleShortcut(ShortcutAction::dictate);
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle());
    settleHistory();
    ASSERT_EQ(durations.size(), 1);
    // Only a positive length is required, since the amount recorded before the stop varies with
    // timing.
    EXPECT_GT(durations[0], 0);
    ASSERT_EQ(speech.size(), 1);
    EXPECT_EQ(speech[0].value(u"code"_s).toString(), u"ok"_s);
    EXPECT_TRUE(speech[0].contains(u"duration_ms"_s));
    EXPECT_TRUE(speech[0].contains(u"reconnects"_s));
}

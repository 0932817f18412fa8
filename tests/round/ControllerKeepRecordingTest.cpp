/*
 * Drives one controller through a table of settings, with a full dictation round for each row. A
 * hook put into the controller's parts collects what would be saved as an evaluation recording,
 * and the row says whether it must have been called. Because the controller and the shared
 * settings carry over, each pass resets the field, settings and keys.
 */
#include "RoundControllerFixture.h"

using namespace Qt::StringLiterals;

namespace {

struct Kept {
    QByteArray pcm;
    QVariantMap info;
};

} // namespace

// A delivered round hands its recording to the evaluation recordings only when the user asked to keep them
// (the setting, or the developer switch set to "1") and history saving is on.
TEST_F(ControllerTest, KeepsTheRecordingOnlyWhenAskedAndHistoryIsSaved) {
    struct Case {
        const char* name;
        bool setting;
        std::optional<QString> developerSwitch; // "VELMORA_KEEP_RECORDINGS"
        bool saveHistory;
        bool kept;
    };
    // Only the exact value "1" turns the switch on: "0" and "yes" do not. The last two rows repeat
    // the first two with history saving off, which overrides both ways of asking.
    const Case cases[] = {
        {"setting on", true, std::nullopt, true, true},
        {"developer switch 1", false, u"1"_s, true, true},
        {"developer switch 0", false, u"0"_s, true, false},
        {"other developer keys only", false, std::nullopt, true, false},
        {"developer switch yes", false, u"yes"_s, true, false},
        {"nothing asked", false, std::nullopt, true, false},
        {"setting on, history off", true, std::nullopt, false, false},
        {"switch 1, history off", false, u"1"_s, false, false},
    };
    QList<Kept> kept;
    adjustParts = [&](RoundParts& parts) {
        parts.saveEvalRecording = [&](const QByteArray& pcm, const QVariantMap& info) {
            kept.append({pcm, info});
        };
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kept.clear();
        field->text = QString();
        field->selection = TextRange{0, 0};
        AppState::shared().setKeepRecordings(c.setting);
        AppState::shared().setSaveHistory(c.saveHistory);
        controller().keys.clear();
        // An unrelated key is present in each row, so having some developer keys must not count as
        // the switch.
        controller().keys.insert(u"OPENAI_UNUSED_KEY"_s, u"x"_s);
        if (c.developerSwitch) {
            controller().keys.insert(u"VELMORA_KEEP_RECORDINGS"_s, *c.developerSwitch);
        }
        controller().handleShortcut(ShortcutAction::dictate);
        ASSERT_TRUE(waitForText(u"hello world"_s));
        pressShortcut();
        ASSERT_TRUE(waitForIdle());
        if (!c.kept) {
            EXPECT_TRUE(kept.isEmpty());
        } else {
            ASSERT_EQ(kept.size(), 1);
            // At 32 bytes per millisecond (16 kHz, 16-bit mono) this asks for more than 500 ms.
            EXPECT_GT(kept[0].pcm.size(), 16'000); // the round's own audio, not an empty buffer
            const QVariantMap& info = kept[0].info;
            EXPECT_EQ(info.value(u"raw"_s).toString(), u"hello world"_s);
            EXPECT_EQ(info.value(u"clean"_s).toString(), u"Hello world."_s);
            EXPECT_EQ(info.value(u"warm"_s).typeId(), QMetaType::Bool);
            for (const QString& key :
                 {u"first_text_ms"_s, u"first_word_latency_ms"_s, u"mic_start_ms"_s, u"up_to_paste_ms"_s}) {
                SCOPED_TRACE(key.toStdString());
                // A missing key would read as 0 and pass the range check, so its presence is
                // asserted first.
                ASSERT_TRUE(info.contains(key));
                EXPECT_GE(info.value(key).toLongLong(), -1);
            }
            EXPECT_GE(info.value(u"up_to_paste_ms"_s).toLongLong(), 0);
        }
        // This row's history work must end before the next row changes the saving setting.
        settleHistory();
    }
    AppState::shared().setKeepRecordings(false);
    AppState::shared().setSaveHistory(true);
}

#include "RoundControllerFixture.h"

#include <optional>

using namespace Qt::StringLiterals;

namespace {

// What the round reports to the tray's tooltip: what it is doing while it records and while it works on the
// text, and no text (the tooltip's own "Velmora") once it is done.
class ControllerStatusTest : public ControllerTest {
protected:
    void runRound(const std::function<void()>& start, const QString& recording, const QString& processing) {
        QList<std::optional<QString>> statuses;
        controller().onStatus = [&](const std::optional<QString>& status) {
            statuses.append(status);
        };
        start();
        ASSERT_TRUE(controller().isRecording());
        ASSERT_FALSE(statuses.isEmpty());
        EXPECT_EQ(statuses.last(), recording);
        ASSERT_TRUE(waitForText(u"hello world"_s));
        pressShortcut();
        ASSERT_FALSE(statuses.isEmpty());
        EXPECT_EQ(statuses.last(), processing);
        ASSERT_TRUE(waitForIdle());
        EXPECT_EQ(statuses.last(), std::nullopt);
        controller().onStatus = nullptr;
    }
};

} // namespace

TEST_F(ControllerStatusTest, DictationRecordsThenCleansUp) {
    runRound([&] { pressShortcut(); }, u"Recording"_s, u"Cleaning up…"_s);
}

TEST_F(ControllerStatusTest, TranslationNamesItsTarget) {
    AppState::shared().setTranslateTarget(u"French"_s);
    runRound([&] { controller().handleShortcut(ShortcutAction::translate); }, u"Translating → French"_s,
             u"Translating…"_s);
}

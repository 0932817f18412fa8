#include "core/AppearanceService.h"
#include "platform/DesktopSettings.h"
#include "platform/Workspace.h"
#include "round/DictationResultPanel.h"
#include "round/RoundParts.h"
#include "round/SubtitlePanel.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPalette>

namespace {

class StandInDesktop : public DesktopSettings {
public:
    ColorScheme colorScheme() const override { return ColorScheme::noPreference; }
    bool reduceMotion() const override { return reduce; }
    void setReduce(bool value) {
        // Stored before the signal, so a listener that reads reduceMotion() while handling it gets
        // the new value.
        reduce = value;
        Q_EMIT changed();
    }
    bool reduce = false;
};

class StandInWorkspace : public Workspace {
public:
    // Registers itself as the current workspace. The destructor sets null, not the previous one,
    // so the lifetimes of two instances must not overlap.
    StandInWorkspace() { Workspace::setCurrent(this); }
    ~StandInWorkspace() override { Workspace::setCurrent(nullptr); }
    std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
    std::unique_ptr<WorkspaceObservation> observeActivation(std::function<void(qint64)>) override {
        return nullptr;
    }
    std::optional<QRect> activeWindowFrame() override { return frame; }
    std::optional<QRect> frame;
};

} // namespace

TEST(DesktopSources, ReduceMotionReachesThePillAndFollowsItsChanges) {
    StandInDesktop desktop;
    desktop.reduce = true;
    AppearanceService appearance(desktop);
    AppearanceService::setShared(&appearance);
    SubtitlePanel panel;
    DictationResultPanel result;
    followDesktop(panel, result);
    EXPECT_TRUE(panel.reduceMotion);
    desktop.setReduce(false);
    EXPECT_FALSE(panel.reduceMotion);
    desktop.setReduce(true);
    EXPECT_TRUE(panel.reduceMotion);
    // Cleared while appearance is still alive, so the shared pointer does not outlive this stack
    // object.
    AppearanceService::setShared(nullptr);
    QGuiApplication::setPalette(QPalette());
}

TEST(DesktopSources, TheActiveWindowsFrameChoosesTheCapsulesScreen) {
    StandInWorkspace workspace;
    SubtitlePanel panel;
    DictationResultPanel result;
    followDesktop(panel, result);
    const QList<QRect> screens{QRect(0, 0, 1920, 1080), QRect(1920, 0, 2560, 1440)};
    struct Case {
        std::optional<QRect> frame;
        std::optional<qsizetype> screen;
    };
    // In the third case x runs from 1700 to 2499: 220 columns lie on the first screen and 580 on
    // the second.
    const Case cases[] = {
        {QRect(2200, 100, 800, 600), 1},
        {QRect(100, 100, 800, 600), 0},
        {QRect(1700, 100, 800, 600), 1}, // more of it on the second screen
        {QRect(-5000, -5000, 10, 10), std::nullopt},
        {std::nullopt, std::nullopt}, // no window is active (or no X display)
    };
    for (const Case& c : cases) {
        // followDesktop ran once, before the loop, so a changed result shows that the callback
        // asks the workspace again.
        workspace.frame = c.frame;
        ASSERT_TRUE(result.frontmostWindows);
        const QList<QRect> windows = result.frontmostWindows();
        EXPECT_EQ(windows.isEmpty(), !c.frame.has_value());
        EXPECT_EQ(DictationResultPanel::chooseScreen(screens, windows), c.screen);
    }
}

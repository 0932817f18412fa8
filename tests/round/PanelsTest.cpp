/*
 * Drives the result capsule, the SVG path reader and the status pill as real Qt widgets and checks
 * what a user would see: text, button titles, geometry, clipboard and visibility. Mouse and key
 * events are sent straight to the widgets, so their handlers have run before the next check.
 * Capsule timeouts run on a TestClock that the test moves by hand, while the pill's fades are
 * either waited for in real time or cut out with reduceMotion. The pill also switches state on the
 * process-wide VoiceLevel::shared(), so each test that shows a pill ends by ordering it out.
 * Expected texts are English until a test switches the language.
 */
#include "core/InterfaceLanguage.h"
#include "platform/Defaults.h"
#include "round/DictationResultPanel.h"
#include "round/ResultCapsuleView.h"
#include "round/SVGPath.h"
#include "round/SubtitlePanel.h"
#include "round/VoiceLevel.h"
#include "round/VoiceStatusIcon.h"
#include "support/TempHome.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Screenshots land here for a person to look at (VELMORA_SCREENSHOT_DIR), else nowhere.
void saveShot(QWidget* window, const QString& name) {
    const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        // QPixmap::save does not create directories, so a missing folder would lose the picture
        // without any failure.
        QDir().mkpath(dir);
        window->grab().save(dir + u"/"_s + name + u".png"_s);
    }
}

// Takes a point in the widget's own coordinates. sendEvent delivers synchronously and skips Qt's
// hit testing, so even a hidden widget receives the click; the retry test relies on that.
void click(QWidget* widget, QPoint at) {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), widget->mapToGlobal(QPointF(at)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    // The buttons argument is the state after the event, hence NoButton here and LeftButton in the
    // press.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), widget->mapToGlobal(QPointF(at)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

void clickCentre(QWidget* widget) {
    click(widget, widget->rect().center());
}

// GoogleTest builds a new fixture for each test, so every test body runs with its own TempHome.
class PanelsTest : public ::testing::Test {
protected:
    // Tests that show a panel in Chinese call this before building it. previewText picks the
    // change up on its next call, even in the middle of a test.
    void useChinese() { Defaults::standard().set(u"language"_s, u"zh-Hans"_s); }
    TempHome home;
};

} // namespace

TEST_F(PanelsTest, PreviewTextJoinsMessageAndTrimmedText) {
    struct Case {
        QString message;
        QString text;
        QString preview;
    };
    // The text is trimmed first; if nothing is left, the message stands alone. An empty message or
    // a plain "Text preserved" gives way to the text, the interruption message shrinks to
    // "Interrupted", and another message is joined in full with " · ".
    const QList<Case> cases = {
        {u"Can't open the microphone"_s, QString(), u"Can't open the microphone"_s},
        {u"Text preserved"_s, u"  hello \n"_s, u"hello"_s},
        {QString(), u"hello"_s, u"hello"_s},
        {u"Recording interrupted. Text preserved"_s, u" hi "_s, u"Interrupted · hi"_s},
        {u"Cleanup failed. Original text preserved"_s, u"raw text"_s,
         u"Cleanup failed. Original text preserved · raw text"_s},
        {u"Slow network"_s, u"   "_s, u"Slow network"_s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DictationResultPanel::previewText(c.message, c.text), c.preview);
    }
    // The shortened and dropped messages must be recognised in the interface language too, not
    // just in English.
    useChinese();
    EXPECT_EQ(DictationResultPanel::previewText(u"录音已中断，文字已保留"_s, u"你好"_s), u"已中断 · 你好"_s);
    EXPECT_EQ(DictationResultPanel::previewText(u"整段文字已保留"_s, u"你好"_s), u"你好"_s);
}

TEST_F(PanelsTest, CapsuleIsPlacedAboveTheBottomAndInsideTheArea) {
    // Bottom-left origin, y up: a raised hint on a 1440 × 900 area, body 204 × 44 (W = 240).
    EXPECT_EQ(DictationResultPanel::placeCapsule(QRectF(0, 0, 1440, 900), 204, 44, true), QPointF(618, 130));
    // Both calls centre the body at (1440 − 204) / 2 = 618; the last argument changes only the
    // height, 40 above the bottom or 130 when raised.
    EXPECT_EQ(DictationResultPanel::placeCapsule(QRectF(0, 0, 1440, 900), 204, 44, false), QPointF(618, 40));
    // An area too small keeps the body 12 inside its lower-left corner.
    EXPECT_EQ(DictationResultPanel::placeCapsule(QRectF(100, 50, 150, 60), 204, 44, true), QPointF(112, 62));

    // The screen showing most of the first big enough window.
    const QList<QRect> screens = {QRect(0, 0, 1440, 900), QRect(1440, 0, 1920, 1080)};
    // The window covers x 1300 to 1700: 140 of its width is on the first screen and 260 on the
    // second, so index 1 wins.
    EXPECT_EQ(DictationResultPanel::chooseScreen(screens, {QRect(1300, 100, 400, 300)}), 1);
    EXPECT_EQ(
        DictationResultPanel::chooseScreen(screens, {QRect(1400, 100, 10, 10), QRect(100, 100, 300, 300)}),
        0);
    // The screens end at x 1440 + 1920 = 3360, so this window touches neither and there is no
    // screen to choose.
    EXPECT_EQ(DictationResultPanel::chooseScreen(screens, {QRect(5000, 0, 300, 300)}), std::nullopt);
}

TEST_F(PanelsTest, MessageCapsuleHasNoActionAndDismissesItself) {
    TestClock clock; // the dismissal is timed from the show, exactly, however loaded the machine
    DictationResultPanel panel;
    // Set by hand to prove that show() clears it.
    panel.hintShowing = true;
    panel.show(QString(), u"Can't open the microphone"_s);
    EXPECT_FALSE(panel.hintShowing);
    ASSERT_TRUE(panel.shown());
    EXPECT_TRUE(panel.window()->isVisible());
    EXPECT_TRUE(panel.capsule()->action->isHidden());
    EXPECT_EQ(panel.capsule()->preview->string(), u"Can't open the microphone"_s);
    EXPECT_TRUE(panel.dismissPending());
    // Geometry: W = ceil(138.88 + preview width); body centred 40 above the bottom of the visible area.
    const QFontMetricsF metrics(ResultCapsuleView::previewFont());
    // Measured with the capsule's own font, so the expected geometry holds whatever font the
    // machine has.
    const int a = static_cast<int>(std::ceil(metrics.horizontalAdvance(u"Can't open the microphone"_s)));
    const int width = static_cast<int>(std::ceil(138.88 + a));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = panel.window()->geometry();
    EXPECT_EQ(frame.width(), width);
    EXPECT_EQ(frame.height(), 80);
    // QRect::bottom() is top + height − 1, hence the + 1 on both sides. The window reaches 18
    // beyond the body, which makes its height 18 + 44 + 18 = 80.
    EXPECT_EQ(frame.bottom() + 1 - 18, area.bottom() + 1 - 40);
    // Centring an odd width rounds, so one pixel either way is accepted.
    EXPECT_NEAR(frame.center().x(), area.center().x(), 1);
    EXPECT_EQ(panel.capsule()->preview->geometry(), QRect(71, 28, a, 24));
    // The preview ends at 71 + a, and the close button follows after a gap of 12.
    EXPECT_EQ(panel.capsule()->close->geometry().left(), 83 + a);
    saveShot(panel.window(), u"capsule-message"_s);

    // Stopping at 3999 ms and then adding 1 pins the limit from both sides.
    clock.advance(3999);
    EXPECT_TRUE(panel.shown()) << "dismissed before its 4 s";
    clock.advance(1);
    EXPECT_FALSE(panel.shown()) << "still shown after its 4 s";
    EXPECT_FALSE(panel.window()->isVisible());

    panel.show(QString(), u"Can't open the microphone"_s, /*sticky*/ true);
    EXPECT_FALSE(panel.dismissPending()) << "a sticky capsule stays";
}

TEST_F(PanelsTest, TextCapsuleCopiesTheWholeTextAndClosesAfterCopy) {
    TestClock clock;
    DictationResultPanel panel;
    panel.show(u"  spaced words  "_s, u"Text preserved"_s);
    EXPECT_EQ(panel.capsule()->preview->string(), u"spaced words"_s);
    EXPECT_FALSE(panel.capsule()->action->isHidden());
    EXPECT_EQ(panel.capsule()->action->title(), u"Copy"_s);
    EXPECT_FALSE(panel.dismissPending()) << "a capsule with text never dismisses by itself";
    saveShot(panel.window(), u"capsule-copy"_s);
    clock.advance(100'000);
    EXPECT_TRUE(panel.shown()) << "only the user or the round closes a capsule with text";

    // Kept to check that the capsule does not move when its title changes from Copy to Copied.
    const QPoint origin = panel.window()->pos();
    clickCentre(panel.capsule()->action);
    // The preview is trimmed, but the clipboard gets the text with its outer spaces intact.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u"  spaced words  "_s);
    EXPECT_EQ(panel.capsule()->action->title(), u"Copied"_s);
    EXPECT_EQ(panel.window()->pos(), origin);
    EXPECT_TRUE(panel.dismissPending());
    saveShot(panel.window(), u"capsule-copied"_s);

    clock.advance(1199);
    EXPECT_TRUE(panel.shown()) << "closed before 1.2 s after Copy";
    clock.advance(1);
    EXPECT_FALSE(panel.shown()) << "still shown 1.2 s after Copy";

    // A second Copy 0.7 s after the first restarts the 1.2 s; a capsule shown after it is not closed by the
    // earlier Copy.
    panel.show(u"  spaced words  "_s, u"Text preserved"_s);
    clickCentre(panel.capsule()->action);
    clock.advance(700);
    ASSERT_TRUE(panel.shown());
    clickCentre(panel.capsule()->action);
    // This is 700 + 1199 = 1899 ms after the first Copy but only 1199 after the second, so a timer
    // left from the first would already have fired.
    clock.advance(1199);
    EXPECT_TRUE(panel.shown()) << "the first Copy's 1.2 s closed it";
    clock.advance(1);
    EXPECT_FALSE(panel.shown()) << "still shown 1.2 s after the second Copy";
    panel.show(u"next"_s, u"Text preserved"_s);
    // Longer than the 1200 ms a leftover Copy timer could still need.
    clock.advance(1300);
    EXPECT_TRUE(panel.shown());

    // A press dragged off the button does nothing.
    QGuiApplication::clipboard()->clear();
    CapsuleActionButton* action = panel.capsule()->action;
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), action->mapToGlobal(QPointF(5, 5)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(action, &press);
    // x −30 lies left of the button, so the press never becomes a click; a completed one would
    // change the title to Copied.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(-30, 5), action->mapToGlobal(QPointF(-30, 5)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(action, &release);
    EXPECT_EQ(panel.capsule()->action->title(), u"Copy"_s);
}

TEST_F(PanelsTest, LongPreviewIsCutAt300Points) {
    DictationResultPanel panel;
    panel.show(QString(), QString(200, u'w'), true);
    // The preview stops growing at 300, so the width is ceil(138.88 + 300) = 439.
    EXPECT_EQ(panel.window()->width(), 439);
    EXPECT_EQ(panel.capsule()->preview->width(), 300);
    EXPECT_TRUE(panel.capsule()->preview->elidedString().endsWith(u"…"_s));
}

TEST_F(PanelsTest, RetryRunsOnceAfterTheCapsuleIsGone) {
    DictationResultPanel panel;
    int runs = 0;
    // Starts true so that the last check fails unless the callback really ran and found the
    // capsule gone.
    bool shownWhileRunning = true;
    panel.showRetry(u"Recognition failed. Recording kept"_s, [&] {
        ++runs;
        shownWhileRunning = panel.shown();
    });
    EXPECT_EQ(panel.capsule()->action->title(), u"Retry"_s);
    EXPECT_FALSE(panel.dismissPending());
    EXPECT_TRUE(panel.fullText().isEmpty());
    saveShot(panel.window(), u"capsule-retry"_s);
    clickCentre(panel.capsule()->action);
    // The capsule is already hidden, yet the event still reaches the button; the callback must not
    // run again.
    clickCentre(panel.capsule()->action);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(shownWhileRunning);
}

TEST_F(PanelsTest, EscAndCloseDismiss) {
    DictationResultPanel panel;
    panel.show(u"text"_s, u"Text preserved"_s);
    clickCentre(panel.capsule()->close);
    EXPECT_FALSE(panel.shown());
    EXPECT_TRUE(panel.fullText().isEmpty());

    // A separate top-level window: Esc is sent to it and not to the capsule, so the capsule has to
    // notice keys meant for other windows.
    QWidget other;
    other.show();
    panel.show(u"text"_s, u"Text preserved"_s);
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&other, &esc);
    EXPECT_FALSE(panel.shown()) << "Esc in any of our windows closes the capsule";
    // A second Esc reaches the window as usual.
    QKeyEvent again(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&other, &again);
    EXPECT_FALSE(panel.shown());
}

TEST_F(PanelsTest, CapsuleTextsInChinese) {
    useChinese();
    DictationResultPanel panel;
    panel.show(u"你好世界"_s, u"整段文字已保留"_s);
    EXPECT_EQ(panel.capsule()->action->title(), u"复制"_s);
    EXPECT_EQ(panel.capsule()->close->toolTip(), u"关闭"_s);
    saveShot(panel.window(), u"capsule-zh"_s);
    clickCentre(panel.capsule()->action);
    EXPECT_EQ(panel.capsule()->action->title(), u"已复制"_s);
    // Replaces the capsule that was just copied without closing it first; the title must not stay
    // on the Copied text.
    panel.showRetry(u"识别失败"_s, [] {});
    EXPECT_EQ(panel.capsule()->action->title(), u"重试"_s);
}

TEST_F(PanelsTest, MarkPathDataIsReadOrRefused) {
    const QRectF target(0, 0, 26.88, 24);
    // The target is as large as the 26.88 × 24 source, so the coordinates come out unscaled.
    // Spaces and commas both separate numbers.
    const std::optional<QPainterPath> square =
        SVGPath::parse(u"M0 0 L10 0 L10,10 L0 10 Z"_s, target, 26.88, 24);
    ASSERT_TRUE(square);
    EXPECT_EQ(square->boundingRect(), QRectF(0, 0, 10, 10));
    // Scaled to the target, with further curve triples after one C.
    const std::optional<QPainterPath> scaled =
        SVGPath::parse(u"M0 0 C1 1 2 2 3 3 4 4 5 5 6 6 Z"_s, QRectF(10, 20, 53.76, 48), 26.88, 24);
    ASSERT_TRUE(scaled);
    // One move, two curves of three elements each, and the line that Z adds back to the start.
    EXPECT_EQ(scaled->elementCount(), 1 + 6 + 1);
    EXPECT_EQ(scaled->currentPosition(), QPointF(10, 20));
    // Element 6 is the end of the second curve: (6, 6) doubled by 53.76 / 26.88 = 2 and moved by
    // (10, 20) gives (22, 32).
    EXPECT_EQ(QPointF(scaled->elementAt(6)), QPointF(22, 32));
    // These give no path at all rather than a partial one, for instance a move without numbers, or
    // a C with four numbers where a curve takes six.
    for (const QString& bad : {u"M0 0 m1 1"_s, u"M0"_s, u"L1 x"_s, u"M-.5 1 Q1 1 2 2"_s, u"C1 1 2 2"_s}) {
        EXPECT_FALSE(SVGPath::parse(bad, target, 26.88, 24)) << bad.toStdString();
    }
    // Something other than a letter ends the path as built so far.
    const std::optional<QPainterPath> cut = SVGPath::parse(u"M0 0 L1 1 5 5"_s, target, 26.88, 24);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->elementCount(), 2);
}

TEST_F(PanelsTest, StatusPillSizesStatesAndLabels) {
    EXPECT_EQ(translationTargetLabel(u"German"_s), u"Translating → German"_s);
    // A language without a label of its own falls back to English.
    EXPECT_EQ(translationTargetLabel(u"Klingon"_s), u"Translating → English"_s);

    SubtitlePanel panel;
    // Without motion the size and opacity are final as soon as a show returns, so this test never
    // has to wait.
    panel.reduceMotion = true;
    EXPECT_FALSE(panel.isVisible());
    panel.showRecording();
    ASSERT_TRUE(panel.pill());
    EXPECT_EQ(panel.size(), QSize(70, 46));
    EXPECT_FALSE(panel.pill()->translating());
    EXPECT_EQ(panel.pill()->accessibleName(), u"Recording"_s);
    EXPECT_TRUE(VoiceLevel::shared().presentationActive());
    EXPECT_DOUBLE_EQ(panel.windowOpacity(), 1.0);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(panel.geometry(), SubtitlePanel::targetFrame(area, QSize(70, 46)));
    saveShot(&panel, u"pill-recording-silent"_s);
    VoiceLevel::shared().apply(1);
    VoiceLevel::shared().apply(1);
    VoiceLevel::shared().apply(1);
    saveShot(&panel, u"pill-recording-loud"_s);

    // Whether the pill is translating is decided from the label's text, so a free status leaves it
    // a plain recording pill.
    panel.showRecording(u"Some status"_s);
    EXPECT_FALSE(panel.pill()->translating()) << "not a translation label";
    panel.showRecording(translationTargetLabel(u"German"_s));
    EXPECT_TRUE(panel.pill()->translating());
    EXPECT_EQ(panel.size(), QSize(98, 46));
    EXPECT_EQ(panel.pill()->accessibleName(), u"Translating"_s);
    saveShot(&panel, u"pill-translating"_s);

    // The pill is still translating at this point, so both its width and its name have to change
    // back.
    panel.showStatus(VoiceLevel::shared(), true, true, true);
    EXPECT_EQ(panel.size(), QSize(70, 46));
    EXPECT_FALSE(panel.pill()->translating()) << "the badge is ignored while processing";
    EXPECT_EQ(panel.pill()->accessibleName(), u"Processing"_s);
    saveShot(&panel, u"pill-processing"_s);

    panel.orderOut();
    EXPECT_FALSE(panel.isVisible());
    EXPECT_FALSE(VoiceLevel::shared().presentationActive());
    // Hiding leaves full opacity behind; a later fade has to set its own start at 0.
    EXPECT_DOUBLE_EQ(panel.windowOpacity(), 1.0);
}

TEST_F(PanelsTest, StatusPillFadesInAndAnimatesInPlace) {
    SubtitlePanel panel;
    panel.showRecording();
    // Read before the event loop has run, so the fade has barely begun; the bound leaves room for
    // a first step.
    EXPECT_LT(panel.windowOpacity(), 0.5) << "a show while hidden fades in from 0";
    // Runs the event loop and returns as soon as the fade is done; the 30 s only limit a slow
    // machine.
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel.windowOpacity() == 1.0; }, 30'000));
    const QRect recording = panel.geometry();
    panel.showRecording(translationTargetLabel(u"French"_s));
    // The frame is still the old one right after the call, since the animation needs the event
    // loop to move it.
    EXPECT_EQ(panel.geometry(), recording) << "a show while visible animates to the new frame";
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel.size() == QSize(98, 46); }, 30'000));
    panel.orderOut();
    panel.showRecording();
    EXPECT_LT(panel.windowOpacity(), 0.5);
    panel.orderOut();
}

// Only the visible area counts: x is (1440 − 70) / 2 = 685, and the pill's lower edge sits 60
// above the area's, 820 − 60 − 46 = 714.
TEST_F(PanelsTest, PillGeometryFollowsTheVisibleArea) {
    // On a 1440 × 900 screen whose visible area starts 80 above the bottom (a dock), the recording pill's
    // frame is x 685, y 140 from the bottom: 900 − 140 − 46 = 714 from the top.
    EXPECT_EQ(SubtitlePanel::targetFrame(QRect(0, 0, 1440, 820), QSize(70, 46)), QRect(685, 714, 70, 46));
    const QList<double> silent = VoiceStatusIcon::barHeights(0);
    const QList<double> loud = VoiceStatusIcon::barHeights(2);
    EXPECT_EQ(silent, QList<double>({4, 4, 4, 4, 4}));
    EXPECT_EQ(loud, QList<double>({14, 20, 24, 20, 14}));
    // Each bar has made half its rise, such as (4 + 24) / 2 = 14 in the middle. Level 2 gives only
    // twice the rise of 0.5, not four times, so loud input cannot push the bars past the row
    // above.
    EXPECT_EQ(VoiceStatusIcon::barHeights(0.5), QList<double>({9, 12, 14, 12, 9}));
    // The quarter second past 12 gives a quarter turn, 0.25 × 360 = 90; with true as the second
    // argument the angle stays at 0.
    EXPECT_DOUBLE_EQ(VoiceStatusIcon::spinnerPhase(12.25, false), 90);
    EXPECT_DOUBLE_EQ(VoiceStatusIcon::spinnerPhase(12.25, true), 0);

    useChinese();
    EXPECT_EQ(translationTargetLabel(u"German"_s), u"翻译成德语…"_s);
    SubtitlePanel panel;
    panel.reduceMotion = true;
    panel.showRecording(translationTargetLabel(u"German"_s));
    // The Chinese label must be recognised as a translation label just like the English one.
    EXPECT_TRUE(panel.pill()->translating());
    EXPECT_EQ(panel.pill()->accessibleName(), u"翻译中"_s);
    panel.orderOut();
}

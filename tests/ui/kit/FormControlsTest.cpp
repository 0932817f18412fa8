#include "ui/kit/FormControls.h"

#include "core/AppState.h"
#include "platform/Defaults.h"
#include "platform/UrlOpener.h"
#include "support/TempHome.h"
#include "support/TestPermissions.h"
#include "ui/kit/PageControls.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

class RecordingOpener : public UrlOpener {
public:
    RecordingOpener() { UrlOpener::setCurrent(this); }
    ~RecordingOpener() override { UrlOpener::setCurrent(nullptr); }
    bool openURL(const QUrl& url) override {
        urls.append(url);
        return true;
    }
    bool openPrivacySettings(PrivacyPane pane) override {
        panes.push_back(pane);
        return canOpen;
    }
    QList<QUrl> urls;
    std::vector<PrivacyPane> panes;
    bool canOpen = true;
};

} // namespace

TEST(SetGroup, RowsGetDividersBetweenThemAndAtLeast46Points) {
    for (int rows = 0; rows <= 3; ++rows) {
        SetGroup group(u"General"_s);
        for (int i = 0; i < rows; ++i) {
            group.addRow(new QLabel(u"row"_s));
        }
        group.resize(400, group.sizeHint().height());
        group.show();
        QApplication::processEvents();
        EXPECT_EQ(group.dividerCount(), std::max(0, rows - 1)) << rows;
        EXPECT_EQ(group.card()->isVisible(), rows > 0) << rows;
        for (QWidget* cell : group.card()->findChildren<QWidget*>(u"card-row"_s)) {
            EXPECT_GE(cell->height(), 46) << rows;
        }
    }
    // A section with neither title, rows nor footer draws nothing.
    SetGroup empty(u""_s);
    EXPECT_TRUE(empty.isHidden());
    SetGroup footerOnly(u""_s);
    footerOnly.setFooter(u"note"_s);
    EXPECT_FALSE(footerOnly.isHidden());
    EXPECT_FALSE(footerOnly.card()->isVisibleTo(&footerOnly));
}

TEST(Seg, SelectionThatMatchesNoOptionHighlightsNone) {
    Seg seg({{u"light"_s, u"Light"_s}, {u"dark"_s, u"Dark"_s}}, u"system"_s);
    EXPECT_EQ(seg.selectedIndex(), -1);
    QSignalSpy changed(&seg, &Seg::selectionChanged);
    seg.segment(1)->click();
    EXPECT_EQ(seg.selectedIndex(), 1);
    EXPECT_TRUE(seg.segment(1)->isChecked());
    EXPECT_EQ(changed.count(), 1);
    Seg none({}, u"x"_s);
    EXPECT_EQ(none.segment(0), nullptr);
}

TEST(BrandButton, DrawsAtReducedOpacityOnlyWhilePressed) {
    BrandButton button(u"Add"_s);
    EXPECT_EQ(button.drawnOpacity(), 1.0);
    button.setDown(true);
    EXPECT_EQ(button.drawnOpacity(), 0.8);
    button.setDown(false);
    EXPECT_EQ(button.drawnOpacity(), 1.0);
}

TEST(Emblem, StaysInsideAndCentredInItsFrame) {
    const QRectF frames[] = {QRectF(0, 0, 28, 25), QRectF(0, 0, 246, 218), QRectF(10, 10, 400, 100),
                             QRectF(0, 0, 50, 300)};
    for (const QRectF& frame : frames) {
        const QRectF drawn = Emblem::drawnBounds(frame);
        EXPECT_TRUE(frame.adjusted(-0.01, -0.01, 0.01, 0.01).contains(drawn)) << frame.width();
    }
    // Wider frames leave equal room left and right; taller ones above and below.
    const QRectF wide = Emblem::drawnBounds(QRectF(0, 0, 492, 218));
    EXPECT_GT(wide.left(), 100);
    const QRectF tall = Emblem::drawnBounds(QRectF(0, 0, 246, 436));
    EXPECT_GT(tall.top(), 100);
}

TEST(MacCopiedToast, AClickOnItReachesTheControlBeneath) {
    QWidget window;
    window.resize(300, 200);
    auto* button = new QPushButton(u"beneath"_s, &window);
    button->setGeometry(0, 120, 300, 80);
    auto* toast = new MacCopiedToast(u"Copied"_s, &window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    toast->placeAtBottom();
    ASSERT_TRUE(button->geometry().contains(toast->geometry().center()));
    QSignalSpy clicked(button, &QPushButton::clicked);
    QWidget* under = window.childAt(toast->geometry().center());
    EXPECT_EQ(under, button);
    QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(&window, toast->geometry().center()));
    EXPECT_EQ(clicked.count(), 1);
}

TEST(PermissionBar, PointsAtTheMicrophoneFirstThenAccessibility) {
    TempHome home;
    TestPermissions permissions;
    RecordingOpener opener;
    AppState state(Defaults::standard());
    PermissionBar bar(state);
    struct Case {
        bool mic;
        const char* text;
        UrlOpener::PrivacyPane pane;
    };
    const Case cases[] = {
        {false, "Velmora can't use the microphone yet.", UrlOpener::PrivacyPane::microphone},
        {true, "Accessibility is off, so text can't be typed into other apps.",
         UrlOpener::PrivacyPane::accessibility},
    };
    for (const Case& c : cases) {
        state.setMicOK(c.mic);
        EXPECT_EQ(bar.message()->text(), QString::fromUtf8(c.text));
        bar.openButton()->click();
        ASSERT_FALSE(opener.panes.empty());
        EXPECT_EQ(opener.panes.back(), c.pane);
    }
    // Where the desktop has no settings page to open, a message says what to turn on.
    opener.canOpen = false;
    bar.openButton()->click();
    QWidget* hint = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == u"privacy-settings-hint"_s && w->isVisible()) {
            hint = w;
        }
    }
    ASSERT_NE(hint, nullptr);
    hint->close();
}

// On Wayland no setting gives the trust: the bar says what works there and offers no settings to open, while
// a missing microphone is still asked for.
TEST(PermissionBar, OnWaylandStatesTheSessionInsteadOfAskingForASetting) {
    TempHome home;
    TestPermissions permissions;
    permissions.block = Permissions::AccessibilityBlock::wayland;
    RecordingOpener opener;
    AppState state(Defaults::standard());
    state.setMicOK(true);
    PermissionBar bar(state);
    bar.show();
    EXPECT_TRUE(bar.message()->text().contains(u"Wayland"_s));
    EXPECT_TRUE(bar.message()->text().contains(u"XWayland"_s));
    EXPECT_FALSE(bar.message()->text().contains(u"Accessibility is off"_s));
    EXPECT_FALSE(bar.openButton()->isVisible());

    state.setMicOK(false);
    EXPECT_EQ(bar.message()->text(), u"Velmora can't use the microphone yet."_s);
    EXPECT_TRUE(bar.openButton()->isVisible());
}

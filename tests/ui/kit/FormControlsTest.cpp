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
#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

// Takes the place of the real opener from construction to destruction, so a click on a settings
// button is noted here and opens nothing. At the end the current opener is set to null and not to
// an earlier one, so two of these should not overlap.
class RecordingOpener : public UrlOpener {
public:
    RecordingOpener() { UrlOpener::setCurrent(this); }
    ~RecordingOpener() override { UrlOpener::setCurrent(nullptr); }
    bool openURL(const QUrl& url) override {
        urls.append(url);
        return true;
    }
    // The pane is recorded even when canOpen is false, so a test can see the request as well as
    // the refusal.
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
        // Sized to its own hint, so the rows have the height they ask for and the minimum of 46 is
        // not met through spare room.
        group.resize(400, group.sizeHint().height());
        group.show();
        QApplication::processEvents();
        // Dividers stand between rows: 0, 1, 2 and 3 rows give 0, 0, 1 and 2 of them.
        EXPECT_EQ(group.dividerCount(), std::max(0, rows - 1)) << rows;
        EXPECT_EQ(group.card()->isVisible(), rows > 0) << rows;
        for (QWidget* cell : group.card()->findChildren<QWidget*>(u"card-row"_s)) {
            EXPECT_GE(cell->height(), 46) << rows;
        }
    }
    // A section with neither title, rows nor footer draws nothing.
    SetGroup empty(u""_s);
    // The group has not been shown, so isVisible would be false in any case; isHidden is true here
    // because the group keeps itself hidden.
    EXPECT_TRUE(empty.isHidden());
    SetGroup footerOnly(u""_s);
    footerOnly.setFooter(u"note"_s);
    EXPECT_FALSE(footerOnly.isHidden());
    // Asks whether the card would show if the group did, which works although the group is not on
    // screen.
    EXPECT_FALSE(footerOnly.card()->isVisibleTo(&footerOnly));
}

// A row its owner hides takes no room, wherever it sits: its cell goes, and so does the divider beside it;
// the rows left follow one another on the card without a gap. Shown again, it comes back in its place.
TEST(SetGroup, AHiddenRowTakesNoSpace) {
    // Rows can be hidden at two moments, before they join the group or afterwards, and both must
    // give the same layout. The last case repeats the first one's pattern with the rows hidden
    // beforehand.
    struct Case {
        std::vector<bool> shown;
        bool hiddenBeforeAdding;
        int dividers;
    };
    const Case cases[] = {
        {{true, true, false}, false, 1},  {{false, true, true}, false, 1},   {{true, false, true}, false, 1},
        {{true, false, false}, false, 0}, {{false, false, false}, false, 0}, {{true, true, false}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.shown) + (c.hiddenBeforeAdding ? " hidden first" : ""));
        SetGroup group(u"Shortcuts"_s);
        QList<QWidget*> rows;
        for (size_t i = 0; i < c.shown.size(); ++i) {
            auto* row = new QLabel(u"row %1"_s.arg(i));
            rows.append(row);
            if (c.hiddenBeforeAdding) {
                row->setVisible(c.shown[i]);
            }
            group.addRow(row);
        }
        // The second half of the condition skips this loop when visibility was already set before
        // adding.
        for (size_t i = 0; i < c.shown.size() && !c.hiddenBeforeAdding; ++i) {
            rows[qsizetype(i)]->setVisible(c.shown[i]);
        }
        group.resize(400, group.sizeHint().height());
        group.show();
        QApplication::processEvents();
        const int shown = int(std::count(c.shown.begin(), c.shown.end(), true));
        EXPECT_EQ(group.card()->isVisible(), shown > 0);
        // What shows on the card, top to bottom, each part starting where the one before it ends.
        QList<QWidget*> parts;
        // Direct children are the cells and dividers; a deeper search would count the labels
        // inside the cells as well.
        for (QWidget* part : group.card()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (part->isVisible()) {
                parts.append(part);
            }
        }
        // Children are listed in the order they were added, which need not be their order on the
        // card, so they are sorted by position before the gaps are measured.
        std::sort(parts.begin(), parts.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
        int dividers = 0;
        int bottom = 0;
        for (qsizetype i = 0; i < parts.size(); ++i) {
            const bool divider = parts[i]->objectName() == u"card-divider"_s;
            dividers += divider;
            // For shown, hidden, shown the parts are row, divider, row, with the divider at index
            // 1. Two dividers in a row or one at the top would break the pattern; one left at the
            // bottom is caught by the count below.
            EXPECT_EQ(divider, i % 2 == 1) << "rows and dividers take turns, a row at each end";
            EXPECT_EQ(parts[i]->y(), bottom) << i;
            // The bottom of a QRect is its last pixel: a part at 0 with height 46 has bottom 45,
            // so the next must start at 46.
            bottom = parts[i]->geometry().bottom() + 1;
        }
        // Fails if the empty cell of a hidden row is still visible.
        EXPECT_EQ(parts.size(), shown + dividers);
        EXPECT_EQ(dividers, c.dividers);
        if (shown > 0) {
            // The last part ends where the card ends, so a hidden row leaves no blank strip at the
            // foot. With no rows shown the card is hidden and there is nothing to measure.
            EXPECT_EQ(bottom, group.card()->height());
        }
        // Brings back rows hidden before adding too, so each case must end with the full three
        // cells and two dividers.
        for (QWidget* row : rows) {
            row->show();
        }
        QApplication::processEvents();
        EXPECT_TRUE(group.card()->isVisible());
        int cells = 0;
        dividers = 0;
        for (QWidget* part : group.card()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (part->isVisible()) {
                (part->objectName() == u"card-divider"_s ? dividers : cells) += 1;
            }
        }
        EXPECT_EQ(cells, 3);
        EXPECT_EQ(dividers, 2);
    }
}

TEST(Seg, SelectionThatMatchesNoOptionHighlightsNone) {
    Seg seg({{u"light"_s, u"Light"_s}, {u"dark"_s, u"Dark"_s}}, u"system"_s);
    // The stored choice is neither light nor dark, which gives -1 instead of falling back to the
    // first option.
    EXPECT_EQ(seg.selectedIndex(), -1);
    QSignalSpy changed(&seg, &Seg::selectionChanged);
    seg.segment(1)->click();
    EXPECT_EQ(seg.selectedIndex(), 1);
    EXPECT_TRUE(seg.segment(1)->isChecked());
    EXPECT_EQ(changed.count(), 1);
    Seg none({}, u"x"_s);
    // An index with no segment gives null, so callers have to check before they use it.
    EXPECT_EQ(none.segment(0), nullptr);
}

TEST(BrandButton, DrawsAtReducedOpacityOnlyWhilePressed) {
    BrandButton button(u"Add"_s);
    EXPECT_EQ(button.drawnOpacity(), 1.0);
    // Sets the pressed look without a click, so the opacity can be read in the middle of a press.
    button.setDown(true);
    EXPECT_EQ(button.drawnOpacity(), 0.8);
    button.setDown(false);
    EXPECT_EQ(button.drawnOpacity(), 1.0);
}

TEST(Emblem, StaysInsideAndCentredInItsFrame) {
    // The frames include one that is much wider than tall, one much taller than wide, and one that
    // does not start at 0,0, which catches a drawing placed without regard to the frame's origin.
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
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 60'000));
    toast->placeAtBottom();
    // Makes sure the toast really lies over the button; otherwise the click would reach the button
    // without proving anything.
    ASSERT_TRUE(button->geometry().contains(toast->geometry().center()));
    QSignalSpy clicked(button, &QPushButton::clicked);
    // childAt passes over widgets that are transparent to the mouse, so getting the button back
    // here means the toast lets the click through.
    QWidget* under = window.childAt(toast->geometry().center());
    EXPECT_EQ(under, button);
    // The position is converted from window to button coordinates, because mouseClick expects it
    // relative to the widget it is given.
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
        // The bar is not told directly: it has to follow the state, and its text is read straight
        // after the change.
        state.setMicOK(c.mic);
        EXPECT_EQ(bar.message()->text(), QString::fromUtf8(c.text));
        bar.openButton()->click();
        // Fatal on purpose, since reading the last element of an empty vector is undefined.
        ASSERT_FALSE(opener.panes.empty());
        EXPECT_EQ(opener.panes.back(), c.pane);
    }
    // Where the desktop has no settings page to open, a message says what to turn on.
    opener.canOpen = false;
    bar.openButton()->click();
    QWidget* hint = nullptr;
    // The message is a window of its own and the bar offers no way to reach it here, so it is
    // found by object name among the top-level windows.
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
    // Set before the state and the bar are built, so both start out under Wayland.
    permissions.block = Permissions::AccessibilityBlock::wayland;
    RecordingOpener opener;
    AppState state(Defaults::standard());
    state.setMicOK(true);
    PermissionBar bar(state);
    // Needed for the button checks: isVisible is false for a child whose window is not shown, and
    // the hidden button would pass for the wrong reason.
    bar.show();
    EXPECT_TRUE(bar.message()->text().contains(u"Wayland"_s));
    EXPECT_TRUE(bar.message()->text().contains(u"XWayland"_s));
    EXPECT_FALSE(bar.message()->text().contains(u"Accessibility is off"_s));
    EXPECT_FALSE(bar.openButton()->isVisible());

    // The microphone message wins again and the button returns, so the bar must bring back what it
    // hid for Wayland.
    state.setMicOK(false);
    EXPECT_EQ(bar.message()->text(), u"Velmora can't use the microphone yet."_s);
    EXPECT_TRUE(bar.openButton()->isVisible());
}

/*
 * Drives the main window as a user would and checks what it shows: layout, sidebar, settings
 * panel, permission banner, language and appearance. A fixture supplies the application state, the
 * panel state and fake permissions. Each test sets these, builds a view on them, lets layout and
 * events settle, and then reads widgets or pixels. State and panel outlive the views, so what one
 * view leaves in them is what the next one starts from. Some checks render off screen, while the
 * appearance switch is read from a window that is really shown.
 */
#include "ui/MainView.h"

#include "core/AppState.h"
#include "platform/Defaults.h"
#include "platform/UrlOpener.h"
#include "support/TempHome.h"
#include "support/TestPermissions.h"
#include "ui/dictionary/DictionaryPage.h"
#include "ui/dictionary/WordCard.h"
#include "ui/home/HomePage.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/OffscreenRender.h"
#include "ui/kit/PageControls.h"
#include "ui/settings/AboutSection.h"
#include "ui/settings/PanelOverlay.h"
#include "ui/settings/PanelState.h"
#include "ui/settings/PanelView.h"
#include "ui/window/PermissionBanner.h"
#include "ui/window/Sidebar.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QUrl>

using namespace Qt::Literals::StringLiterals;
using Section = SettingsPage::Section;

namespace {

// Registers itself as the process's URL opener for its lifetime and keeps the addresses in click
// order, so no browser is started by a test. Both calls report success.
class MainViewOpener : public UrlOpener {
public:
    MainViewOpener() { UrlOpener::setCurrent(this); }
    ~MainViewOpener() override { UrlOpener::setCurrent(nullptr); }
    bool openURL(const QUrl& url) override {
        urls.append(url);
        return true;
    }
    bool openPrivacySettings(PrivacyPane) override { return true; }
    QList<QUrl> urls;
};

// Declaration order matters: the home comes before the state that reads its defaults, and the
// state before the panel that refers to it. They are destroyed in reverse.
class MainViewTest : public ::testing::Test {
protected:
    MainViewTest() {
        // Both permissions start as granted, so the banner stays away unless a test withdraws one.
        permissions.microphone = true;
        permissions.accessibility = true;
        // The callbacks read the fixture's members when they are called, so a test may set
        // onboarding after construction. The counters record how often each window was asked for.
        panel.onboardingNeeded = [this] {
            return onboarding;
        };
        panel.showOnboarding = [this] {
            ++onboardingShown;
        };
        panel.showMainWindow = [this] {
            ++windowShown;
        };
    }
    ~MainViewTest() override {
        // The palette belongs to the whole application and would carry over to the next test. The
        // state is still alive here, as the body runs before the members are destroyed.
        state.setAppearance(AppState::Appearance::system);
        QGuiApplication::setPalette(QPalette());
    }

    TempHome home;
    TestPermissions permissions;
    MainViewOpener opener;
    AppState state{Defaults::standard()};
    SettingsPanelState panel{state};
    bool onboarding = false;
    int onboardingShown = 0;
    int windowShown = 0;
};

// The widget's top-left corner in the ancestor's coordinates. The ancestor has to be a real parent
// at some level, as mapTo requires.
QPoint inParent(QWidget* widget, QWidget* ancestor) {
    return widget->mapTo(ancestor, QPoint(0, 0));
}

// The rows of `area` in `image` whose pixels stand out from `background`, as the middle of the first and last
// such row; none when no pixel does.
std::optional<double> inkMiddle(const QImage& image, const QRect& area, const QColor& background) {
    // -1 means that no row has been found. Top is set once and bottom moves down with each
    // matching row, so gaps between strokes do not matter.
    int top = -1;
    int bottom = -1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel(image.pixel(x, y));
            const int difference = std::abs(pixel.red() - background.red()) +
                                   std::abs(pixel.green() - background.green()) +
                                   std::abs(pixel.blue() - background.blue());
            // The three channel differences are added: 50 in each makes 150 and counts, 40 in each
            // makes 120 and does not. This leaves out faint smoothing at the edges of letters.
            if (difference > 120) {
                top = top < 0 ? y : top;
                bottom = y;
                // One pixel is enough for the row.
                break;
            }
        }
    }
    if (top < 0) {
        return std::nullopt;
    }
    // Dividing by 2.0 keeps half pixels: rows 10 to 19 give 14.5.
    return (top + bottom) / 2.0;
}

} // namespace

TEST_F(MainViewTest, TheSidebarKeepsItsWidthAndThePageTakesTheRest) {
    MainView view(state, panel, nullptr);
    EXPECT_EQ(view.minimumSize(), QSize(760, 540));
    // The page gets what is left after the 8-pixel margin and the 220-pixel sidebar: 760 - 228 =
    // 532, 980 - 228 = 752, 1400 - 228 = 1172.
    const std::pair<int, int> cases[] = {{760, 532}, {980, 752}, {1400, 1172}};
    for (const auto& [width, pageWidth] : cases) {
        // The same view is resized in each pass, so this covers growing an existing layout as well
        // as a first one.
        OffscreenRender::settle(view, {width, 600});
        EXPECT_EQ(view.sidebar()->width(), 220) << width;
        EXPECT_EQ(inParent(view.sidebar(), &view), QPoint(8, 8)) << width;
        EXPECT_EQ(view.sidebar()->height(), 600 - 16) << width;
        EXPECT_EQ(view.pageArea()->width(), pageWidth) << width;
        EXPECT_EQ(inParent(view.pageArea(), &view), QPoint(228, 0)) << width;
    }
}

TEST_F(MainViewTest, IconButtonHighlightFollowsTheSettingsRoute) {
    struct Case {
        std::optional<Section> route;
        bool account, download, settings, help;
    };
    // General, privacy and about all light the settings button, and account lights its own.
    // Download and help stay off for each route, even for about.
    const Case cases[] = {
        {std::nullopt, false, false, false, false},    {Section::account, true, false, false, false},
        {Section::general, false, false, true, false}, {Section::privacy, false, false, true, false},
        {Section::about, false, false, true, false},
    };
    MainView view(state, panel, nullptr);
    for (const Case& c : cases) {
        // -1 stands for no route in the failure messages.
        const int route = c.route ? int(*c.route) : -1;
        // First the rule itself, as a static function of the route, then the buttons and overlay
        // after the route has really changed.
        EXPECT_EQ(DesktopSidebar::isActive(u"account"_s, c.route), c.account) << route;
        EXPECT_EQ(DesktopSidebar::isActive(u"download"_s, c.route), c.download) << route;
        EXPECT_EQ(DesktopSidebar::isActive(u"settings"_s, c.route), c.settings) << route;
        EXPECT_EQ(DesktopSidebar::isActive(u"help"_s, c.route), c.help) << route;
        panel.setRoute(c.route);
        EXPECT_EQ(view.sidebar()->iconButton(u"account"_s)->isOn(), c.account) << route;
        EXPECT_EQ(view.sidebar()->iconButton(u"settings"_s)->isOn(), c.settings) << route;
        // The view is never shown in this test, so isVisible() would be false throughout.
        // isVisibleTo() tells whether the overlay would appear if the view did.
        EXPECT_EQ(view.settingsOverlay()->isVisibleTo(&view), c.route.has_value()) << route;
    }
}

TEST_F(MainViewTest, SidebarButtonsSwitchTabsOpenSettingsAndTheWebSite) {
    MainView view(state, panel, nullptr);
    OffscreenRender::settle(view, {980, 660});
    // The page is asked for anew after each click, since switching tabs changes which widget
    // page() returns.
    EXPECT_NE(qobject_cast<DesktopHomePage*>(view.page()), nullptr);

    QTest::mouseClick(view.findChild<QAbstractButton*>(u"sidebar-tab-history"_s), Qt::LeftButton);
    EXPECT_EQ(state.tab(), AppState::Tab::history);
    EXPECT_EQ(view.page()->objectName(), u"history-page"_s);
    EXPECT_TRUE(view.sidebar()->tabButton(1)->isChecked());
    EXPECT_FALSE(view.sidebar()->tabButton(0)->isChecked());
    QTest::mouseClick(view.findChild<QAbstractButton*>(u"sidebar-tab-dictionary"_s), Qt::LeftButton);
    EXPECT_EQ(view.page()->objectName(), u"dictionary-page"_s);
    // The title is read through its "text" property, so the test needs to know its object name but
    // not its class.
    EXPECT_EQ(view.page()->findChild<QWidget*>(u"page-title"_s)->property("text").toString(),
              u"Dictionary"_s);
    // Clicking the selected tab keeps it selected.
    QTest::mouseClick(view.sidebar()->tabButton(2), Qt::LeftButton);
    EXPECT_TRUE(view.sidebar()->tabButton(2)->isChecked());
    QTest::mouseClick(view.findChild<QAbstractButton*>(u"sidebar-tab-home"_s), Qt::LeftButton);
    EXPECT_NE(qobject_cast<DesktopHomePage*>(view.page()), nullptr);

    // Settings opens at the section shown last (a remembered cloudSync shows privacy), Account at its own.
    state.setSettingsSection(u"cloudSync"_s);
    // The remembered name "cloudSync" has no route of its own here and resolves to privacy.
    // Opening settings also asks once for the main window.
    QTest::mouseClick(view.findChild<QAbstractButton*>(u"sidebar-settings"_s), Qt::LeftButton);
    EXPECT_EQ(panel.route(), Section::privacy);
    EXPECT_EQ(windowShown, 1);
    EXPECT_TRUE(view.sidebar()->iconButton(u"settings"_s)->isOn());
    // A click on the dimmed backdrop closes the panel.
    OffscreenRender::settle();
    // The point is close to the overlay's corner, clear of the panel. Settling first gives the
    // overlay its geometry, without which the click could land elsewhere.
    QTest::mouseClick(view.settingsOverlay(), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_EQ(panel.route(), std::nullopt);
    QTest::mouseClick(view.findChild<QAbstractButton*>(u"sidebar-account"_s), Qt::LeftButton);
    EXPECT_EQ(panel.route(), Section::account);
    // The two buttons exclude each other: the highlight belongs to the open section, not to the
    // button that was clicked last.
    EXPECT_TRUE(view.sidebar()->iconButton(u"account"_s)->isOn());
    EXPECT_FALSE(view.sidebar()->iconButton(u"settings"_s)->isOn());
    panel.setRoute(std::nullopt);

    // These two lead to web pages. The opener must hold exactly these addresses in click order,
    // and neither button stays lit.
    QTest::mouseClick(view.findChild<QAbstractButton*>(u"sidebar-download"_s), Qt::LeftButton);
    QTest::mouseClick(view.findChild<QAbstractButton*>(u"sidebar-help"_s), Qt::LeftButton);
    EXPECT_EQ(opener.urls,
              QList<QUrl>({QUrl(u"https://velmora.app/download/"_s), QUrl(u"https://velmora.app/help/"_s)}));
    EXPECT_FALSE(view.sidebar()->iconButton(u"download"_s)->isOn());
    EXPECT_FALSE(view.sidebar()->iconButton(u"help"_s)->isOn());
}

TEST_F(MainViewTest, WhileOnboardingIsUnfinishedSettingsBringsItForward) {
    // The panel asks onboardingNeeded when settings is requested. With true it shows onboarding
    // once, leaves the route empty and does not ask for the main window.
    onboarding = true;
    MainView view(state, panel, nullptr);
    OffscreenRender::settle(view, {980, 660});
    QTest::mouseClick(view.findChild<QAbstractButton*>(u"sidebar-settings"_s), Qt::LeftButton);
    EXPECT_EQ(panel.route(), std::nullopt);
    EXPECT_EQ(onboardingShown, 1);
    EXPECT_EQ(windowShown, 0);
}

TEST_F(MainViewTest, TheBannerStandsAboveEveryPageWhileAPermissionIsMissing) {
    struct Case {
        bool mic, ax, banner;
    };
    // One missing permission is enough for the banner; it is absent only when both are granted.
    const Case cases[] = {
        {true, true, false}, {false, true, true}, {true, false, true}, {false, false, true}};
    for (const Case& c : cases) {
        permissions.microphone = c.mic;
        permissions.accessibility = c.ax;
        for (AppState::Tab tab : {AppState::Tab::home, AppState::Tab::history}) {
            state.setTab(tab);
            // A new view for each combination, built after the permissions and the tab are set.
            MainView view(state, panel, nullptr);
            OffscreenRender::settle(view, {980, 660}); // showing it refreshes the permissions
            EXPECT_EQ(view.banner()->isVisible(), c.banner) << c.mic << c.ax;
            // Measured inside the page area: the page starts where the banner ends, or at 0
            // without one.
            const int pageTop = inParent(view.page(), view.pageArea()).y();
            if (c.banner) {
                EXPECT_EQ(pageTop, view.banner()->height());
                // Without this check a banner squeezed to height 0 would pass the comparison
                // above.
                EXPECT_GT(view.banner()->height(), 20);
            } else {
                EXPECT_EQ(pageTop, 0);
            }
        }
    }
    state.setTab(AppState::Tab::home);
}

TEST_F(MainViewTest, ThePermissionBannerFollowsTheInterfaceLanguage) {
    state.setLanguage(AppLanguage::en);
    permissions.microphone = false;
    MainView view(state, panel, nullptr);
    OffscreenRender::settle(view, {980, 660});
    // The same bar is kept through the language changes below, so its texts have to change in
    // place and not just in a newly built view.
    auto* bar = view.banner()->findChild<PermissionBar*>();
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->message()->text(), u"Velmora can't use the microphone yet."_s);
    state.setLanguage(AppLanguage::zh);
    OffscreenRender::settle();
    EXPECT_EQ(bar->message()->text(), u"Velmora 还不能用麦克风。"_s);
    EXPECT_EQ(bar->openButton()->text(), u"打开系统设置…"_s);
    EXPECT_EQ(bar->openButton()->accessibleName(), u"打开系统设置…"_s);
    // The next message comes in the language of the moment too.
    permissions.microphone = true;
    permissions.accessibility = false;
    // The microphone is now granted and accessibility is missing, so the refresh has to choose the
    // other message, in the Chinese set just before. The wait lets events run until it arrives.
    state.refreshPermissions();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return bar->message()->text() == u"还没给「辅助功能」权限，字贴不进别的 App。"_s; }));
    state.setLanguage(AppLanguage::en);
    OffscreenRender::settle();
    EXPECT_EQ(bar->openButton()->text(), u"Open Settings…"_s);
}

TEST_F(MainViewTest, SwitchingTheAppearanceRepaintsInTheOtherPalette) {
    state.setAppearance(AppState::Appearance::light);
    MainView view(state, panel, nullptr);
    // A real window is shown and grabbed from the screen. An off-screen render would paint the
    // widgets itself and so could not prove that the switch causes a repaint.
    view.resize(980, 660);
    view.show();
    // Nothing can be grabbed before the window is exposed; the limit of 60 seconds leaves room for
    // a slow display server.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 60'000));
    // A point on the sidebar's backdrop, away from its controls.
    const QPoint probe = view.sidebar()->mapTo(&view, QPoint(110, 300));
    // Takes a new picture on each call, so the waits below see the window as it is at that moment.
    const auto shown = [&] {
        const QImage image = view.screen()->grabWindow(view.winId()).toImage();
        return QColor(image.pixel(probe)).toRgb();
    };
    EXPECT_EQ(shown(), QColor(244, 244, 246));
    state.setAppearance(AppState::Appearance::dark);
    // The repaint comes through the event loop, so the colour is polled instead of read once.
    // Going back to light shows that the switch works in both directions.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown() == QColor(27, 31, 40); }));
    state.setAppearance(AppState::Appearance::light);
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown() == QColor(244, 244, 246); }));
}

TEST_F(MainViewTest, AChangeOfLanguageRedrawsEveryTextPair) {
    state.setLanguage(AppLanguage::en);
    state.setTab(AppState::Tab::history);
    MainView view(state, panel, nullptr);
    OffscreenRender::settle(view, {980, 660});
    EXPECT_EQ(view.sidebar()->tabButton(1)->text(), u"History"_s);
    // The view stays the same while the language changes. The texts must follow in the sidebar, in
    // a tool tip and in the page title, and the selected tab must remain selected.
    state.setLanguage(AppLanguage::zh);
    OffscreenRender::settle();
    EXPECT_EQ(view.sidebar()->tabButton(0)->text(), u"首页"_s);
    EXPECT_EQ(view.sidebar()->tabButton(1)->text(), u"历史"_s);
    EXPECT_TRUE(view.sidebar()->tabButton(1)->isChecked());
    EXPECT_EQ(view.sidebar()->iconButton(u"settings"_s)->toolTip(), u"设置"_s);
    EXPECT_EQ(view.page()->findChild<QWidget*>(u"page-title"_s)->property("text").toString(), u"历史"_s);
    state.setLanguage(AppLanguage::en);
    state.setTab(AppState::Tab::home);
}

TEST_F(MainViewTest, EveryPageShowsTheSameBackdrop) {
    const std::pair<AppState::Appearance, QColor> appearances[] = {
        {AppState::Appearance::light, QColor(236, 236, 238)},
        {AppState::Appearance::dark, QColor(22, 25, 32)},
    };
    const AppState::Tab tabs[] = {AppState::Tab::home, AppState::Tab::history, AppState::Tab::dictionary};
    for (const auto& [appearance, backdrop] : appearances) {
        state.setAppearance(appearance);
        for (const AppState::Tab tab : tabs) {
            state.setTab(tab);
            // Built anew for each of the six combinations of appearance and tab, so no earlier
            // page or palette can remain in the picture.
            MainView view(state, panel, nullptr);
            const QSize size(980, 660);
            const QImage image = OffscreenRender::render(view, size);
            // The page's bottom-right corner, below and beside its content.
            const QPoint probe = view.pageArea()->mapTo(
                &view, QPoint(view.pageArea()->width() - 6, view.pageArea()->height() - 6));
            // The probe is 6 pixels in from the page area's corner; at a width of 980 the area is
            // 752 wide and starts at 228, so x is 228 + 746 = 974. The page name in the message
            // tells which backdrop differs.
            EXPECT_EQ(QColor(image.pixel(probe)).toRgb(), backdrop)
                << int(appearance) << " " << view.page()->objectName().toStdString();
        }
    }
}

TEST_F(MainViewTest, SidebarAndRailLabelsSitOnTheirIconsMiddleInEitherLanguage) {
    struct Case {
        AppLanguage language;
        bool dark;
    };
    // Latin and Chinese glyphs sit differently on the line, so both languages are measured,
    // Chinese in both appearances.
    for (const Case c :
         {Case{AppLanguage::en, false}, Case{AppLanguage::zh, true}, Case{AppLanguage::zh, false}}) {
        state.setLanguage(c.language);
        state.setAppearance(c.dark ? AppState::Appearance::dark : AppState::Appearance::light);
        MainView view(state, panel, nullptr);
        // A control: where its icon and its label lie, in its own coordinates. The labels have no
        // descenders, so that the ink's middle is the text's.
        const auto check = [&](const QImage& image, QWidget* control, int iconLeft, int iconWidth,
                               int labelLeft) {
            // Failures inside the lambda name the control and the appearance.
            SCOPED_TRACE(control->objectName().toStdString() + (c.dark ? " dark" : " light"));
            const QPoint at = control->mapTo(&view, QPoint(0, 0));
            // Sampled 4 pixels before the label, in the gap after the icon: at x = 40 for a tab,
            // whose icon ends before 34, and at 38 for a rail entry, whose icon ends before 32.
            // Taking it from the control itself allows for the fill of a selected one.
            const QColor background(image.pixel(at + QPoint(labelLeft - 4, control->height() / 2)));
            // Leaves out 2 pixels at the top and bottom, so that the control's own edge does not
            // count as ink.
            const int h = control->height() - 4;
            const auto icon = inkMiddle(image, QRect(iconLeft, 2, iconWidth, h).translated(at), background);
            const auto label = inkMiddle(image, QRect(labelLeft, 2, 60, h).translated(at), background);
            // Without ink in either area there is nothing to compare. The assertion ends this
            // check, not the whole test.
            ASSERT_TRUE(icon && label);
            // Middles move in steps of half a pixel, so up to two such steps are accepted in
            // either direction.
            EXPECT_LE(std::abs(*label - *icon), 1.0) << *label - *icon;
        };
        const QSize size(980, 660);
        // The sidebar is measured before the panel opens, since the panel's overlay with its
        // dimmed backdrop lies over the view.
        check(OffscreenRender::render(view, size), view.sidebar()->tabButton(0), 10, 24, 44);
        panel.setRoute(Section::general);
        const QImage withPanel = OffscreenRender::render(view, size);
        check(withPanel, view.settingsOverlay()->panelView()->railEntry(Section::general), 12, 20, 42);

        // The longest title keeps the entry's inner margin at its trailing edge as at its leading one.
        QWidget* about = view.settingsOverlay()->panelView()->railEntry(Section::about);
        const QPoint at = about->mapTo(&view, QPoint(0, 0));
        // The same sampling point as for the other rail entry, 42 - 4 = 38. The last 12 pixels, as
        // wide as the space before the icon, must then hold no ink, so here an empty result is the
        // pass.
        const QColor background(withPanel.pixel(at + QPoint(38, about->height() / 2)));
        EXPECT_FALSE(inkMiddle(
            withPanel, QRect(about->width() - 12, 2, 12, about->height() - 4).translated(at), background))
            << "text in the trailing margin";
        panel.setRoute(std::nullopt);

        // The kit's buttons: the label on the capsule's middle.
        const bool zh = c.language == AppLanguage::zh;
        BrandButton brand(zh ? u"添加"_s : u"Add"_s);
        PillButton pill(PillButton::Style::secondary, zh ? u"取消"_s : u"Cancel"_s, 26);
        for (QWidget* button : {static_cast<QWidget*>(&brand), static_cast<QWidget*>(&pill)}) {
            SCOPED_TRACE(button->metaObject()->className());
            const QSize buttonSize = button->sizeHint();
            const QImage image = OffscreenRender::render(*button, buttonSize);
            // The fill is taken at x = 6, inside the capsule but before the label. The search
            // starts at 10 and stops 10 short of the other end, which keeps the rounded ends out.
            const QColor fill(image.pixel(6, buttonSize.height() / 2));
            const auto label =
                inkMiddle(image, QRect(10, 0, buttonSize.width() - 20, buttonSize.height()), fill);
            ASSERT_TRUE(label);
            // Rows run from 0 to height - 1, so the middle of a button 26 pixels high is 12.5.
            EXPECT_LE(std::abs(*label - (buttonSize.height() - 1) / 2.0), 1.0);
        }
    }
    state.setLanguage(AppLanguage::en);
}

TEST_F(MainViewTest, EveryButtonAndScrollBarOfTheWindowComesFromTheKit) {
    permissions.microphone = false; // the banner with its button
    // What is not the kit's: stock push buttons, and scroll bars with the style's arrow buttons.
    const auto stock = [](const QWidget& root) {
        QStringList names;
        // findChildren also matches subclasses, so a kit button must not derive from QPushButton
        // or it would be listed here.
        for (const QPushButton* button : root.findChildren<QPushButton*>()) {
            names << button->objectName() + u" \""_s + button->text() + u'"';
        }
        for (QScrollBar* bar : root.findChildren<QScrollBar*>()) {
            if (bar->window() != root.window()) {
                continue; // a pop-up's (a combo box's list), which scrolls as a menu does
            }
            // A scroll area keeps its bars in a container widget, so the area is the bar's
            // grandparent. For a bar placed elsewhere the cast gives null, and the policy check is
            // skipped.
            const auto* area = qobject_cast<const QAbstractScrollArea*>(
                bar->parentWidget() ? bar->parentWidget()->parentWidget() : nullptr);
            if (area && (bar->orientation() == Qt::Vertical
                             ? area->verticalScrollBarPolicy()
                             : area->horizontalScrollBarPolicy()) == Qt::ScrollBarAlwaysOff) {
                continue; // never shown
            }
            // The option is filled by hand because a bar that is hidden or not yet laid out has no
            // useful size. A length of 300 and a range up to 100 give the style room to place
            // arrows if it has them.
            QStyleOptionSlider option;
            option.initFrom(bar);
            option.orientation = bar->orientation();
            option.rect = bar->orientation() == Qt::Vertical ? QRect(0, 0, bar->sizeHint().width(), 300)
                                                             : QRect(0, 0, 300, bar->sizeHint().height());
            option.maximum = 100;
            option.pageStep = 10;
            // Asks the style where the arrow for one step forward would go; an empty rectangle
            // means that it draws none.
            const QRect arrow =
                bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, bar);
            if (!arrow.isEmpty()) {
                // Names the scroll area if there is one, as the bar's own container says little
                // about where it is.
                const QWidget* owner = area ? area : bar->parentWidget();
                names << u"scroll bar of "_s + owner->objectName() + u'/' +
                             QString::fromLatin1(owner->metaObject()->className());
            }
        }
        return names.join(u", "_s).toStdString();
    };
    for (const AppLanguage language : {AppLanguage::en, AppLanguage::zh}) {
        state.setLanguage(language);
        for (const AppState::Tab tab :
             {AppState::Tab::home, AppState::Tab::history, AppState::Tab::dictionary}) {
            state.setTab(tab);
            MainView view(state, panel, nullptr);
            OffscreenRender::settle(view, {980, 660});
            SCOPED_TRACE(view.page()->objectName().toStdString());
            EXPECT_EQ(stock(view), "");
            if (auto* dictionary = qobject_cast<DesktopDictionaryPage*>(view.page())) {
                // The sheet's controls exist only while it is open, so the page is checked a
                // second time with it. It is dismissed before the view goes away.
                dictionary->openSheet();
                ASSERT_TRUE(dictionary->sheet());
                OffscreenRender::settle();
                EXPECT_EQ(stock(view), "") << "with the new word sheet";
                dictionary->sheet()->reject();
            }
            // The settings sections are walked once per language, over the home page; the other
            // tabs stop here.
            if (tab != AppState::Tab::home) {
                continue;
            }
            for (const Section section : SettingsPage::railSections()) {
                // Each section is opened and settled in turn, so that its controls are there when
                // the search runs.
                panel.setRoute(section);
                OffscreenRender::settle();
                EXPECT_EQ(stock(view), "") << SettingsPage::rawValue(section).toStdString();
            }
            // The panel outlives this view, and the next one would otherwise start with the last
            // section open.
            panel.setRoute(std::nullopt);
        }
        // The notices under Feedback & About, with entries and without.
        MacOpenSourceEntry entry;
        entry.id = u"lib"_s;
        entry.name = u"Library"_s;
        // Eighty lines make the text long enough to need scrolling. The second pass has no entries
        // and checks the sheet in its empty state.
        entry.text = u"Permission is hereby granted.\n"_s.repeated(80);
        for (const QList<MacOpenSourceEntry>& entries :
             {QList<MacOpenSourceEntry>{entry}, QList<MacOpenSourceEntry>{}}) {
            MacOpenSourceSheet sheet(entries);
            // The sheet is a root of its own here, so its scroll bars belong to the window being
            // searched and are not skipped as a pop-up's.
            OffscreenRender::settle(sheet, sheet.size());
            EXPECT_EQ(stock(sheet), "") << "the notices";
        }
    }
    state.setLanguage(AppLanguage::en);
    state.setTab(AppState::Tab::home);
}

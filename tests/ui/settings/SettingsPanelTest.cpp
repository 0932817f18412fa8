/*
 * Drives the settings panel as a user would, with clicks and keys, and checks the route, the
 * remembered section and the widgets shown. The route is the centre: it is empty while the panel
 * is closed, and changing it builds a new view, so widget pointers taken earlier may dangle and
 * are looked up again or only compared. Many tests are tables whose cases share one fixture, so
 * each round restores what the next one relies on. The later tests follow the keyboard focus into
 * the panel, round it, through rebuilds and back to the control that opened it.
 */
#include "ui/settings/SettingsFixture.h"

#include "core/AppearanceService.h"
#include "core/AuthKeychain.h"
#include "round/DictationResultPanel.h"
#include "ui/kit/FormControls.h"
#include "ui/settings/SettingsPage.h"

#include <QAccessible>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QSet>

using namespace Qt::Literals::StringLiterals;
using Section = SettingsPage::Section;

namespace {

class SettingsPanelTest : public SettingsFixture {};

} // namespace

// A named section wins; without one the remembered section is used, whether the rail or an earlier
// open() stored it. A remembered cloudSync opens as privacy, and text that names no section opens
// general.
TEST_F(SettingsPanelTest, OpenTakesTheNamedOrRememberedSection) {
    struct Case {
        const char* name;
        std::function<void(SettingsPanelTest&)> before;
        std::optional<Section> open;
        Section expected;
    };
    const Case cases[] = {
        {"fresh start", [](SettingsPanelTest&) {}, std::nullopt, Section::general},
        {"rail chose privacy",
         [](SettingsPanelTest& t) {
             t.panel.open(Section::general);
             t.click(t.find(u"settings-cat-privacy"_s));
             t.panel.close();
         },
         std::nullopt, Section::privacy},
        {"about command",
         [](SettingsPanelTest& t) {
             t.panel.open(Section::about);
             t.panel.close();
         },
         std::nullopt, Section::about},
        {"cloudSync remembered", [](SettingsPanelTest& t) { t.state.setSettingsSection(u"cloudSync"_s); },
         std::nullopt, Section::privacy},
        {"unknown remembered", [](SettingsPanelTest& t) { t.state.setSettingsSection(u"Talk"_s); },
         std::nullopt, Section::general},
        {"named wins", [](SettingsPanelTest& t) { t.state.setSettingsSection(u"about"_s); }, Section::account,
         Section::account},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every open stores its section, so without this reset a case would start from the one
        // before it.
        state.setSettingsSection(u"general"_s);
        c.before(*this);
        // Taken after the preparation, which may open the panel itself: the privacy case has
        // already shown the main window once by now, and only the next open is to be counted.
        const int shownBefore = mainWindowShown;
        panel.open(c.open);
        EXPECT_EQ(panel.route(), c.expected);
        // The section that was opened is written back, so a stored "cloudSync" becomes "privacy"
        // and "Talk" becomes "general".
        EXPECT_EQ(state.settingsSection(), SettingsPage::rawValue(c.expected));
        EXPECT_EQ(mainWindowShown, shownBefore + 1);
        ASSERT_TRUE(panelView());
        EXPECT_EQ(panelView()->section(), c.expected);
        panel.close();
    }
}

// While onboarding is needed, open() shows it and stops there: no route, no change to the
// remembered section, no main window and no overlay, even for a named section.
TEST_F(SettingsPanelTest, OnboardingNeededLeavesTheRouteAlone) {
    state.setSettingsSection(u"talk"_s);
    panel.onboardingNeeded = [] {
        return true;
    };
    panel.open(Section::account);
    EXPECT_EQ(onboardingShown, 1);
    EXPECT_EQ(panel.route(), std::nullopt);
    EXPECT_EQ(state.settingsSection(), u"talk"_s);
    EXPECT_EQ(mainWindowShown, 0);
    EXPECT_FALSE(view->settingsOverlay()->isVisible());
}

TEST_F(SettingsPanelTest, OneEscFilterWhileOpenAndNoneAfter) {
    // The count is static and shared by all panel states, so the test compares against a starting
    // value and does not assume zero.
    const int before = SettingsPanelState::installedMonitors();
    panel.open(std::nullopt);
    EXPECT_EQ(SettingsPanelState::installedMonitors(), before + 1);
    for (const char* entry :
         {"settings-cat-talk", "settings-cat-account", "settings-cat-uploads", "settings-cat-general"}) {
        click(find(QString::fromLatin1(entry)));
    }
    // Opening again while open, and moving to a section by setRoute(), must both keep the one
    // filter; a second one would bring the count to before + 2.
    panel.open(Section::about);
    panel.setRoute(Section::cmd);
    EXPECT_TRUE(panel.monitorInstalled());
    EXPECT_EQ(SettingsPanelState::installedMonitors(), before + 1);
    click(find<QAbstractButton>(u"settings-close"_s));
    EXPECT_EQ(panel.route(), std::nullopt);
    EXPECT_FALSE(panel.monitorInstalled());
    EXPECT_EQ(SettingsPanelState::installedMonitors(), before);
}

// Closing the main window closes the panel in it: Esc in another window is that window's again, and the
// window comes back without the section somebody left open.
TEST_F(SettingsPanelTest, ThePanelClosesWithItsWindow) {
    const int before = SettingsPanelState::installedMonitors();
    panel.open(Section::account);
    ASSERT_TRUE(panel.monitorInstalled());
    // Closes the window itself and never calls panel.close(), so the panel has to notice on its
    // own that its window went.
    window.close();
    QCoreApplication::processEvents();
    EXPECT_EQ(panel.route(), std::nullopt);
    EXPECT_FALSE(panel.monitorInstalled());
    EXPECT_EQ(SettingsPanelState::installedMonitors(), before);

    QWidget other;
    other.show();
    EXPECT_FALSE(panel.handleEscape(&other)) << "Esc belongs to the other window";

    // The same window and view come back, so a route or overlay that had survived the close would
    // be visible now.
    window.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(panel.route(), std::nullopt);
    EXPECT_FALSE(view->settingsOverlay()->isVisible());
}

TEST_F(SettingsPanelTest, TheRailOffersSevenSectionsAndMarksTheOpenOne) {
    panel.open(Section::talk);
    // The lists are compared in order, so this fixes the rail's sequence as well as its members.
    // Two of the nine sections, cmd and cloudSync, have no entry of their own.
    const QStringList expected{u"general"_s, u"talk"_s,  u"personalization"_s, u"privacy"_s,
                               u"uploads"_s, u"about"_s, u"account"_s};
    QStringList offered;
    for (Section section : SettingsPage::railSections()) {
        ASSERT_TRUE(panelView()->railEntry(section));
        offered.append(SettingsPage::rawValue(section));
    }
    EXPECT_EQ(offered, expected);
    EXPECT_FALSE(find(u"settings-cat-cmd"_s));
    EXPECT_FALSE(find(u"settings-cat-cloudSync"_s));
    click(find(u"settings-cat-account"_s));
    EXPECT_EQ(panel.route(), Section::account);
    EXPECT_EQ(state.settingsSection(), u"account"_s);
    // The English title relies on the fixture having set the language to English.
    EXPECT_EQ(find<QLabel>(u"settings-panel-title"_s)->text(), u"Account"_s);
}

TEST_F(SettingsPanelTest, ABackdropClickClosesAndAClickInsideDoesNot) {
    panel.open(Section::general);
    SettingsPanelOverlay* overlay = view->settingsOverlay();
    ASSERT_TRUE(overlay->isVisible());
    EXPECT_EQ(overlay->panelRect().size(), QSize(760, 540));
    // The clicks are sent straight to the overlay and not to the child under the point, so the
    // overlay itself must tell inside from outside by position.
    QTest::mouseClick(overlay, Qt::LeftButton, {}, overlay->panelRect().center());
    EXPECT_EQ(panel.route(), Section::general);
    QTest::mouseClick(overlay, Qt::LeftButton, {}, overlay->panelRect().topLeft() + QPoint(4, 200));
    EXPECT_EQ(panel.route(), Section::general); // the rail is inside the panel
    // The panel takes 760 by 540 of a 900 by 640 window, which leaves backdrop round it; this
    // point near the corner is on it.
    QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(6, 6));
    EXPECT_EQ(panel.route(), std::nullopt);
    EXPECT_FALSE(overlay->isVisible());
}

// Each case opens a section, sets up something that may want Esc and sends one press. The panel
// may close only when nothing claims the key: a focused text field, a sheet, a running recording
// or an interceptor returning true keeps it open.
TEST_F(SettingsPanelTest, EscClosesUnlessSomethingElseClaimsIt) {
    struct Case {
        const char* name;
        Section section;
        // Sets the claim up; returns the widget Esc is sent to (null: the focused one).
        std::function<QWidget*(SettingsPanelTest&)> arrange;
        bool staysOpen;
    };
    int intercepted = 0;
    const Case cases[] = {
        {"nothing", Section::general, [](SettingsPanelTest&) -> QWidget* { return nullptr; }, false},
        {"focused text field", Section::cmd,
         [](SettingsPanelTest& t) -> QWidget* {
             auto* field = t.find<QLineEdit>(u"command-phrases"_s);
             // focusWidget() reports only on the active window, so the window is made active
             // before the field takes the focus.
             QApplication::setActiveWindow(&t.window);
             field->setFocus();
             EXPECT_EQ(QApplication::focusWidget(), field);
             return field;
         },
         true},
        {"sheet over the window", Section::general,
         [](SettingsPanelTest& t) -> QWidget* {
             // The sheet deletes itself on closing, which the end of each round brings about.
             auto* sheet = new QDialog(&t.window);
             sheet->setAttribute(Qt::WA_DeleteOnClose);
             sheet->setWindowModality(Qt::WindowModal);
             sheet->open();
             return sheet;
         },
         true},
        {"recorder recording", Section::talk,
         [](SettingsPanelTest& t) -> QWidget* {
             auto* list = t.find<ShortcutList>(u"settings-dictate-shortcuts"_s);
             // Clicking the box starts a recording, which pauses the monitor. Esc then goes to the
             // main view and not to the box, so it is the recording that claims the key, not the
             // focus.
             t.click(list->entryBoxes().first()->boxButton());
             EXPECT_TRUE(t.monitor.paused());
             return t.view;
         },
         true},
        {"uploads interceptor uses Esc", Section::uploads,
         [&intercepted](SettingsPanelTest& t) -> QWidget* {
             // True means the interceptor used the key and the panel must stay; the next case
             // returns false and lets it close. Both count their calls.
             t.panel.escapeInterceptor = [&intercepted] {
                 ++intercepted;
                 return true;
             };
             return t.view;
         },
         true},
        {"uploads interceptor declines", Section::uploads,
         [&intercepted](SettingsPanelTest& t) -> QWidget* {
             t.panel.escapeInterceptor = [&intercepted] {
                 ++intercepted;
                 return false;
             };
             return t.view;
         },
         false},
        {"interceptor dropped on leaving uploads", Section::uploads,
         [](SettingsPanelTest& t) -> QWidget* {
             // This one would claim every Esc, so the panel closes only because leaving uploads
             // removes it.
             t.panel.escapeInterceptor = [] {
                 return true;
             };
             t.click(t.find(u"settings-cat-general"_s));
             EXPECT_FALSE(t.panel.escapeInterceptor);
             return t.view;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        panel.open(c.section);
        ASSERT_TRUE(panelView());
        QWidget* target = c.arrange(*this);
        escape(target);
        EXPECT_EQ(panel.route().has_value(), c.staysOpen);
        // A sheet left open would block input to the main window in the following cases.
        if (QWidget* modal = QApplication::activeModalWidget()) {
            modal->close();
        }
        // The recording is ended before the panel closes, so the next case finds the monitor
        // running again.
        if (monitor.paused()) {
            escape(view); // ends the recording
        }
        panel.close();
        QCoreApplication::processEvents();
    }
    // One call from each of the two counting cases: an interceptor is asked once per Esc, whether
    // it takes the key or not.
    EXPECT_EQ(intercepted, 2);
}

TEST_F(SettingsPanelTest, TheResultCapsuleTakesEscBeforeThePanel) {
    // Whichever came first, the capsule goes with the first Esc and the panel with the second.
    for (const bool capsuleFirst : {false, true}) {
        SCOPED_TRACE(capsuleFirst ? "capsule shown first" : "panel opened first");
        // Made inside the loop so that each order gets its own capsule, gone before the next
        // round.
        DictationResultPanel capsule;
        if (capsuleFirst) {
            capsule.show(u"Hello there"_s, u"Could not paste"_s, true);
            panel.open(Section::general);
        } else {
            panel.open(Section::general);
            capsule.show(u"Hello there"_s, u"Could not paste"_s, true);
        }
        ASSERT_TRUE(capsule.shown());
        escape(view);
        EXPECT_FALSE(capsule.shown());
        EXPECT_EQ(panel.route(), Section::general);
        escape(view);
        EXPECT_EQ(panel.route(), std::nullopt);
    }
}

TEST_F(SettingsPanelTest, SectionsAreBuiltAfreshOnEveryRouteChange) {
    panel.open(Section::cmd);
    // A QPointer turns null when its object is destroyed, which lets the test prove that the old
    // field is gone and not merely hidden.
    QPointer<QLineEdit> field = find<QLineEdit>(u"command-text"_s);
    ASSERT_TRUE(field);
    field->setText(u"typed but not stored"_s); // view state only
    click(find(u"settings-cat-general"_s));
    panel.setRoute(Section::cmd);
    // This call also flushes the deferred deletions, so it must come before the check that the
    // field is gone.
    ASSERT_TRUE(panelView());
    EXPECT_FALSE(field);
    EXPECT_NE(find<QLineEdit>(u"command-text"_s)->text(), u"typed but not stored"_s);
}

TEST(SettingsPageSection, RawValuesTitlesAndTheirInverse) {
    const std::pair<QString, Section> table[] = {
        {u"talk"_s, Section::talk},
        {u"cmd"_s, Section::cmd},
        {u"general"_s, Section::general},
        {u"cloudSync"_s, Section::cloudSync},
        {u"privacy"_s, Section::privacy},
        {u"account"_s, Section::account},
        {u"uploads"_s, Section::uploads},
        {u"about"_s, Section::about},
        {u"personalization"_s, Section::personalization},
    };
    // Checks both directions for each section, so a name added on one side only is noticed once it
    // is listed here.
    for (const auto& [raw, section] : table) {
        EXPECT_EQ(SettingsPage::sectionFromRawValue(raw), section) << raw.toStdString();
        EXPECT_EQ(SettingsPage::rawValue(section), raw);
        EXPECT_FALSE(SettingsPage::icon(section).isEmpty());
    }
    // Matching is exact: other capitals, a null string and an unknown word all give no section,
    // not a default. Falling back to general is left to the opening of the panel.
    for (const QString& other : {u"Talk"_s, QString(), u"settings"_s, u"CMD"_s}) {
        EXPECT_EQ(SettingsPage::sectionFromRawValue(other), std::nullopt) << other.toStdString();
    }
    EXPECT_EQ(SettingsPage::title(Section::cloudSync), SettingsPage::title(Section::privacy));
}

TEST_F(SettingsPanelTest, CloudSyncShowsWhatPrivacyShows) {
    // Describes a section as its title followed by the class and object name of every widget on
    // its page, in the order found. Equal lists mean the same structure; texts inside the widgets
    // are not compared.
    auto layoutOf = [this](Section section) {
        panel.setRoute(section);
        SettingsPanelView* shown = panelView();
        QStringList names{shown->title()->text()};
        for (const QWidget* child : shown->page()->findChildren<QWidget*>()) {
            names.append(QString::fromLatin1(child->metaObject()->className()) + u":"_s +
                         child->objectName());
        }
        return names;
    };
    // Each call sets its own route and returns copied strings, so it does not matter which one
    // runs first or that the second replaces the first one's view.
    EXPECT_EQ(layoutOf(Section::cloudSync), layoutOf(Section::privacy));
}

TEST_F(SettingsPanelTest, TheSidebarOpensThroughOpen) {
    state.setSettingsSection(u"talk"_s);
    // The account button names its section, so the remembered "talk" is overridden and replaced;
    // that is why the settings button, which names none, opens account afterwards.
    click(view->findChild<QAbstractButton*>(u"sidebar-account"_s));
    EXPECT_EQ(panel.route(), Section::account);
    EXPECT_EQ(mainWindowShown, 1);
    panel.close();
    click(view->findChild<QAbstractButton*>(u"sidebar-settings"_s));
    EXPECT_EQ(panel.route(), Section::account); // the one shown last
    EXPECT_EQ(mainWindowShown, 2);
    panel.close();
    // The sidebar must go through the same gate as open(): onboarding appears and the route stays
    // empty.
    panel.onboardingNeeded = [] {
        return true;
    };
    click(view->findChild<QAbstractButton*>(u"sidebar-settings"_s));
    EXPECT_EQ(panel.route(), std::nullopt);
    EXPECT_EQ(onboardingShown, 1);
}

TEST_F(SettingsPanelTest, EveryFocusableControlOfEverySectionHasAName) {
    for (Section section : SettingsPage::railSections()) {
        panel.open(section);
        SettingsPanelView* shown = panelView();
        ASSERT_TRUE(shown);
        QStringList unnamed;
        for (QWidget* control : shown->findChildren<QWidget*>()) {
            // Visibility is judged relative to the panel, and controls that Tab cannot reach are
            // skipped, as the rule covers only those a keyboard user can land on.
            if (!control->isVisibleTo(shown) || !(control->focusPolicy() & Qt::TabFocus)) {
                continue;
            }
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
            // A control without an accessible interface counts as unnamed, and so does one whose
            // name is only spaces. They are collected first so that one failure lists them all.
            if (!accessible || accessible->text(QAccessible::Name).trimmed().isEmpty()) {
                unnamed.append(QString::fromLatin1(control->metaObject()->className()) + u' ' +
                               control->objectName());
            }
        }
        EXPECT_TRUE(unnamed.isEmpty())
            << SettingsPage::rawValue(section).toStdString() << ": " << unnamed.join(u", "_s).toStdString();
    }
}

TEST_F(SettingsPanelTest, TheFocusStaysInTheOpenPanelAndReturnsWhereItWasWhenItCloses) {
    auto* settings = view->findChild<QAbstractButton*>(u"sidebar-settings"_s);
    ASSERT_TRUE(settings);
    settings->setFocus(Qt::TabFocusReason);
    // Opened by key from the focused button, so that there is a definite place for the focus to
    // return to on closing.
    QTest::keyClick(settings, Qt::Key_Space);
    QCoreApplication::processEvents();
    SettingsPanelView* shown = panelView();
    ASSERT_TRUE(shown);
    // Looks the panel up at each call, because the section changes below replace it.
    const auto inside = [&] {
        QWidget* focused = QApplication::focusWidget();
        return focused && panelView() && panelView()->isAncestorOf(focused);
    };
    // The panel opens with the focus on its section's rail entry.
    EXPECT_EQ(QApplication::focusWidget(), shown->railEntry(*panel.route()));

    // Tab and Shift+Tab go round the panel's controls, each of them once a round, and never below it.
    QSet<QWidget*> forward;
    for (int i = 0; i < 80; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_TRUE(inside()) << "Tab " << i << " left the panel for "
                              << QApplication::focusWidget()->objectName().toStdString();
        forward.insert(QApplication::focusWidget());
    }
    // The set holds distinct widgets, so more than three shows that Tab moves on; a focus stuck on
    // one control would also have stayed inside, but would give 1.
    EXPECT_GT(forward.size(), 3);
    for (int i = 0; i < 80; ++i) {
        // Shift+Tab reaches Qt widgets as Key_Backtab with the Shift modifier, so it is sent that
        // way.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        ASSERT_TRUE(inside()) << "Shift+Tab " << i;
    }

    // A section chosen from the keyboard keeps the focus on its rail entry, in the new panel: the feedback
    // form of the about section (signed in, so that it shows its editor) too.
    const auto settle = [] {
        // Several turns, because deleting the old view and moving the focus can post further
        // events that a single pass would leave waiting.
        for (int turn = 0; turn < 3; ++turn) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    };
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
        for (Section section : SettingsPage::railSections()) {
            SCOPED_TRACE(SettingsPage::rawValue(section).toStdString() +
                         (key == Qt::Key_Return ? " by Return" : " by Space"));
            if (section == Section::about) {
                // The session is set for this section only and taken away once the panel has
                // settled, so the other sections are built signed out.
                AuthKeychain::replace(u"session"_s, u"token-1"_s);
            }
            QAbstractButton* entry = panelView()->railEntry(section);
            ASSERT_TRUE(entry);
            entry->setFocus(Qt::TabFocusReason);
            QTest::keyClick(entry, key);
            settle();
            AuthKeychain::replace(u"session"_s, std::nullopt);
            ASSERT_EQ(panel.route(), section);
            // The entry is looked up again: the one that took the key belonged to the view that
            // the route change may have replaced.
            EXPECT_EQ(QApplication::focusWidget(), panelView()->railEntry(section))
                << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                                : "none");
        }
    }

    // Something beneath that grabs the focus (a shortcut, a timer) gives it back.
    view->findChild<QAbstractButton*>(u"sidebar-tab-history"_s)->setFocus(Qt::ShortcutFocusReason);
    // The focus need not come back within the same call, so the test polls until it is inside the
    // panel.
    EXPECT_TRUE(QTest::qWaitFor(inside, 30'000));

    // Closing gives the focus back to the button that opened the panel.
    escape();
    ASSERT_EQ(panel.route(), std::nullopt);
    // The sidebar was not rebuilt in this test, so the pointer from the start still names the
    // button.
    EXPECT_EQ(QApplication::focusWidget(), settings);

    // Opened at the about section from outside (the feedback command), the panel puts the caret in the
    // feedback form.
    AuthKeychain::replace(u"session"_s, u"token-1"_s);
    panel.open(Section::about);
    settle();
    AuthKeychain::replace(u"session"_s, std::nullopt);
    ASSERT_TRUE(QApplication::focusWidget());
    EXPECT_EQ(QApplication::focusWidget()->objectName(), u"mac-feedback-body"_s);
}

TEST_F(SettingsPanelTest, ChoosingAnAppearanceOrALanguageFromTheKeyboardKeepsTheFocusOnTheChoice) {
    // Each choice changes every colour or text, so the panel is made anew: the focus stays on the control
    // the user chose with, in the new panel.
    const auto segment = [this](int index) -> QWidget* {
        // Found by name at each call, so the same lambda gives the old control before the choice
        // and the new one after it.
        auto* seg = find<Seg>(u"settings-appearance"_s);
        return seg ? seg->segment(index) : nullptr;
    };
    const auto language = [this]() -> QWidget* {
        return find<QComboBox>(u"settings-language"_s);
    };
    // The order matters, as each pair undoes itself: Light follows Dark and English follows the
    // next language, so the second choice of a pair is a real change.
    const struct {
        const char* name;
        std::function<QWidget*()> control;
        Qt::Key key;
        std::function<bool()> done;
    } choices[] = {
        {"Dark", [&] { return segment(2); }, Qt::Key_Space,
         [] {
             return AppearanceService::shared().isDark();
         }},
        {"Light", [&] { return segment(1); }, Qt::Key_Space,
         [] {
             return !AppearanceService::shared().isDark();
         }},
        {"the next language", language, Qt::Key_Down,
         [this] {
             return state.language() != AppLanguage(AppLanguage::en);
         }},
        {"English again", language, Qt::Key_Up,
         [this] {
             return state.language() == AppLanguage(AppLanguage::en);
         }},
    };
    panel.open(Section::general);
    for (const auto& choice : choices) {
        SCOPED_TRACE(choice.name);
        QWidget* control = choice.control();
        ASSERT_TRUE(control);
        control->setFocus(Qt::TabFocusReason);
        QTest::keyClick(control, choice.key);
        QCoreApplication::processEvents();
        // Proves that the key took effect before the focus is judged; otherwise an ignored key
        // would leave the focus in place for the wrong reason.
        ASSERT_TRUE(choice.done());
        QWidget* now = choice.control();
        ASSERT_TRUE(now);
        // Only the addresses are compared here, as the old control may already be destroyed.
        EXPECT_NE(now, control) << "the panel was not made anew";
        EXPECT_EQ(QApplication::focusWidget(), now)
            << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                            : "none");
    }
    // The appearance service is shared by the whole process, so its choice is put back. The
    // language needs no such step, since it lives in the fixture's own state.
    AppearanceService::shared().setChoice(AppearanceService::Choice::system);
}

TEST_F(SettingsPanelTest, ANewInterfaceLanguageLeavesTheFocusOnTheWindowsControlThatHadIt) {
    // A language that arrives with the account's settings, or is chosen in the panel, rebuilds the sidebar
    // and the page beneath: the focus is not lost with the controls that go.
    const auto focusedName = [] {
        QWidget* focused = QApplication::focusWidget();
        return focused ? focused->objectName() : u"(none)"_s;
    };
    auto* history = view->findChild<QAbstractButton*>(u"sidebar-tab-history"_s);
    ASSERT_TRUE(history);
    history->setFocus(Qt::TabFocusReason);
    // Set on the state directly, as a change from outside the panel would be, while a sidebar
    // button has the focus.
    state.setLanguage(AppLanguage::zh);
    QCoreApplication::processEvents();
    // After this the old button may be gone, so the history pointer is used below only as an
    // address. The same name at a different address shows that the focus moved to the rebuilt
    // button.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(focusedName(), u"sidebar-tab-history"_s);
    EXPECT_NE(QApplication::focusWidget(), history);

    // Chosen in the panel: closing it gives the focus back to the rebuilt Settings button.
    auto* settings = view->findChild<QAbstractButton*>(u"sidebar-settings"_s);
    ASSERT_TRUE(settings);
    settings->setFocus(Qt::TabFocusReason);
    QTest::keyClick(settings, Qt::Key_Space);
    ASSERT_TRUE(panelView());
    // The change comes while the panel is open, so the button that opened it is replaced in the
    // meantime. The focus therefore cannot return through a kept pointer, and the check goes by
    // object name.
    state.setLanguage(AppLanguage::en);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    escape();
    ASSERT_EQ(panel.route(), std::nullopt);
    EXPECT_EQ(focusedName(), u"sidebar-settings"_s);
}

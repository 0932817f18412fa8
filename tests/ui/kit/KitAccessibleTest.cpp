#include "ui/kit/KitAccessible.h"

#include "ui/settings/SettingsFixture.h"

#include "core/AuthKeychain.h"
#include "history/HistoryEntry.h"
#include "support/DictionaryWords.h"
#include "ui/dictionary/WordCard.h"
#include "ui/history/HistoryRows.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/PageControls.h"
#include "ui/onboarding/DeviceLimitSheet.h"
#include "ui/onboarding/Onboarding.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/settings/SettingsPage.h"
#include "ui/window/Sidebar.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QKeySequence>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <QUuid>

using namespace Qt::Literals::StringLiterals;
using Section = SettingsPage::Section;

namespace {

QAccessibleInterface* a11yOf(QWidget* widget) {
    return widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
}

QString describeControl(QWidget* widget) {
    return QString::fromLatin1(widget->metaObject()->className()) + u" \""_s + widget->objectName() + u'"';
}

// What a keyboard and screen-reader user meets in `root`: every control Tab reaches has a name and a role
// of its own (no unnamed "filler"), and no scroll frame stands in the Tab order (the controls inside it
// take the focus). The problems found, one a line.
QStringList auditFocusable(QWidget* root) {
    QStringList problems;
    for (QWidget* control : root->findChildren<QWidget*>()) {
        if (!control->isVisibleTo(root) || !(control->focusPolicy() & Qt::TabFocus) ||
            control->focusProxy()) {
            continue;
        }
        const bool textEditor = qobject_cast<QPlainTextEdit*>(control) || qobject_cast<QTextEdit*>(control);
        if (qobject_cast<QAbstractScrollArea*>(control) && !textEditor) {
            problems << describeControl(control) + u": a scroll frame in the Tab order"_s;
            continue;
        }
        QAccessibleInterface* accessible = a11yOf(control);
        if (!accessible) {
            problems << describeControl(control) + u": no accessible interface"_s;
            continue;
        }
        const QAccessible::Role role = accessible->role();
        if (role == QAccessible::Client || role == QAccessible::NoRole || role == QAccessible::Pane ||
            role == QAccessible::Grouping) {
            problems << describeControl(control) + u": focusable with the role "_s +
                            QString::number(int(role));
        }
        // A combo box's name is its value on Linux: its label relation names it.
        if (role == QAccessible::ComboBox) {
            if (accessible->relations(QAccessible::Label).isEmpty()) {
                problems << describeControl(control) + u": a combo box without its label"_s;
            }
        } else if (accessible->text(QAccessible::Name).trimmed().isEmpty()) {
            problems << describeControl(control) + u": no name"_s;
        }
    }
    return problems;
}

// What a keyboard or screen-reader user can do with every button Tab reaches in `root`: Return presses it,
// once, and so does its accessible action (press, or toggle for a check box or radio button). The page's own
// handlers are taken off each button first, so that the audit can press Delete and Sign out. The problems
// found, one a line.
QStringList auditButtons(QWidget* root) {
    QStringList problems;
    // A wait below runs the event loop, where a page may rebuild a part of itself.
    QList<QPointer<QAbstractButton>> buttons;
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        buttons.append(button);
    }
    for (QAbstractButton* button : buttons) {
        if (!button || !button->isVisibleTo(root) || !button->isEnabled() ||
            !(button->focusPolicy() & Qt::TabFocus)) {
            continue;
        }
        QObject::disconnect(button, &QAbstractButton::clicked, nullptr, nullptr);
        QObject::disconnect(button, &QAbstractButton::toggled, nullptr, nullptr);
        QObject::disconnect(button, &QAbstractButton::pressed, nullptr, nullptr);
        QObject::disconnect(button, &QAbstractButton::released, nullptr, nullptr);
        QSignalSpy clicked(button, &QAbstractButton::clicked);
        // Qt's own check boxes and push buttons keep Qt's keys and actions; they only need an action.
        const bool stock = qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button) ||
                           qobject_cast<QPushButton*>(button) || qobject_cast<QToolButton*>(button);
        if (!stock) {
            QTest::keyClick(button, Qt::Key_Return);
        }
        if (!stock && clicked.size() != 1) {
            problems << describeControl(button) + u": Return pressed it "_s +
                            QString::number(clicked.size()) + u" times"_s;
        }
        clicked.clear();
        QAccessibleInterface* accessible = a11yOf(button);
        QAccessibleActionInterface* actions = accessible ? accessible->actionInterface() : nullptr;
        const QStringList names = actions ? actions->actionNames() : QStringList();
        const QString press = names.contains(QAccessibleActionInterface::pressAction())
                                  ? QAccessibleActionInterface::pressAction()
                                  : QAccessibleActionInterface::toggleAction();
        if (!names.contains(press)) {
            problems << describeControl(button) + u": no accessible action to press it"_s;
            continue;
        }
        if (stock) {
            continue;
        }
        actions->doAction(press);
        // Qt's button interface presses a moment later, as it shows the press.
        if (!(clicked.size() == 1 || (clicked.isEmpty() && clicked.wait(30'000) && clicked.size() == 1))) {
            problems << describeControl(button) + u": its accessible action pressed it "_s +
                            QString::number(clicked.size()) + u" times"_s;
        }
    }
    return problems;
}

} // namespace

class KitAccessibleTest : public SettingsFixture {};

TEST_F(KitAccessibleTest, EveryPageAndPanelSectionNamesItsControlsAndKeepsScrollFramesOutOfTheTabOrder) {
    // Pages with content: two words, and the detail of a dictation (the history store of this test is empty).
    DictionaryWords words({u"Velmora"_s, u"Kubernetes"_s});
    HistoryEntry entry;
    entry.id = QUuid::createUuid();
    entry.raw = u"hello"_s;
    entry.clean = u"Hello."_s;
    QWidget detailHost;
    new HistoryDetail(entry, nullptr, {}, &detailHost);
    const QStringList detailProblems = auditFocusable(&detailHost);
    EXPECT_TRUE(detailProblems.isEmpty()) << detailProblems.join(u'\n').toStdString();
    // The search fields show once their button is pressed: they are looked at open.
    const auto openSearch = [](QWidget* root) {
        for (QAbstractButton* button : root->findChildren<QAbstractButton*>(u"page-search-button"_s)) {
            if (button->isVisibleTo(root)) {
                button->click();
            }
        }
        QCoreApplication::processEvents();
    };
    for (AppState::Tab tab : {AppState::Tab::home, AppState::Tab::history, AppState::Tab::dictionary}) {
        state.setTab(tab);
        QCoreApplication::processEvents();
        openSearch(&window);
        const QStringList problems = auditFocusable(&window) + auditButtons(&window);
        EXPECT_TRUE(problems.isEmpty()) << AppState::rawValue(tab).toStdString() << ":\n"
                                        << problems.join(u'\n').toStdString();
    }
    for (Section section : SettingsPage::railSections()) {
        panel.open(section);
        SettingsPanelView* shown = panelView();
        ASSERT_TRUE(shown);
        openSearch(shown);
        const QStringList problems = auditFocusable(shown) + auditButtons(shown);
        EXPECT_TRUE(problems.isEmpty()) << SettingsPage::rawValue(section).toStdString() << ":\n"
                                        << problems.join(u'\n').toStdString();
    }
}

TEST_F(KitAccessibleTest, SettingsRowsReadAsWrittenAndValueLabelsReadTheirValue) {
    Defaults::standard().set(u"email"_s, u"ada@example.com"_s); // the account page reads it again
    state.setEmail(u"ada@example.com"_s);
    for (const AppLanguage language : {AppLanguage(AppLanguage::en), AppLanguage(AppLanguage::zh)}) {
        state.setLanguage(language);
        for (Section section : SettingsPage::railSections()) {
            panel.open(section);
            SettingsPanelView* shown = panelView();
            ASSERT_TRUE(shown);
            for (SetRow* row : shown->findChildren<SetRow*>()) {
                QLabel* title = row->titleLabel();
                QWidget* control = title->buddy();
                const QString written = a11yOf(title)->text(QAccessible::Name);
                SCOPED_TRACE(SettingsPage::rawValue(section).toStdString() + ": " + written.toStdString());
                // A title shows as written: no "&" of it turns into a mnemonic's underline, or a gap.
                EXPECT_TRUE(QKeySequence::mnemonic(title->text()).isEmpty());
                EXPECT_FALSE(written.contains(u"  "_s));
                if (!control) {
                    continue;
                }
                QAccessibleInterface* accessible = a11yOf(control);
                ASSERT_TRUE(accessible);
                const auto labels = accessible->relations(QAccessible::Label);
                ASSERT_EQ(labels.size(), 1);
                EXPECT_EQ(labels.first().first->text(QAccessible::Name), written);
                if (auto* value = qobject_cast<QLabel*>(control)) {
                    // A value reads as itself, labelled by the row.
                    EXPECT_EQ(accessible->text(QAccessible::Name), value->text());
                } else if (accessible->role() != QAccessible::ComboBox) {
                    EXPECT_FALSE(accessible->text(QAccessible::Name).trimmed().isEmpty());
                    EXPECT_FALSE(accessible->text(QAccessible::Name).contains(u"  "_s));
                }
            }
        }
    }
    // The two rows the keyboard tour tripped over.
    state.setLanguage(AppLanguage::en);
    panel.open(Section::privacy);
    auto* dictionary = find<QWidget>(u"cloud-dictionary-sync"_s);
    ASSERT_TRUE(dictionary);
    EXPECT_EQ(a11yOf(dictionary)->text(QAccessible::Name), u"Dictionary & settings"_s);
    EXPECT_EQ(a11yOf(dictionary)->relations(QAccessible::Label).value(0).first->text(QAccessible::Name),
              u"Dictionary & settings"_s);
    panel.open(Section::account);
    auto* email = find<QLabel>(u"account-email"_s);
    ASSERT_TRUE(email);
    EXPECT_EQ(a11yOf(email)->text(QAccessible::Name), u"ada@example.com"_s);
    EXPECT_EQ(a11yOf(email)->relations(QAccessible::Label).value(0).first->text(QAccessible::Name),
              u"Email"_s);
}

TEST_F(KitAccessibleTest, EverySearchFieldIsNamedSearchInEitherLanguage) {
    // The shown one of that name under `root` (pages shown before stay behind the current one).
    const auto shownChild = [](QWidget* root, const QString& name) -> QWidget* {
        for (QWidget* widget : root->findChildren<QWidget*>(name)) {
            if (widget->isVisibleTo(root)) {
                return widget;
            }
        }
        return nullptr;
    };
    // The name of the search field of `root`, once its button has opened it.
    const auto fieldName = [&](QWidget* root) -> QString {
        auto* button = qobject_cast<QAbstractButton*>(shownChild(root, u"page-search-button"_s));
        if (!button) {
            return u"(no search button)"_s;
        }
        button->click();
        QCoreApplication::processEvents();
        QAccessibleInterface* field = a11yOf(shownChild(root, u"page-search-field"_s));
        return field ? field->text(QAccessible::Name) : u"(no search field)"_s;
    };
    const struct {
        AppLanguage language;
        QString name;
    } cases[] = {{AppLanguage::en, u"Search"_s}, {AppLanguage::zh, u"搜索"_s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        state.setLanguage(c.language);
        QCoreApplication::processEvents(); // the main view is made anew on the next turn
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (AppState::Tab tab : {AppState::Tab::history, AppState::Tab::dictionary}) {
            state.setTab(tab);
            QCoreApplication::processEvents();
            EXPECT_EQ(fieldName(&window), c.name) << AppState::rawValue(tab).toStdString();
        }
        panel.open(Section::uploads);
        SettingsPanelView* shown = panelView();
        ASSERT_TRUE(shown);
        EXPECT_EQ(fieldName(shown), c.name) << "uploads";
        panel.close();
        QCoreApplication::processEvents();
    }
    state.setLanguage(AppLanguage::en);
}

TEST_F(KitAccessibleTest, TheSettingsPanelIsADialogNamedSettingsInEitherLanguage) {
    const struct {
        AppLanguage language;
        QString name;
    } cases[] = {{AppLanguage::en, u"Settings"_s}, {AppLanguage::zh, u"设置"_s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        state.setLanguage(c.language);
        panel.open(Section::general);
        ASSERT_TRUE(panelView());
        // What a screen reader is told when the focus moves into the panel: the dialog around it.
        QAccessibleInterface* dialog = nullptr;
        for (QAccessibleInterface* at = a11yOf(QApplication::focusWidget()); at; at = at->parent()) {
            if (at->role() == QAccessible::Dialog) {
                dialog = at;
                break;
            }
        }
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->text(QAccessible::Name), c.name);
        EXPECT_FALSE(dialog->state().invisible);
        panel.close();
        QCoreApplication::processEvents();
        EXPECT_TRUE(dialog->state().invisible);
    }
    state.setLanguage(AppLanguage::en);
}

TEST(KitAccessible, TheSheetsNameTheirControls) {
    TempHome home;
    MacNewWordSheet words(nullptr);
    words.show();
    QStringList problems = auditFocusable(&words) + auditButtons(&words);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
    EXPECT_EQ(a11yOf(words.editor())->text(QAccessible::Name), u"New word"_s);

    Backend::DeviceLimit limit{QUuid::createUuid(), 1, {}};
    for (const QString& name : {u"Work laptop"_s, u"Phone"_s}) {
        AccountPairing::Device device;
        device.id = name.toLower().replace(u' ', u'-');
        device.name = name;
        device.platform = u"mac"_s;
        limit.devices.append(device);
    }
    DeviceLimitSheet devices(limit, {}, {});
    devices.show();
    problems = auditFocusable(&devices) + auditButtons(&devices);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
    // Each box says which device it signs out.
    EXPECT_EQ(a11yOf(devices.findChild<QWidget*>(u"device-select-work-laptop"_s))->text(QAccessible::Name),
              u"Work laptop"_s);
}

TEST_F(KitAccessibleTest, TheMainWindowsControlsHaveTheRolesTheyAct) {
    // The shown one of that name (pages shown before stay behind the current one).
    const auto find = [&](const QString& name) -> QWidget* {
        for (QWidget* widget : window.findChildren<QWidget*>(name)) {
            if (widget->isVisible()) {
                return widget;
            }
        }
        return nullptr;
    };
    const auto role = [&](const QString& name) {
        QAccessibleInterface* accessible = a11yOf(find(name));
        return accessible ? accessible->role() : QAccessible::NoRole;
    };
    const auto state = [&](const QString& name) {
        QAccessibleInterface* accessible = a11yOf(find(name));
        return accessible ? accessible->state() : QAccessible::State();
    };
    this->state.setTab(AppState::Tab::history);
    QCoreApplication::processEvents();

    // Sidebar: page tabs, the open one selected; the icon buttons stay buttons whatever they show.
    EXPECT_EQ(role(u"sidebar-tab-home"_s), QAccessible::PageTab);
    EXPECT_EQ(role(u"sidebar-tab-history"_s), QAccessible::PageTab);
    EXPECT_TRUE(state(u"sidebar-tab-history"_s).selected);
    EXPECT_FALSE(state(u"sidebar-tab-home"_s).selected);
    EXPECT_FALSE(state(u"sidebar-tab-home"_s).checkable);
    for (const QString& icon :
         {u"sidebar-account"_s, u"sidebar-download"_s, u"sidebar-settings"_s, u"sidebar-help"_s}) {
        EXPECT_EQ(role(icon), QAccessible::Button) << icon.toStdString();
    }

    // The page: its title a heading, its filter pills radio buttons, the chosen one checked.
    EXPECT_EQ(role(u"page-title"_s), QAccessible::Heading);
    EXPECT_EQ(a11yOf(find(u"page-title"_s))->text(QAccessible::Name), u"History"_s);
    EXPECT_EQ(role(u"history-filter-all"_s), QAccessible::RadioButton);
    EXPECT_TRUE(state(u"history-filter-all"_s).checked);
    EXPECT_FALSE(state(u"history-filter-dictate"_s).checked);

    // The settings panel: Settings lights and stays a button; the open section's rail entry is selected.
    panel.open(Section::general);
    SettingsPanelView* shown = panelView();
    ASSERT_TRUE(shown);
    EXPECT_EQ(role(u"sidebar-settings"_s), QAccessible::Button);
    EXPECT_TRUE(state(u"sidebar-settings"_s).selected);
    EXPECT_FALSE(state(u"sidebar-account"_s).selected);
    for (Section section : SettingsPage::railSections()) {
        QAccessibleInterface* entry = a11yOf(shown->railEntry(section));
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->role(), QAccessible::PageTab);
        EXPECT_EQ(entry->state().selected, section == Section::general)
            << SettingsPage::rawValue(section).toStdString();
        EXPECT_EQ(entry->text(QAccessible::Name), SettingsPage::title(section));
    }
    EXPECT_EQ(a11yOf(shown->findChild<QWidget*>(u"settings-panel-title"_s))->role(), QAccessible::Heading);
    // Appearance: radio buttons; Language: a combo box labelled "Language".
    auto* appearance = shown->findChild<Seg*>(u"settings-appearance"_s);
    ASSERT_TRUE(appearance);
    EXPECT_EQ(a11yOf(appearance->segment(0))->role(), QAccessible::RadioButton);
    auto* language = shown->findChild<QComboBox*>(u"settings-language"_s);
    ASSERT_TRUE(language);
    const auto labels = a11yOf(language)->relations(QAccessible::Label);
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels.first().first->text(QAccessible::Name), u"Language"_s);
}

TEST(KitAccessible, ActionsOfPillsSegmentsIconButtonsAndHistoryCardsDoWhatAClickDoes) {
    PillFilter filter({{u"a"_s, u"All"_s, u"pill-a"_s}, {u"b"_s, u"Mine"_s, u"pill-b"_s}}, u"a"_s);
    QSignalSpy picked(&filter, &PillFilter::selectionChanged);
    QAccessibleInterface* pill = a11yOf(filter.pill(1));
    ASSERT_TRUE(pill && pill->actionInterface());
    EXPECT_TRUE(pill->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    pill->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(filter.selection(), u"b"_s);
    EXPECT_EQ(picked.size(), 1);
    EXPECT_TRUE(pill->state().checked);
    EXPECT_FALSE(a11yOf(filter.pill(0))->state().checked);

    Seg seg({{1, u"Light"_s}, {2, u"Dark"_s}}, 1);
    a11yOf(seg.segment(1))->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(seg.selection(), 2);

    CircleButton button(u"xmark"_s, 28, 12);
    button.setAccessibleName(u"Close"_s);
    QSignalSpy clicked(&button, &QAbstractButton::clicked);
    a11yOf(&button)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicked.size(), 1);
    button.setEnabled(false);
    a11yOf(&button)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicked.size(), 1); // a disabled button does nothing, as for a click
    // Lit (the sidebar's Settings while the panel is open) it is selected, and still a button.
    button.setOn(true);
    EXPECT_EQ(a11yOf(&button)->role(), QAccessible::Button);
    EXPECT_TRUE(a11yOf(&button)->state().selected);
    EXPECT_FALSE(a11yOf(&button)->state().checkable);

    // A history card: one list item, named by its texts, selected while it is the chosen entry; its default
    // action selects it.
    HistoryEntry entry;
    entry.id = QUuid::createUuid();
    entry.raw = u"hello"_s;
    entry.clean = u"Hello."_s;
    HistoryListRow row(entry, false, nullptr);
    QSignalSpy selected(&row, &HistoryListRow::selectRequested);
    QAccessibleInterface* card = a11yOf(&row);
    ASSERT_TRUE(card && card->actionInterface());
    EXPECT_EQ(card->role(), QAccessible::ListItem);
    EXPECT_TRUE(card->text(QAccessible::Name).startsWith(u"Hello."_s));
    EXPECT_TRUE(card->state().selectable);
    EXPECT_FALSE(card->state().selected);
    EXPECT_EQ(card->actionInterface()->actionNames().value(0), QAccessibleActionInterface::pressAction());
    card->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.first().first().value<QUuid>(), entry.id);
    row.setSelected(true);
    EXPECT_TRUE(card->state().selected);
}

namespace {

class OnboardingAccessibleTest : public ::testing::Test {
protected:
    OnboardingAccessibleTest() { Onboarding::resetForTesting(); }
    ~OnboardingAccessibleTest() override { Onboarding::resetForTesting(); }

    TempHome home;
    InMemoryKeychain keychain;
    TestPermissions permissions; // nothing granted: the permission pages stay
};

} // namespace

TEST_F(OnboardingAccessibleTest, TheFirstRunWindowIsAFrameAndEveryPageNamesItsControls) {
    for (Onboarding::Step step :
         {Onboarding::Step::login, Onboarding::Step::mic, Onboarding::Step::accessibility,
          Onboarding::Step::shortcut, Onboarding::Step::trial}) {
        SCOPED_TRACE(Onboarding::rawValue(step).toStdString());
        Onboarding::resetForTesting();
        AuthKeychain::replace(u"session"_s,
                              step == Onboarding::Step::login ? std::nullopt : std::optional(u"token-1"_s));
        Onboarding& onboarding = Onboarding::shared();
        onboarding.setSplashShown();
        onboarding.setStep(step);
        onboarding.showWindow();
        QCoreApplication::processEvents();
        QWidget* window = onboarding.window();
        ASSERT_TRUE(window);
        EXPECT_EQ(a11yOf(window)->role(), QAccessible::Window);
        EXPECT_EQ(a11yOf(window)->text(QAccessible::Name), u"Velmora"_s);
        const QStringList problems = auditFocusable(window) + auditButtons(window);
        EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
    }
}

/*
 * Supplies the objects the settings pages work on and assembles the page for a given section. Each
 * SettingsContext getter prefers the object set in the context and otherwise falls back to the
 * shared one. makePage passes these on to the section widgets and stacks them on a new card form,
 * except for uploads, which is a page of its own.
 */
#include "ui/settings/PageView.h"

#include "backend/AccountPairing.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "desktop/ShortcutMonitor.h"
#include "desktop/ShortcutRecorderCoordinator.h"
#include "learning/DomainProfileStore.h"
#include "ui/account/AccountPages.h"
#include "ui/account/DataPrivacyPage.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/Palette.h"
#include "ui/settings/AboutSection.h"
#include "ui/settings/DomainProfileContent.h"
#include "ui/settings/FeedbackSection.h"
#include "ui/settings/PanelState.h"
#include "ui/settings/SettingsContext.h"
#include "ui/settings/SettingsSections.h"
#include "ui/settings/UploadSpaceSettings.h"

#include <QLabel>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

// A context with nothing set therefore works on the application's shared objects, and setting one
// pointer replaces that object alone. The getters below follow the same rule.
AppState& SettingsContext::appState() const {
    return state ? *state : AppState::shared();
}

AccountPairing& SettingsContext::devices() const {
    return pairing ? *pairing : AccountPairing::shared();
}

ShortcutMonitor& SettingsContext::shortcutMonitor() const {
    return monitor ? *monitor : ShortcutMonitor::shared();
}

ShortcutRecorderCoordinator& SettingsContext::recorders() const {
    return coordinator ? *coordinator : ShortcutRecorderCoordinator::shared();
}

namespace SettingsPage {

QWidget* makePage(Section section, const SettingsContext& context, QWidget* parent) {
    // Returns before the form is made, so the uploads page never sits inside a card form. The
    // uploads case at the end of the switch only completes the list of sections.
    if (section == Section::uploads) {
        // The settings page shows the uploads page without a close button.
        return new UploadSpaceSettings(context.appState(), SettingsPanelState::shared(), {}, nullptr, parent);
    }
    auto* form = new CardForm(parent);
    form->setObjectName(u"settings-page-"_s + rawValue(section));
    AppState& state = context.appState();
    switch (section) {
    case Section::talk:
        form->addSection(new TalkSection(context));
        break;
    case Section::cmd: {
        auto* group = new SetGroup(InterfaceLanguage::localized(u"Voice commands"_s, u"语音口令"_s));
        group->addRow(new CommandsSection(state));
        form->addSection(group);
        break;
    }
    case Section::general:
        form->addSection(new GeneralSection(state));
        break;
    case Section::account:
        form->addSection(new AccountPage(state));
        form->addSection(new AccountDevicesPage(context.devices()));
        form->addSection(new AccountActionsPage(state));
        break;
    // Both sections build the same page; only the form's object name, taken from the section
    // above, tells them apart.
    case Section::cloudSync:
    case Section::privacy: {
        DataPrivacyPage::Stores stores;
        stores.state = &state;
        form->addSection(new DataPrivacyPage(stores));
        break;
    }
    case Section::personalization:
        // This store is the shared one, whatever the context holds.
        form->addSection(new DomainProfileContent(DomainProfileStore::shared()));
        break;
    case Section::about: {
        // The feedback form stands above the about card.
        auto* feedback = new QWidget;
        auto* column = new QVBoxLayout(feedback);
        column->setContentsMargins(0, 8, 0, 0);
        column->setSpacing(8);
        auto* caption = new QLabel(InterfaceLanguage::localized(u"Feedback"_s, u"反馈"_s), feedback);
        caption->setFont(Fonts::system(13));
        caption->setStyleSheet(u"color: %1"_s.arg(Palette::textMuted.color().name()));
        column->addWidget(caption);
        // The null form makes the section create its own model, so each newly made about page
        // starts with a new one and restores the draft when it first shows.
        column->addWidget(new FeedbackSection(nullptr, feedback));
        form->addSection(feedback);
        form->addSection(new MacAboutContent(state));
        break;
    }
    case Section::uploads:
        break;
    }
    return form;
}

} // namespace SettingsPage

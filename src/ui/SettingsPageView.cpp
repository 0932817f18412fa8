/*
 * Builds the body of a settings section out of the objects a context supplies. Each accessor of
 * the context returns the object it was given, or the process's shared one where the pointer is
 * null, so a caller can replace just some of them. `makePage` hands these to the section widgets
 * and stacks them on a new card form.
 */
#include "ui/SettingsPageView.h"

#include "backend/AccountPairing.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "desktop/ShortcutMonitor.h"
#include "desktop/ShortcutRecorderCoordinator.h"
#include "ui/AccountPages.h"
#include "ui/FormControls.h"
#include "ui/SettingsContext.h"
#include "ui/SettingsSections.h"

using namespace Qt::Literals::StringLiterals;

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

// The form belongs to `parent`; without one, the caller has to take it over.
QWidget* makePage(Section section, const SettingsContext& context, QWidget* parent) {
    auto* form = new CardForm(parent);
    form->setObjectName(u"settings-page-"_s + rawValue(section));
    AppState& state = context.appState();
    switch (section) {
    case Section::talk:
        form->addSection(new TalkSection(context));
        break;
    // The braces give `group` its own scope; without them the later case labels would jump past
    // its initialisation, which C++ does not allow.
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
    // Named one by one instead of under a default, so that the compiler can warn when a new
    // section is added without a case.
    case Section::cloudSync:
    case Section::privacy:
    case Section::personalization:
    case Section::uploads:
    case Section::about:
        break;
    }
    return form;
}

} // namespace SettingsPage

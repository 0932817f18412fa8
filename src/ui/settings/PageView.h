#pragma once

#include "ui/settings/SettingsPage.h"

class QWidget;
struct SettingsContext;

namespace SettingsPage {

// The body of one section: its groups on a card form, made afresh so that its view state starts anew. The
// uploads section is the uploads page itself, never this form.
QWidget* makePage(Section section, const SettingsContext& context, QWidget* parent = nullptr);

} // namespace SettingsPage

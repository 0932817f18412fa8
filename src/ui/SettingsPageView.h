#pragma once

#include "ui/SettingsPage.h"

class QWidget;
struct SettingsContext;

namespace SettingsPage {

// The body of one section: its groups on a card form, made afresh so that its view state starts anew. The
// sections that another page will fill (Data & Privacy, Personalization, Feedback & About, Uploads) are an
// empty form until then.
QWidget* makePage(Section section, const SettingsContext& context, QWidget* parent = nullptr);

} // namespace SettingsPage

#pragma once

#include <QString>
#include <optional>

// The sections of the in-window settings panel. Their raw values are the case names, the vocabulary that
// `AppState::settingsSection` stores.
namespace SettingsPage {

enum class Section { talk, cmd, general, cloudSync, privacy, account, uploads, about, personalization };

QString rawValue(Section section);
std::optional<Section> sectionFromRawValue(const QString& raw);
// The section's title in the interface language.
QString title(Section section);

} // namespace SettingsPage

#pragma once

#include <QList>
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
// The symbol (resources/symbols) of the section's entry in the panel's rail.
QString icon(Section section);
// The sections the panel's rail offers, in its order; cmd and cloudSync are reached only by name.
const QList<Section>& railSections();

} // namespace SettingsPage

#pragma once

// The value types of the settings profile that carry JSON: for its own code, tests and benchmarks.
#include "cleanup/AppStyle.h"
#include "core/CommandRule.h"
#include "core/Shortcut.h"
#include "sync/AccountDataSync.h"

#include <nlohmann/json.hpp>

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>
#include <optional>

struct AccountDataSync::Captured {
    QMap<QString, Json::Value> values; // every captured key but the typed lists and the suite copies
    QList<AppStyle> customApps;
    QList<CommandRule> voiceCommands;
    QList<Shortcut> translateShortcuts;
    QList<Shortcut> dictateShortcuts;
    // "mac.group." + suite item name -> the item as the suite held it, only when it held one.
    QMap<QString, QVariant> group;

    bool operator==(const Captured&) const = default;
};

struct AccountDataSync::PreparedValue {
    QString key;
    QString raw;
    Json::Value value;
    // The four typed keys, when their text decodes as such a list.
    std::optional<QList<AppStyle>> appStyles;
    std::optional<QList<CommandRule>> commandRules;
    std::optional<QList<Shortcut>> shortcuts;
    std::optional<QByteArray> groupData; // the JSON to store in the suite, for the catalog keys
};

struct AccountDataSync::MergeResult {
    Texts values;
    Texts confirmed;
    QList<PreparedValue> full; // after an owner switch: the whole profile
    QList<PreparedValue> changes;
    Texts pending;
    QStringList removals;
    // Same owner: what changed here since the last capture and no capture has recorded yet.
    Texts uncaptured;
    bool switched = false;
    bool failed = false;
};

namespace SettingsValues {
// A suite item as JSON: JSON bytes parsed, a property-list value converted; none for bytes that do not parse
// or values that have no JSON form.
std::optional<Json::Value> groupItemJson(const QVariant& item);
} // namespace SettingsValues

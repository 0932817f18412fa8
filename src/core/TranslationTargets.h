#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

// Translation targets are named by their English names: "English", "Chinese", "Japanese", "Korean",
// "Spanish", "French", "German". Every function here is pure apart from reading the system's locale settings
// and may be called from any thread.

// The first entry of `targets` that names a supported target exactly; "English" when none does or there is no
// list.
QString supportedTranslateTarget(const std::optional<QStringList>& targets);

// The target's name in its own language; any other text comes back unchanged.
QString nativeLanguageName(const QString& target);

// True when the system's first preferred language is written in Traditional Chinese.
bool prefersTraditionalChinese();

// The written variants the clean-up service is asked for: "zh" is "hant" or "hans", "en" is "gb" for the
// regions that write British English, else "us".
QMap<QString, QString> languageVariants();

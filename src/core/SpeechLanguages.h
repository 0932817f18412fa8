#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The languages a user may choose to speak. The choice is stored as "speakLanguages", a list of which only
// the first entry counts; "auto" (detect the language) is valid besides the table. Pure; any thread.
namespace SpeechLanguages {

struct Language {
    QString code;
    QString nativeName;
};

// The 15 supported languages in the order they are offered.
const QList<Language>& supported();

// The stored choice made safe: the first entry alone when it is "auto" or a supported code (exact text),
// else the empty list.
QStringList validated(const QStringList& stored);

// A supported code from the system's preferred languages: the first tag's language part, lower-cased
// ("zh-Hans-CN" and "ZH" give "zh"); "en" when it is not supported or there is no tag.
QString normalizedCode(const QStringList& preferredLanguages);

// The native name of a supported code; any other text ("auto" included) unchanged.
QString displayName(const QString& code);

// The language the user speaks: the validated stored choice, else normalizedCode of the system's preferred
// languages. "auto" or a supported code.
QString selected(const QStringList& stored, const QStringList& preferredLanguages);

// The recognition language hint of a selection: none for "auto", else the one code.
QStringList hint(const QString& selectedCode);

} // namespace SpeechLanguages

#pragma once

#include <QString>
#include <optional>

// Cuts a leading run of whole sentences in the other script from an utterance's final text: Latin sentences
// before Chinese, Japanese or Korean text when one of those is expected, and CJK sentences before Latin text
// when a Latin-script language is expected. Pure; any thread.
namespace LeadingForeign {

struct Split {
    QString kept;
    qint64 dropped = 0; // UTF-16 code units cut from the front; 0 when nothing was
};

// `expectedLanguage` is compared lower-cased and exactly ("zh", not "zh-Hans"). Latin runs go only when at
// least two words are in them and one word of two or more letters is all lower case; CJK runs only when they
// hold at least two CJK characters.
Split split(const QString& text, const std::optional<QString>& expectedLanguage);

} // namespace LeadingForeign

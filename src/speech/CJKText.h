#pragma once

#include <QString>

// The recognizer puts spaces between Chinese, Japanese and Korean characters; these rules take them out of a
// transcript. Pure; any thread.
namespace CJKText {

// A scalar is CJK in U+3000-U+303F, U+3040-U+30FF, U+3400-U+4DBF, U+4E00-U+9FFF, U+AC00-U+D7AF and
// U+FF00-U+FFEF. A run of U+0020 after a CJK scalar goes when a CJK scalar or the end follows it; before
// anything else one space of it stays. No other space is touched.
QString collapseCJKSpaces(const QString& text);

struct Joined {
    QString finalText;
    QString interimText;
};
// The final text collapsed alone, and the interim text as it follows it in the collapsed whole, so a space at
// the seam is judged on both.
Joined joinCJKText(const QString& finalText, const QString& interimText);

} // namespace CJKText

#pragma once

#include <QString>
#include <QStringView>

// The recognizer puts spaces between Chinese, Japanese and Korean characters; these rules take them out of a
// transcript. Pure; any thread.
namespace CJKText {

// U+3000-U+303F, U+3040-U+30FF, U+3400-U+4DBF, U+4E00-U+9FFF, U+AC00-U+D7AF and U+FF00-U+FFEF.
bool isCJK(char32_t scalar);

// A run of U+0020 after a CJK scalar goes when a CJK scalar or the end follows it; before anything else one
// space of it stays. No other space is touched.
QString collapseCJKSpaces(const QString& text);

struct Joined {
    QString finalText;
    QString interimText;
};
// The final text collapsed alone, and the interim text as it follows it in the collapsed whole, so a space at
// the seam is judged on both.
Joined joinCJKText(const QString& finalText, const QString& interimText);

// The same rules applied as a transcript arrives: final text is walked once, when it is appended, and an
// interim text only against the state the final text ended in, so the cost of a message does not grow with
// the transcript. The rule only ever appends to its output, which is what makes this exact.
class Joiner {
public:
    // Appends uncollapsed final text.
    void append(QStringView finalText);
    // collapseCJKSpaces of everything appended.
    const QString& finalText() const { return m_final; }
    // The interim text as it follows the final text in the collapsed whole.
    QString interimText(QStringView interim) const;
    // The last scalar appended, before collapsing (a space the rule still holds back counts); 0 when empty.
    char32_t lastScalar() const { return m_held > 0 ? U' ' : m_last; }
    void clear();

private:
    struct State {
        qsizetype held = 0; // spaces after a CJK scalar, kept back until what follows decides
        char32_t last = 0;  // the last scalar written out
    };
    static void walk(State& state, QString& out, QStringView text);

    QString m_final;
    qsizetype m_held = 0;
    char32_t m_last = 0;
};

} // namespace CJKText

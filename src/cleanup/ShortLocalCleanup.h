#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

namespace Text {
class Regex;
}

// Cleaning a short utterance on the device instead of by the backend: Chinese hesitation sounds and leading
// discourse words go, Chinese is spaced from adjacent Latin letters and digits, English words take the case
// of the dictionary term they match, and one sentence loses its final full stop. Anything that needs more
// than that (a list, a self-correction, an unknown acronym, a near miss of a term ...) is left to the
// backend. Everything here is pure and callable from any thread.
namespace ShortLocalCleanup {

// The fields of a clean-up request body the decision reads; absent strings are empty.
struct Request {
    QString text;
    QString style;
    QString mode;
    QString instruction;
    QString context;
    QString zh;
    QString en;
    QString rules;
    QStringList terms;
    bool enabled = true; // the server flag "cleanup_short_local"
};

// None when the text may be answered locally, else the reason it may not: "disabled", "mode", "context",
// "style", "variant", "empty", "long", "rules", "list", "filler", "correction", "lead", "repeat", "pronoun",
// "dictionary" or "acronym".
std::optional<QString> evaluate(const Request& request);

// "eligible", "chars" (UTF-16 length of the untrimmed text) and, with a reason, "reason".
QVariantMap diagnostics(bool eligible, const std::optional<QString>& reason, qint64 chars);

// The locally cleaned text of an eligible utterance.
QString apply(const QString& text, const QString& style, const QStringList& terms);

// The text without Chinese hesitation sounds and leading discourse words, trimmed.
QString removeFillers(const QString& text);

// True when the texts are equal or one character (grapheme cluster) is replaced, added or removed.
bool withinOneEdit(const QString& a, const QString& b);

// Every match of `pattern` in `text`, left to right.
QStringList matches(const QString& text, const Text::Regex& pattern);

// The term stored under the word's lower-cased form in `termsByLowercase`, or the word itself.
QString canonicalTerm(const QString& word, const QHash<QString, QString>& termsByLowercase);

// The switch a health answer sets: none unless it is a 200 answer whose body is a JSON object; then whether
// "cleanup_short_local" is the boolean true.
std::optional<bool> remoteEnabled(const std::optional<QByteArray>& body, int status);

// The upper-case words a locally cleaned text may keep.
const QSet<QString>& acronyms();

// The English-word pattern of the rules ("API", "C++", "node.js", single letters).
const Text::Regex& englishWordPattern();

} // namespace ShortLocalCleanup

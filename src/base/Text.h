#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

// Unicode rules the whole program shares. "Characters" are extended grapheme clusters; texts compare by
// canonical equivalence and order by Unicode scalar values after NFC.
namespace Text {

qsizetype graphemeCount(const QString& text);
// The first `count` grapheme clusters of `text` (all of it when it has fewer).
QString graphemePrefix(const QString& text, qsizetype count);
// The longest run of whole grapheme clusters from the start of `text` that fits in `maxUnits` UTF-16 units.
QString graphemePrefixWithin(const QString& text, qsizetype maxUnits);

QString nfc(const QString& text);
bool canonicallyEqual(const QString& a, const QString& b);
// Negative, zero or positive as a orders before, with or after b by scalar values after NFC.
int compareScalars(const QString& a, const QString& b);
inline bool scalarLess(const QString& a, const QString& b) {
    return compareScalars(a, b) < 0;
}

// Full lower-case mapping with no locale tailoring ("İ" becomes "i̇" everywhere, never a Turkish "i").
QString lowercased(const QString& text);

// Trims white space and line breaks at both ends (Unicode White_Space).
QString trimmed(const QString& text);

// Strict UTF-8: the text of the bytes, or an empty optional when they are not valid UTF-8. A leading byte
// order mark is kept as a character, so the text encodes back to the same bytes.
std::optional<QString> decodeUtf8(const QByteArray& bytes);

// A compiled ICU regular expression. Immutable after compilation and safe to share between threads: each
// operation uses a matcher of its own.
class Regex {
public:
    enum Option { NoOptions = 0, CaseInsensitive = 1, DotMatchesLineBreaks = 2, Multiline = 4 };

    // Empty optional when the pattern does not compile.
    static std::optional<Regex> compile(const QString& pattern, int options = NoOptions);

    ~Regex();
    Regex(const Regex&);
    Regex& operator=(const Regex&);
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    QString pattern() const;
    // True when the whole text matches.
    bool matchesWhole(const QString& text) const;
    // True when the pattern matches anywhere in the text.
    bool containsMatch(const QString& text) const;
    // Replaces every non-overlapping match by `replacement`, inserted literally (no "$1" expansion).
    QString replaceAllLiteral(const QString& text, const QString& replacement) const;

    struct Match {
        qsizetype start = 0;  // UTF-16 offset
        qsizetype length = 0; // UTF-16 units
        QStringList groups;   // group 0 is the whole match; unmatched groups are null strings
    };
    std::optional<Match> firstMatch(const QString& text, qsizetype from = 0) const;
    QList<Match> allMatches(const QString& text) const;

private:
    struct Impl;
    explicit Regex(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> m_impl;
};

} // namespace Text

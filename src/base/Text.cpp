/*
 * Unicode text operations built on ICU: cutting and counting by grapheme cluster, normalized
 * comparison, lowercasing, trimming, UTF-8 decoding and regular expressions. Text passes through
 * ICU strings, and since both sides count UTF-16 units, offsets from ICU index the QString
 * directly. The comparison functions share one normalization step, and the grapheme functions
 * share one iteration helper. A regex holds a compiled pattern, and its matching methods make a
 * new matcher per call, so no match position carries over between calls.
 */
#include "base/Text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <QStringDecoder>
#include <QStringList>

namespace Text {

namespace {

icu::UnicodeString toIcu(const QString& text) {
    // QString and ICU both keep UTF-16; this aliases nothing and copies once.
    return icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
}

// Copies the units, so the result does not depend on the ICU string's lifetime.
QString fromIcu(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// Grapheme iteration over `text`: calls `visit(end)` for each cluster end; stops when `visit` returns false.
template <typename Visit>
void forEachGraphemeEnd(const QString& text, Visit visit) {
    UErrorCode status = U_ZERO_ERROR;
    // The root locale's rules are the extended grapheme clusters of UAX #29.
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without an iterator each UTF-16 unit counts as a cluster, so callers still get rising
        // ends that finish at the text's size.
        for (qsizetype i = 1; i <= text.size(); ++i) {
            if (!visit(i)) {
                return;
            }
        }
        return;
    }
    // The iterator refers to this string rather than copying it, so it must stay alive for the
    // whole loop.
    const icu::UnicodeString source = toIcu(text);
    it->setText(source);
    it->first();
    // Each value is the offset just past a cluster: "e", U+0301, "x" gives 2, then 3. Empty text
    // gives no end at all.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
        if (!visit(qsizetype(end))) {
            return;
        }
    }
}

// ICU owns the instance, so callers must not delete it. Null makes nfc() fall back to Qt's
// normalization.
const icu::Normalizer2* nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

} // namespace

qsizetype graphemeCount(const QString& text) {
    qsizetype count = 0;
    forEachGraphemeEnd(text, [&](qsizetype) {
        ++count;
        return true;
    });
    return count;
}

QString graphemePrefix(const QString& text, qsizetype count) {
    if (count <= 0) {
        return {};
    }
    qsizetype seen = 0;
    // Starting at the full size returns a text with fewer clusters than asked for whole.
    qsizetype cut = text.size();
    forEachGraphemeEnd(text, [&](qsizetype end) {
        if (++seen == count) {
            cut = end;
            return false;
        }
        return true;
    });
    return text.left(cut);
}

QString graphemePrefixWithin(const QString& text, qsizetype maxUnits) {
    // Starting at zero gives an empty result when even the first cluster is too long: "e" with
    // U+0301 takes 2 units, so a limit of 1 keeps nothing and a limit of 2 keeps both.
    qsizetype cut = 0;
    forEachGraphemeEnd(text, [&](qsizetype end) {
        if (end > maxUnits) {
            return false;
        }
        cut = end;
        return true;
    });
    return text.left(cut);
}

QString nfc(const QString& text) {
    const icu::Normalizer2* n = nfcNormalizer();
    if (!n) {
        return text.normalized(QString::NormalizationForm_C);
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString source = toIcu(text);
    if (n->isNormalized(source, status) && U_SUCCESS(status)) {
        return text;
    }
    // ICU calls do nothing when handed a failed status, so an error from the check must be cleared
    // before normalizing.
    status = U_ZERO_ERROR;
    const icu::UnicodeString normalized = n->normalize(source, status);
    if (U_FAILURE(status)) {
        return text.normalized(QString::NormalizationForm_C);
    }
    return fromIcu(normalized);
}

bool canonicallyEqual(const QString& a, const QString& b) {
    // Identical strings skip normalization; otherwise a precomposed "é" equals "e" followed by
    // U+0301.
    return a == b || nfc(a) == nfc(b);
}

// Negative, zero or positive for the order of the normalized texts, so canonically equal strings
// compare as 0. U+FF5E sorts before U+1F600 here, although the latter's first unit, 0xD83D, is the
// smaller one.
int compareScalars(const QString& a, const QString& b) {
    const QString na = nfc(a);
    const QString nb = nfc(b);
    // UTF-16 code unit order differs from scalar order only around surrogates; compare code points.
    const char16_t* pa = reinterpret_cast<const char16_t*>(na.utf16());
    const char16_t* pb = reinterpret_cast<const char16_t*>(nb.utf16());
    int32_t ia = 0;
    int32_t ib = 0;
    const int32_t la = int32_t(na.size());
    const int32_t lb = int32_t(nb.size());
    while (ia < la && ib < lb) {
        UChar32 ca;
        UChar32 cb;
        // The macro moves the index on by one unit, or by two for a surrogate pair, so the two
        // indexes can advance differently.
        U16_NEXT(pa, ia, la, ca);
        U16_NEXT(pb, ib, lb, cb);
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
    }
    // One text is a prefix of the other here, and the longer one sorts later: "ab" against "a"
    // gives 1.
    if (ia < la) {
        return 1;
    }
    if (ib < lb) {
        return -1;
    }
    return 0;
}

QString lowercased(const QString& text) {
    icu::UnicodeString s = toIcu(text);
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "I" into a dotless i.
    s.toLower(icu::Locale::getRoot());
    return fromIcu(s);
}

QString trimmed(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Going forward, `i` is where the character starts; going backward, it is the offset just past
    // its end. `width` receives 2 for a surrogate pair, so trimming never splits one.
    auto isSpaceAt = [&](qsizetype i, bool forward, qsizetype& width) {
        char32_t c;
        if (forward) {
            c = text.at(i).unicode();
            width = 1;
            if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
                c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
                width = 2;
            }
        } else {
            c = text.at(i - 1).unicode();
            width = 1;
            if (QChar::isLowSurrogate(c) && i - 2 >= 0 && text.at(i - 2).isHighSurrogate()) {
                c = QChar::surrogateToUcs4(text.at(i - 2), text.at(i - 1));
                width = 2;
            }
        }
        return u_hasBinaryProperty(UChar32(c), UCHAR_WHITE_SPACE);
    };
    qsizetype width = 0;
    while (begin < end && isSpaceAt(begin, true, width)) {
        begin += width;
    }
    // For text that is all white space the first loop has already brought `begin` to `end`, so
    // this one does not run and the result is empty.
    while (end > begin && isSpaceAt(end, false, width)) {
        end -= width;
    }
    return text.mid(begin, end - begin);
}

std::optional<QString> decodeUtf8(const QByteArray& bytes) {
    // The flags keep a leading byte order mark as U+FEFF and make a sequence cut off at the end an
    // error instead of input awaiting more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    // Decoding happens during the conversion to QString, so the error check has to come after it.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

// Not changed once compile() has filled it, which lets copies of a Regex share it.
struct Regex::Impl {
    QString source;
    std::unique_ptr<icu::RegexPattern> pattern;
};

Regex::Regex(std::shared_ptr<const Impl> impl)
    : m_impl(std::move(impl)) {}
Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
// A moved-from Regex has no pattern left: it may be assigned to or destroyed, but its other
// methods would dereference null.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// Options are bits that may be combined; a pattern ICU rejects gives none.
std::optional<Regex> Regex::compile(const QString& pattern, int options) {
    uint32_t flags = 0;
    if (options & CaseInsensitive) {
        flags |= UREGEX_CASE_INSENSITIVE;
    }
    if (options & DotMatchesLineBreaks) {
        flags |= UREGEX_DOTALL;
    }
    if (options & Multiline) {
        flags |= UREGEX_MULTILINE;
    }
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(toIcu(pattern), flags, parseError, status));
    if (U_FAILURE(status) || !compiled) {
        return std::nullopt;
    }
    auto impl = std::make_shared<Impl>();
    impl->source = pattern;
    impl->pattern = std::move(compiled);
    return Regex(std::move(impl));
}

QString Regex::pattern() const {
    return m_impl->source;
}

namespace {
// The matcher refers to both arguments without copying them, so callers keep the input in a named
// local that outlives it.
std::unique_ptr<icu::RegexMatcher> makeMatcher(const icu::RegexPattern& pattern,
                                               const icu::UnicodeString& input) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(input, status));
    if (U_FAILURE(status)) {
        return nullptr;
    }
    return m;
}

// Call only after a successful find, whose position it reads.
Regex::Match matchFrom(icu::RegexMatcher& m, const icu::UnicodeString& input) {
    UErrorCode status = U_ZERO_ERROR;
    Regex::Match match;
    const int32_t start = m.start(status);
    const int32_t end = m.end(status);
    match.start = start;
    match.length = end - start;
    // Group 0 is the whole match and is not included in groupCount(), hence the inclusive bound.
    // For "(a)|(b)" on "b" the groups are "b", null, "b".
    for (int32_t g = 0; g <= m.groupCount(); ++g) {
        status = U_ZERO_ERROR;
        const int32_t gs = m.start(g, status);
        if (U_FAILURE(status) || gs < 0) {
            match.groups.append(QString());
            continue;
        }
        const int32_t ge = m.end(g, status);
        icu::UnicodeString part;
        input.extractBetween(gs, ge, part);
        QString text = fromIcu(part);
        // Null is reserved for a group that took no part, so a group that matched nothing must
        // become empty but not null.
        if (text.isNull()) {
            text = QStringLiteral("");
        }
        match.groups.append(text);
    }
    return match;
}
} // namespace

bool Regex::matchesWhole(const QString& text) const {
    const icu::UnicodeString input = toIcu(text);
    auto m = makeMatcher(*m_impl->pattern, input);
    if (!m) {
        return false;
    }
    UErrorCode status = U_ZERO_ERROR;
    // The match has to span the whole input: the pattern "ab" fails on "abc".
    const bool result = m->matches(status);
    return U_SUCCESS(status) && result;
}

bool Regex::containsMatch(const QString& text) const {
    return firstMatch(text).has_value();
}

QString Regex::replaceAllLiteral(const QString& text, const QString& replacement) const {
    const icu::UnicodeString input = toIcu(text);
    auto m = makeMatcher(*m_impl->pattern, input);
    if (!m) {
        return text;
    }
    QString out;
    out.reserve(text.size());
    int32_t last = 0;
    UErrorCode status = U_ZERO_ERROR;
    // Copies the gap before each match, then the replacement as it stands, so "$1" stays those two
    // characters. With "\d+" and "#", "a1b22c" gives "a#", then "b#", and the tail "c" follows
    // after the loop.
    while (m->find(status) && U_SUCCESS(status)) {
        const int32_t start = m->start(status);
        const int32_t end = m->end(status);
        out += QStringView(text).mid(last, start - last);
        out += replacement;
        last = end;
    }
    out += QStringView(text).mid(last);
    return out;
}

std::optional<Regex::Match> Regex::firstMatch(const QString& text, qsizetype from) const {
    const icu::UnicodeString input = toIcu(text);
    auto m = makeMatcher(*m_impl->pattern, input);
    if (!m) {
        return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    // The search begins at `from`, but the resulting offsets count from the start of the text. A
    // `from` that is negative or past the end sets an error status and so gives none.
    if (!m->find(int64_t(from), status) || U_FAILURE(status)) {
        return std::nullopt;
    }
    return matchFrom(*m, input);
}

QList<Regex::Match> Regex::allMatches(const QString& text) const {
    QList<Match> result;
    const icu::UnicodeString input = toIcu(text);
    auto m = makeMatcher(*m_impl->pattern, input);
    if (!m) {
        return result;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Each find resumes where the last match ended, so matches do not overlap: "aa" on "aaaa"
    // gives starts 0 and 2. An error ends the loop and keeps the matches found so far.
    while (m->find(status) && U_SUCCESS(status)) {
        result.append(matchFrom(*m, input));
    }
    return result;
}

} // namespace Text

#include "base/LogRedaction.h"

#include "base/Text.h"

#include <unicode/uchar.h>

#include <optional>
#include <utility>

// The four rules, in this order, each replacing every non-overlapping match of the text the previous one
// left:
//   "[A-Za-z][A-Za-z0-9+.\-]*://\S+"                       -> "<url>"
//   "[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}"     -> "<email>"
//   "[A-Za-z0-9_\-]{24,}"                                  -> "<token>"
//   "\d{9,}"                                               -> "<num>"
// (ICU syntax: \S is any code point without the White_Space property, \d any decimal digit.) Order matters:
// an address holding a user name and an at-sign must become "<url>" before the e-mail rule sees it, and a
// long digit run must become "<token>" before the number rule.
//
// A backtracking matcher retries every start inside a long run of letters, which makes its time grow with the
// square of the input; server texts of any size come through here on the caller's thread. Each rule is
// therefore matched by hand in one pass, finding exactly the leftmost, greedy matches the pattern would.

namespace {

using Span = std::pair<qsizetype, qsizetype>; // [start, end) in UTF-16 units

bool isLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
bool isDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}
bool inSchemeTail(char16_t c) { // [A-Za-z0-9+.\-]
    return isLetter(c) || isDigit(c) || c == u'+' || c == u'.' || c == u'-';
}
bool inLocalPart(char16_t c) { // [A-Za-z0-9._%+\-]
    return isLetter(c) || isDigit(c) || c == u'.' || c == u'_' || c == u'%' || c == u'+' || c == u'-';
}
bool inDomain(char16_t c) { // [A-Za-z0-9.\-]
    return isLetter(c) || isDigit(c) || c == u'.' || c == u'-';
}
bool inToken(char16_t c) { // [A-Za-z0-9_\-]
    return isLetter(c) || isDigit(c) || c == u'_' || c == u'-';
}

// The code point at `i` and its length in UTF-16 units; an unpaired surrogate stands for itself.
std::pair<char32_t, qsizetype> codePointAt(const QString& text, qsizetype i) {
    const char16_t c = text.at(i).unicode();
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
        return {QChar::surrogateToUcs4(c, text.at(i + 1).unicode()), 2};
    }
    return {c, 1};
}

bool isWhiteSpaceAt(const QString& text, qsizetype i) {
    return u_isUWhiteSpace(UChar32(codePointAt(text, i).first));
}

template <typename InClass>
qsizetype runEnd(const QString& text, qsizetype from, InClass inClass) {
    while (from < text.size() && inClass(text.at(from).unicode())) {
        ++from;
    }
    return from;
}

// Within a run of scheme characters every start has the same end, so the first letter of the first run that
// ends in "://" and a non-space is where the match starts; it then takes everything up to white space.
std::optional<Span> findUrl(const QString& text, qsizetype from) {
    const qsizetype size = text.size();
    while (from < size) {
        if (!inSchemeTail(text.at(from).unicode())) {
            ++from;
            continue;
        }
        const qsizetype end = runEnd(text, from, inSchemeTail);
        qsizetype start = from;
        while (start < end && !isLetter(text.at(start).unicode())) {
            ++start;
        }
        if (start < end && QStringView(text).mid(end).startsWith(u"://") && end + 3 < size &&
            !isWhiteSpaceAt(text, end + 3)) {
            qsizetype stop = end + 3;
            while (stop < size && !isWhiteSpaceAt(text, stop)) {
                stop += codePointAt(text, stop).second;
            }
            return Span{start, stop};
        }
        from = end;
    }
    return std::nullopt;
}

// The end of "[A-Za-z0-9.\-]+\.[A-Za-z]{2,}" at `from`: the greedy run gives back characters until a dot
// followed by two letters remains, so the last such dot in the run wins and the letters after it all count.
std::optional<qsizetype> domainEnd(const QString& text, qsizetype from) {
    const qsizetype end = runEnd(text, from, inDomain);
    for (qsizetype dot = end - 3; dot > from; --dot) {
        if (text.at(dot) == u'.' && isLetter(text.at(dot + 1).unicode()) &&
            isLetter(text.at(dot + 2).unicode())) {
            return runEnd(text, dot + 1, isLetter);
        }
    }
    return std::nullopt;
}

// A run of local-part characters matches from its first character when an at-sign and a domain follow it.
std::optional<Span> findEmail(const QString& text, qsizetype from) {
    const qsizetype size = text.size();
    while (from < size) {
        if (!inLocalPart(text.at(from).unicode())) {
            ++from;
            continue;
        }
        const qsizetype end = runEnd(text, from, inLocalPart);
        if (end < size && text.at(end) == u'@') {
            if (const auto stop = domainEnd(text, end + 1)) {
                return Span{from, *stop};
            }
        }
        from = end;
    }
    return std::nullopt;
}

std::optional<Span> findToken(const QString& text, qsizetype from) {
    const qsizetype size = text.size();
    while (from < size) {
        if (!inToken(text.at(from).unicode())) {
            ++from;
            continue;
        }
        const qsizetype end = runEnd(text, from, inToken);
        if (end - from >= 24) {
            return Span{from, end};
        }
        from = end;
    }
    return std::nullopt;
}

// Nine or more decimal digits, counted in code points (some digits lie outside the BMP).
std::optional<Span> findNumber(const QString& text, qsizetype from) {
    const qsizetype size = text.size();
    while (from < size) {
        auto [c, units] = codePointAt(text, from);
        if (!u_isdigit(UChar32(c))) {
            from += units;
            continue;
        }
        qsizetype end = from;
        int digits = 0;
        while (end < size) {
            std::tie(c, units) = codePointAt(text, end);
            if (!u_isdigit(UChar32(c))) {
                break;
            }
            end += units;
            ++digits;
        }
        if (digits >= 9) {
            return Span{from, end};
        }
        from = end;
    }
    return std::nullopt;
}

template <typename Find>
QString replaceAll(const QString& text, Find find, QStringView replacement) {
    auto match = find(text, 0);
    if (!match) {
        return text;
    }
    QString out;
    out.reserve(text.size());
    qsizetype last = 0;
    while (match) {
        out += QStringView(text).mid(last, match->first - last);
        out += replacement;
        last = match->second;
        match = find(text, last);
    }
    out += QStringView(text).mid(last);
    return out;
}

constexpr qsizetype maximumCharacters = 240;

} // namespace

QString redactForLog(const QString& text) {
    QString result = text;
    result.replace(u'\r', u' ').replace(u'\n', u' ');
    result = replaceAll(result, findUrl, u"<url>");
    result = replaceAll(result, findEmail, u"<email>");
    result = replaceAll(result, findToken, u"<token>");
    result = replaceAll(result, findNumber, u"<num>");
    // Cut after the replacements, by user-perceived characters, so no cluster is split. A text of at most
    // 240 UTF-16 units cannot hold more characters than that.
    if (result.size() <= maximumCharacters) {
        return result;
    }
    return Text::graphemePrefix(result, maximumCharacters);
}

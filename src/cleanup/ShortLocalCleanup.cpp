/*
 * Decides whether a short dictated text can be cleaned by fixed patterns and, if so, cleans it.
 * evaluate() walks a chain of tests and returns the first reason against, or none; apply() makes
 * the actual edits and repeats none of those tests, so it belongs after a none from evaluate() for
 * the same request. Both run removeFillers(), so the wording is judged in the form that apply()
 * goes on to edit. They share one read-only set of compiled patterns and the term key that makes
 * dictionary lookups ignore case. remoteEnabled() stands apart and reads the server's switch from
 * a health answer.
 */
#include "cleanup/ShortLocalCleanup.h"

#include "base/Text.h"
#include "cleanup/CleanupText.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <functional>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace ShortLocalCleanup {

namespace {

// The patterns are fixed; one that did not compile would be a programming error, caught by the tests.
Text::Regex compiled(const QString& pattern) {
    std::optional<Text::Regex> regex = Text::Regex::compile(pattern);
    // Q_ASSERT_X vanishes in release builds, so the fallback below still has to fill the optional
    // before it is dereferenced; a broken pattern then just switches its rule off.
    Q_ASSERT_X(regex.has_value(), "ShortLocalCleanup", "pattern does not compile");
    if (!regex) {
        regex = Text::Regex::compile(u"(?!)"_s); // matches nothing
    }
    return std::move(*regex);
}

struct Patterns {
    Text::Regex hesitation = compiled(uR"([嗯呃]+[，,、]?)"_s);
    // 额 is also part of ordinary words, so it goes only when no ideograph touches it: "额，走吧"
    // becomes "走吧", while 额度 and 金额 stay.
    Text::Regex lonelyE = compiled(uR"((?<![\u3400-\u9fff])额+(?![\u3400-\u9fff])[，,、]?)"_s);
    // Group 1 is empty whichever branch matches, so keeping it deletes the connector. The
    // lookaheads protect real uses: 那么多 is untouched, and 就是 goes only before a comma or one of
    // the listed characters.
    Text::Regex leadingConnector = compiled(
        uR"((^|(?<=[。！？!?]))\s*(?:然后|那么(?![多大小高长快慢久远好少些样么])|就是(?=[，,我你感觉想它希望]))[，,、]?)"_s);
    // Here group 1 holds the punctuation before the word and survives: in "好，那个，走吧" the match is
    // "，那个，", which shrinks to "，" and leaves "好，走吧".
    Text::Regex pointer = compiled(uR"((^|[。！？!?；]\s*|[，,]\s*)(?:那个|就是说)[，,]\s*)"_s);
    Text::Regex commaBeforeEnd = compiled(uR"([，,、]([。！？.!?]))"_s);
    Text::Regex leadingCommas = compiled(uR"(^[，,、\s]+)"_s);

    std::array<Text::Regex, 4> englishFillers{compiled(uR"(\bum\b)"_s), compiled(uR"(\buh\b)"_s),
                                              compiled(uR"(\ber\b)"_s), compiled(uR"(\bhmm\b)"_s)};
    Text::Regex hedges = compiled(
        uR"((?:[,，]\s*like\b|\blike\s*[,，]|\byou know\b|\bi mean\b|\bbasically\b|\bkind of\b|\bsort of\b))"_s);
    std::array<Text::Regex, 4> corrections{compiled(uR"(\bno wait\b)"_s), compiled(uR"(\bactually\b)"_s),
                                           compiled(uR"(\bscratch that\b)"_s), compiled(uR"(\bsorry\b)"_s)};
    std::array<Text::Regex, 4> leads{compiled(uR"(^so\b)"_s), compiled(uR"(^okay\b)"_s),
                                     compiled(uR"(^ok so\b)"_s), compiled(uR"(^well\b)"_s)};
    // Needs a unit of two to four characters said twice in a row, so 这个这个 matches while a doubled
    // single character such as 看看 does not.
    Text::Regex repeat = compiled(uR"((.{2,4})\1)"_s);
    // The last character may not be a dot or hyphen, so "API." yields API, while C++ and node.js
    // stay whole.
    Text::Regex englishWord = compiled(uR"([A-Za-z][A-Za-z0-9.+#-]*[A-Za-z0-9+#]|[A-Za-z])"_s);
    Text::Regex upperCaseWord = compiled(uR"(^[A-Z]{2,5}$)"_s);
    Text::Regex ideographThenLatin = compiled(uR"(([\u3400-\u9fff\uf900-\ufaff])([A-Za-z0-9]))"_s);
    Text::Regex latinThenIdeograph = compiled(uR"(([A-Za-z0-9])([\u3400-\u9fff\uf900-\ufaff]))"_s);
    Text::Regex sentenceBoundary = compiled(uR"([。！？!?；;]|\.\s)"_s);
};

const Patterns& patterns() {
    static const Patterns made;
    return made;
}

// Every match replaced by what `replacement` makes of it.
QString replaceAll(const Text::Regex& regex, const QString& text,
                   const std::function<QString(const Text::Regex::Match&)>& replacement) {
    // Matches must come left to right without overlap, with offsets into the original text,
    // because each step copies the gap before a match and then moves past it. When "用API" is
    // spaced, the match "用A" becomes "用 A" and the tail "PI" completes "用 API".
    const QList<Text::Regex::Match> found = regex.allMatches(text);
    if (found.isEmpty()) {
        return text;
    }
    QString result;
    result.reserve(text.size() + 8);
    qsizetype at = 0;
    for (const Text::Regex::Match& match : found) {
        result += QStringView(text).mid(at, match.start - at);
        result += replacement(match);
        at = match.start + match.length;
    }
    result += QStringView(text).mid(at);
    return result;
}

QString removing(const Text::Regex& regex, const QString& text) {
    return replaceAll(regex, text, [](const Text::Regex::Match&) { return QString(); });
}

// Group 1 in place of the match ("$1").
QString keepingFirstGroup(const Text::Regex& regex, const QString& text) {
    return replaceAll(regex, text, [](const Text::Regex::Match& match) { return match.groups.value(1); });
}

// "$1 $2".
QString spacingGroups(const Text::Regex& regex, const QString& text) {
    return replaceAll(regex, text, [](const Text::Regex::Match& match) -> QString {
        return match.groups.value(1) + u' ' + match.groups.value(2);
    });
}

bool containsAny(const QString& text, std::initializer_list<QStringView> needles) {
    for (QStringView needle : needles) {
        if (text.contains(needle)) {
            return true;
        }
    }
    return false;
}

bool startsWithAny(const QString& text, std::initializer_list<QStringView> prefixes) {
    for (QStringView prefix : prefixes) {
        if (text.startsWith(prefix)) {
            return true;
        }
    }
    return false;
}

template <std::size_t N>
bool anyMatches(const std::array<Text::Regex, N>& regexes, const QString& text) {
    for (const Text::Regex& regex : regexes) {
        if (regex.containsMatch(text)) {
            return true;
        }
    }
    return false;
}

// The key a term is found under: lower-cased, in NFC, so canonically equal spellings meet.
QString termKey(const QString& text) {
    return Text::nfc(Text::lowercased(text));
}

// The dictionary and acronym tests of the decision, one English word at a time.
std::optional<QString> wordReason(const QStringList& words, const QStringList& terms) {
    QStringList termKeys;
    termKeys.reserve(terms.size());
    for (const QString& term : terms) {
        termKeys.append(termKey(term));
    }
    for (const QString& word : words) {
        const QString wordKey = termKey(word);
        bool known = false;
        for (qsizetype i = 0; i < terms.size() && !known; ++i) {
            known = Text::canonicallyEqual(word, terms[i]) || wordKey == termKeys[i];
        }
        if (known) {
            continue;
        }
        // Words and terms under three characters are left out, because one edit turns them into
        // almost anything. This test precedes the acronym one: with the term APP, the word API
        // differs by one letter and gives "dictionary", although API is a listed acronym.
        if (!terms.isEmpty() && Text::graphemeCount(word) > 2) {
            for (qsizetype i = 0; i < terms.size(); ++i) {
                if (Text::graphemeCount(terms[i]) >= 3 && withinOneEdit(wordKey, termKeys[i])) {
                    return u"dictionary"_s;
                }
            }
        }
        if (patterns().upperCaseWord.matchesWhole(word) && !acronyms().contains(word)) {
            return u"acronym"_s;
        }
    }
    return std::nullopt;
}

} // namespace

const QSet<QString>& acronyms() {
    static const QSet<QString> set{u"AI"_s,   u"API"_s, u"SDK"_s, u"URL"_s, u"HTML"_s, u"CSS"_s,
                                   u"JSON"_s, u"PDF"_s, u"JPG"_s, u"PNG"_s, u"OK"_s,   u"UI"_s,
                                   u"PR"_s,   u"CI"_s,  u"ID"_s,  u"USB"_s, u"GPU"_s,  u"CPU"_s,
                                   u"APP"_s,  u"TV"_s,  u"PPT"_s, u"VPN"_s};
    return set;
}

const Text::Regex& englishWordPattern() {
    return patterns().englishWord;
}

QString removeFillers(const QString& text) {
    const Patterns& p = patterns();
    QString result = Text::trimmed(text);
    // Order matters, since each step can expose work for the next. "嗯，然后走吧，嗯。" loses both 嗯 first,
    // giving "然后走吧，。"; the connector now stands at the start and goes, and then the comma before
    // the full stop goes: "走吧。".
    result = removing(p.hesitation, result);
    result = removing(p.lonelyE, result);
    result = keepingFirstGroup(p.leadingConnector, result);
    result = keepingFirstGroup(p.pointer, result);
    result = keepingFirstGroup(p.commaBeforeEnd, result);
    result = removing(p.leadingCommas, result);
    return Text::trimmed(result);
}

// The order of the tests fixes which reason is reported when several apply: a disabled request in
// an unlisted style gives "disabled".
std::optional<QString> evaluate(const Request& request) {
    const Patterns& p = patterns();
    const QString trimmed = Text::trimmed(request.text);
    if (!request.enabled) {
        return u"disabled"_s;
    }
    if (request.mode != u"cleanup"_s) {
        return u"mode"_s;
    }
    if (!Text::trimmed(request.instruction).isEmpty() || !Text::trimmed(request.context).isEmpty()) {
        return u"context"_s;
    }
    static const QSet<QString> localStyles{u"standard"_s, u"light"_s, u"minimal"_s, u"casual"_s};
    if (!localStyles.contains(request.style)) {
        return u"style"_s;
    }
    if (request.zh == u"hant"_s) {
        return u"variant"_s;
    }
    if (trimmed.isEmpty()) {
        return u"empty"_s;
    }
    if (trimmed.size() >= 46) {
        return u"long"_s;
    }
    if (!Text::trimmed(request.rules).isEmpty()) {
        return u"rules"_s;
    }
    // List words matter only from 31 to 45 UTF-16 units; a shorter text containing 第一 gets past
    // this test.
    if (trimmed.size() >= 31 && containsAny(trimmed, {u"第一", u"第二", u"第三", u"第四", u"第五", u"首先",
                                                      u"其次", u"另外", u"一方面", u"一是", u"二是"})) {
        return u"list"_s;
    }
    const QString cleaned = removeFillers(trimmed);
    if (cleaned.isEmpty()) {
        return u"empty"_s;
    }
    if (containsAny(cleaned, {u"哦", u"唔"})) {
        return u"filler"_s;
    }
    const QString lower = Text::lowercased(cleaned);
    if (anyMatches(p.englishFillers, lower) || p.hedges.containsMatch(lower)) {
        return u"filler"_s;
    }
    if (containsAny(cleaned, {u"不对", u"不是", u"算了", u"改成", u"换成", u"说错"}) ||
        anyMatches(p.corrections, lower)) {
        return u"correction"_s;
    }
    // Catches openings that removeFillers() leaves: 就是这样 keeps its 就是, as 这 is not in that
    // pattern's lookahead, and is turned away here.
    if (startsWithAny(cleaned, {u"那么", u"就是", u"然后", u"问：", u"答：", u"问:", u"答:"}) ||
        anyMatches(p.leads, lower)) {
        return u"lead"_s;
    }
    if (p.repeat.containsMatch(cleaned)) {
        return u"repeat"_s;
    }
    if (containsAny(cleaned, {u"他", u"她", u"它"})) {
        return u"pronoun"_s;
    }
    const QStringList words = matches(cleaned, p.englishWord);
    if (!words.isEmpty() && request.en == u"gb"_s) {
        return u"variant"_s;
    }
    return wordReason(words, request.terms);
}

QVariantMap diagnostics(bool eligible, const std::optional<QString>& reason, qint64 chars) {
    QVariantMap fields{{u"eligible"_s, eligible}, {u"chars"_s, chars}};
    if (reason) {
        fields.insert(u"reason"_s, *reason);
    }
    return fields;
}

QString apply(const QString& text, const QString& style, const QStringList& terms) {
    const Patterns& p = patterns();
    QString cleaned = removeFillers(text);

    // Built with termKey(), the same key canonicalTerm() looks up; any other key would make terms
    // miss silently.
    QHash<QString, QString> termsByLowercase;
    for (const QString& term : terms) {
        const QString key = termKey(term);
        if (!termsByLowercase.contains(key)) { // two terms alike: the first one stays
            termsByLowercase.insert(key, term);
        }
    }
    if (!termsByLowercase.isEmpty()) {
        cleaned = replaceAll(p.englishWord, cleaned, [&](const Text::Regex::Match& match) {
            return canonicalTerm(match.groups.value(0), termsByLowercase);
        });
    }

    // Two passes, because a match consumes both neighbours: "用A调" first becomes "用 A调", then "用 A
    // 调". A space already there breaks the adjacency, so nothing is doubled.
    cleaned = spacingGroups(p.ideographThenLatin, cleaned);
    cleaned = spacingGroups(p.latinThenIdeograph, cleaned);

    // The empty case must leave here, since last() below needs at least one character.
    if (style == u"light"_s || cleaned.isEmpty()) {
        return cleaned;
    }
    const QStringList characters = CleanupText::graphemes(cleaned);
    const QString last = characters.last();
    const QString body = cleaned.left(cleaned.size() - last.size());
    // A boundary before the last character means several sentences, which keep their ending:
    // "好。走吧。" stays, "走吧。" becomes "走吧".
    if (p.sentenceBoundary.containsMatch(body)) {
        return cleaned;
    }
    if (last == u"。"_s || (last == u"."_s && !cleaned.endsWith(u".."_s))) {
        return body;
    }
    return cleaned;
}

bool withinOneEdit(const QString& a, const QString& b) {
    if (Text::canonicallyEqual(a, b)) {
        return true;
    }
    const QStringList left = CleanupText::graphemes(a);
    const QStringList right = CleanupText::graphemes(b);
    const qsizetype difference = left.size() - right.size();
    if (difference > 1 || difference < -1) {
        return false;
    }
    const auto same = [](const QString& x, const QString& y) {
        return x == y || Text::canonicallyEqual(x, y);
    };
    if (difference == 0) {
        int differing = 0;
        for (qsizetype i = 0; i < left.size(); ++i) {
            if (!same(left[i], right[i]) && ++differing > 1) {
                return false;
            }
        }
        return true;
    }
    const QStringList& shorter = difference < 0 ? left : right;
    const QStringList& longer = difference < 0 ? right : left;
    // Skips the common prefix, then compares the rest shifted by one. For pyton and python, i
    // stops at 3 (o against h); o and n then match positions 4 and 5, so one added letter explains
    // the difference. If the prefix covers the whole shorter text, the extra character is at the
    // end and the second loop has nothing to check.
    qsizetype i = 0;
    while (i < shorter.size() && same(shorter[i], longer[i])) {
        ++i;
    }
    for (qsizetype j = i; j < shorter.size(); ++j) {
        if (!same(shorter[j], longer[j + 1])) {
            return false;
        }
    }
    return true;
}

QStringList matches(const QString& text, const Text::Regex& pattern) {
    QStringList found;
    for (const Text::Regex::Match& match : pattern.allMatches(text)) {
        found.append(match.groups.value(0));
    }
    return found;
}

QString canonicalTerm(const QString& word, const QHash<QString, QString>& termsByLowercase) {
    return termsByLowercase.value(termKey(word), word);
}

std::optional<bool> remoteEnabled(const std::optional<QByteArray>& body, int status) {
    if (status != 200 || !body) {
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    // A missing key or a value such as 1 gives false, not none; none is kept for answers that
    // could not be read, so a caller can tell "off" from "no news".
    const QJsonValue flag = document.object().value(u"cleanup_short_local"_s);
    return flag.isBool() && flag.toBool();
}

} // namespace ShortLocalCleanup

/*
 * Finds sentences at the start of an utterance that are in another script than the expected
 * language, and cuts them when the run is substantial enough. split() picks one of two patterns by
 * language, checks the captured run with the word or character pattern, and lets cut() remove it.
 * The patterns are compiled on first use and then kept. Text comes back whole when no language is
 * expected or the language is in neither list.
 */
#include "speech/LeadingForeign.h"

#include "base/Text.h"

#include <QStringList>

using namespace Qt::Literals::StringLiterals;

namespace LeadingForeign {

namespace {

// Kana, CJK ideographs with extension A, compatibility ideographs and Hangul syllables.
const QString cjkClass = u"\\u3040-\\u30ff\\u3400-\\u9fff\\uf900-\\ufaff\\uac00-\\ud7af"_s;

// A pattern of this file that does not compile is a programming error: stop at once.
Text::Regex mustCompile(const QString& pattern) {
    std::optional<Text::Regex> made = Text::Regex::compile(pattern);
    if (!made) {
        qFatal("LeadingForeign: a pattern does not compile");
    }
    return std::move(*made);
}

const Text::Regex& latinRun() {
    // The lookahead demands a CJK character right after the last sentence, so an utterance wholly
    // in Latin letters never matches.
    static const Text::Regex regex =
        mustCompile(u"^\\s*((?:[A-Za-z][A-Za-z0-9'\u2019,\\- ]*[.?!]+\\s*)+)(?=["_s + cjkClass + u"])"_s);
    return regex;
}

const Text::Regex& cjkRun() {
    // Only full-width marks end a sentence here; an ASCII mark or a Latin letter before them
    // defeats the match.
    static const Text::Regex regex =
        mustCompile(u"^\\s*((?:["_s + cjkClass +
                    u"][^.?!\u3002\uff1f\uff01A-Za-z]*[\u3002\uff1f\uff01]+\\s*)+)(?=[A-Za-z])"_s);
    return regex;
}

const Text::Regex& word() {
    static const Text::Regex regex = mustCompile(u"[A-Za-z][A-Za-z']*"_s);
    return regex;
}

const Text::Regex& cjkCharacter() {
    static const Text::Regex regex = mustCompile(u"["_s + cjkClass + u"]"_s);
    return regex;
}

Split cut(const QString& text, const Text::Regex::Match& match) {
    // Counted from the whole match, so whitespace before the run goes too and is part of
    // `dropped`.
    const qsizetype end = match.start + match.length;
    return Split{text.mid(end), qint64(end)};
}

} // namespace

Split split(const QString& text, const std::optional<QString>& expectedLanguage) {
    const Split unchanged{text, 0};
    if (!expectedLanguage) {
        return unchanged;
    }
    const QString language = expectedLanguage->toLower();
    static const QStringList cjkLanguages{u"zh"_s, u"ja"_s, u"ko"_s};
    static const QStringList latinLanguages{u"en"_s, u"es"_s, u"fr"_s, u"de"_s,
                                            u"it"_s, u"pt"_s, u"vi"_s, u"id"_s};
    if (cjkLanguages.contains(language)) {
        const std::optional<Text::Regex::Match> match = latinRun().firstMatch(text);
        if (!match) {
            return unchanged;
        }
        const QList<Text::Regex::Match> words = word().allMatches(match->groups.value(1));
        if (words.size() < 2) {
            return unchanged;
        }
        // With "zh", "So, what now? 你好" loses 14 units, while "New York. 你好" stays because neither
        // word is all lower case.
        const bool lowerCaseWord = std::any_of(words.begin(), words.end(), [](const Text::Regex::Match& w) {
            const QString& found = w.groups.value(0);
            return found.size() >= 2 && found == found.toLower();
        });
        return lowerCaseWord ? cut(text, *match) : unchanged;
    }
    if (latinLanguages.contains(language)) {
        const std::optional<Text::Regex::Match> match = cjkRun().firstMatch(text);
        // With "en", "你好。Hello" loses 3 units, while "好。Hello" stays.
        if (!match || cjkCharacter().allMatches(match->groups.value(1)).size() < 2) {
            return unchanged;
        }
        return cut(text, *match);
    }
    return unchanged;
}

} // namespace LeadingForeign

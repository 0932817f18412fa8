/*
 * Checks the local handling of short utterances, which either names a reason to send a text to the
 * backend or cleans it on the spot. evaluate() returns that reason, or nullopt for an eligible
 * text, and the main table runs apply() only on eligible texts. A second test varies one request
 * field at a time. The others call the building blocks directly: term lookup, the word pattern,
 * the one-edit comparison, the diagnostics and the parsing of the server's switch.
 */
#include "cleanup/ShortLocalCleanup.h"
#include "base/Text.h"
#include "support/TextPrinting.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <ostream>

using namespace Qt::Literals::StringLiterals;

namespace {

// `count` different ideographs with no filler, pronoun, list word or repetition among them.
QString distinctIdeographs(int count) {
    QString text;
    for (int i = 0; i < count; ++i) {
        // Each one is a single UTF-16 unit, so `count` is also the length the limits are measured
        // in. For 46 the last is 0x4E00 + 315 = 0x4F3B.
        text += QChar(char16_t(0x4E00 + 7 * i));
    }
    return text;
}

// Rows are filled by position, so the order of the fields matters. A row may stop early and take
// the defaults, or pass {} to skip `cleaned` when it expects a reason.
struct Case {
    QString text;
    std::optional<QString> reason; // none: eligible
    QString cleaned = {};          // what apply makes of an eligible text
    QString style = u"standard"_s;
    QStringList terms = {};
    QString zh = u"hans"_s;
    QString en = u"us"_s;
};

// Switches the feature on and sets the accepted mode, so that only the text, the style, the terms
// and the variants of the row decide the outcome.
ShortLocalCleanup::Request requestFor(const Case& c) {
    ShortLocalCleanup::Request request;
    request.text = c.text;
    request.style = c.style;
    request.mode = u"cleanup"_s;
    request.zh = c.zh;
    request.en = c.en;
    request.terms = c.terms;
    request.enabled = true;
    return request;
}

} // namespace

// Several rows come in pairs around a limit. "首先" with 29 ideographs is 2 + 29 = 31 units and
// counts as a list, with 28 it is 30 and passes. A single "好的。" loses its full stop in the
// standard style but keeps it in the light one, and two sentences keep both. With British English,
// a text without Latin letters passes while "好的 OK" needs the backend.
TEST(ShortLocalCleanup, DecidesAndCleansShortUtterances) {
    const Case cases[] = {
        // Fillers and leading discourse words go; the one-sentence full stop goes.
        {u"嗯，好的"_s, std::nullopt, u"好的"_s},
        {u"好的。"_s, std::nullopt, u"好的"_s},
        {u"好的。谢谢。"_s, std::nullopt, u"好的。谢谢。"_s},
        {u"好的。"_s, std::nullopt, u"好的。"_s, u"light"_s},
        {u"然后走吧"_s, std::nullopt, u"走吧"_s},
        {u"那个，我们走吧"_s, std::nullopt, u"我们走吧"_s},
        {u"额，可以"_s, std::nullopt, u"可以"_s},
        {u"这个金额可以"_s, std::nullopt, u"这个金额可以"_s},
        {u"好的。然后走吧。"_s, std::nullopt, u"好的。走吧。"_s},
        {u"  收到  "_s, std::nullopt, u"收到"_s},
        // English sentences keep "..." and inner sentence ends.
        {u"Hello."_s, std::nullopt, u"Hello"_s},
        {u"Wait..."_s, std::nullopt, u"Wait..."_s},
        {u"Hi. Bye."_s, std::nullopt, u"Hi. Bye."_s},
        // Spacing between ideographs and Latin letters or digits.
        {u"用API调一下"_s, std::nullopt, u"用 API 调一下"_s},
        {u"中1中2"_s, std::nullopt, u"中 1 中 2"_s},
        // Dictionary terms give their case; a near miss goes to the backend.
        {u"打开github"_s, std::nullopt, u"打开 GitHub"_s, u"standard"_s, {u"GitHub"_s}},
        {u"部署到kubernetis"_s, u"dictionary"_s, {}, u"standard"_s, {u"Kubernetes"_s}},
        {u"用 Go 写"_s, std::nullopt, u"用 Go 写"_s, u"standard"_s, {u"Gx"_s}}, // terms under 3 characters
        // Known acronyms pass, other upper-case words do not; mixed case is no upper-case word.
        {u"OK."_s, std::nullopt, u"OK"_s},
        {u"ABC"_s, u"acronym"_s},
        {u"装iOS"_s, std::nullopt, u"装 iOS"_s},
        {u"调Api"_s, std::nullopt, u"调 Api"_s},
        // Length: 45 UTF-16 units pass, 46 do not; list words count from 31 units.
        {distinctIdeographs(45), std::nullopt, distinctIdeographs(45)},
        {distinctIdeographs(46), u"long"_s},
        {u"首先"_s + distinctIdeographs(29), u"list"_s},
        {u"首先"_s + distinctIdeographs(28), std::nullopt, u"首先"_s + distinctIdeographs(28)},
        // What needs the backend.
        {u"哦好的"_s, u"filler"_s},
        {u"um let us go"_s, u"filler"_s},
        {u"it is, like, fine"_s, u"filler"_s},
        {u"三点，不对，四点"_s, u"correction"_s},
        {u"go home no wait stay"_s, u"correction"_s},
        {u"那么多人"_s, u"lead"_s},
        {u"就是这样"_s, u"lead"_s},
        {u"问：几点"_s, u"lead"_s},
        {u"so we go"_s, u"lead"_s},
        {u"谢谢谢谢"_s, u"repeat"_s},
        {u"他说好"_s, u"pronoun"_s},
        {u"嗯"_s, u"empty"_s},
        {u"   "_s, u"empty"_s},
        {u"好的"_s, u"style"_s, {}, u"formal"_s},
        {u"好的"_s, u"variant"_s, {}, u"standard"_s, {}, u"hant"_s},
        {u"好的"_s, std::nullopt, u"好的"_s, u"standard"_s, {}, u"hans"_s, u"gb"_s},
        {u"好的 OK"_s, u"variant"_s, {}, u"standard"_s, {}, u"hans"_s, u"gb"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(ShortLocalCleanup::evaluate(requestFor(c)), c.reason);
        // A row with a reason has no cleaned text to compare, so apply() is left out.
        if (!c.reason) {
            EXPECT_EQ(ShortLocalCleanup::apply(c.text, c.style, c.terms), c.cleaned);
        }
    }
}

TEST(ShortLocalCleanup, RequestFieldsThatAskForMoreSendTheTextOnItsWay) {
    const auto reasonWith = [](const std::function<void(ShortLocalCleanup::Request&)>& change) {
        // `enabled` is not set here: the unchanged request below must be eligible, which also pins
        // the field's default to true. Each check then changes one field, so the reason can come
        // only from that field.
        ShortLocalCleanup::Request request;
        request.text = u"好的"_s;
        request.style = u"casual"_s;
        request.mode = u"cleanup"_s;
        change(request);
        return ShortLocalCleanup::evaluate(request);
    };
    EXPECT_EQ(reasonWith([](auto&) {}), std::nullopt);
    EXPECT_EQ(reasonWith([](auto& r) { r.enabled = false; }), u"disabled"_s);
    EXPECT_EQ(reasonWith([](auto& r) { r.mode = u"translate"_s; }), u"mode"_s);
    EXPECT_EQ(reasonWith([](auto& r) { r.instruction = u"shorter"_s; }), u"context"_s);
    EXPECT_EQ(reasonWith([](auto& r) { r.context = u"earlier text"_s; }), u"context"_s);
    // White space alone counts as no context.
    EXPECT_EQ(reasonWith([](auto& r) { r.context = u" \n"_s; }), std::nullopt);
    EXPECT_EQ(reasonWith([](auto& r) { r.rules = u"no emoji"_s; }), u"rules"_s);
    EXPECT_EQ(reasonWith([](auto& r) { r.style = u"light"_s; }), std::nullopt);
    EXPECT_EQ(reasonWith([](auto& r) { r.style = u"minimal"_s; }), std::nullopt);
    // Style names are matched with their case.
    EXPECT_EQ(reasonWith([](auto& r) { r.style = u"Standard"_s; }), u"style"_s);
}

TEST(ShortLocalCleanup, TheFirstOfTwoTermsThatLowerCaseAlikeWins) {
    EXPECT_EQ(ShortLocalCleanup::apply(u"用github"_s, u"standard"_s, {u"GitHub"_s, u"GITHUB"_s}),
              u"用 GitHub"_s);
    // The map is keyed by the lower-case form, so "JSON" is looked up as "json" and takes the
    // spelling stored there. A word without an entry comes back as it was.
    EXPECT_EQ(ShortLocalCleanup::canonicalTerm(u"JSON"_s, {{u"json"_s, u"Json"_s}}), u"Json"_s);
    EXPECT_EQ(ShortLocalCleanup::canonicalTerm(u"yaml"_s, {{u"json"_s, u"Json"_s}}), u"yaml"_s);
}

// The signs + and # may end a word, whereas a dot or a hyphen belongs to it only between letters:
// "node.js." gives "node.js" and "a-b-" gives "a-b".
TEST(ShortLocalCleanup, WordsAreFoundWithoutTrailingPunctuation) {
    EXPECT_EQ(
        ShortLocalCleanup::matches(u"用C++和C#，还有node.js."_s, ShortLocalCleanup::englishWordPattern()),
        (QStringList{u"C++"_s, u"C#"_s, u"node.js"_s}));
    EXPECT_EQ(ShortLocalCleanup::matches(u"a-b- x"_s, ShortLocalCleanup::englishWordPattern()),
              (QStringList{u"a-b"_s, u"x"_s}));
}

// An edit replaces, removes or adds one user-perceived character. "a👍🏽b" is 6 UTF-16 units but 3
// characters, so dropping the emoji is one edit, not four. "abc" and "bca" are two edits apart,
// since a moved letter is a removal and an addition.
TEST(ShortLocalCleanup, OneEditCountsCharacters) {
    const struct {
        QString a;
        QString b;
        bool within;
    } cases[] = {
        {u"kubernetes"_s, u"kubernetes"_s, true},
        {u"kubernetes"_s, u"kubernetis"_s, true},  // one replaced
        {u"kubernetes"_s, u"kubernets"_s, true},   // one removed
        {u"kubernetes"_s, u"kubbernetes"_s, true}, // one added
        {u"kubernetes"_s, u"kubernitis"_s, false},
        {u"abc"_s, u"abcde"_s, false},
        {u"abc"_s, u"bca"_s, false},
        {u"e\u0301x"_s, u"\u00e9x"_s, true}, // canonically equal
        {u"a👍🏽b"_s, u"ab"_s, true},    // an emoji with its modifier is one character
        {u"a👍🏽b"_s, u"a👍b"_s, true},
        {u""_s, u"a"_s, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShortLocalCleanup::withinOneEdit(c.a, c.b), c.within)
            << c.a.toStdString() << " " << c.b.toStdString();
        // Swapping the arguments turns a removal into an addition, so the result must not depend
        // on which text is the longer one.
        EXPECT_EQ(ShortLocalCleanup::withinOneEdit(c.b, c.a), c.within)
            << c.b.toStdString() << " " << c.a.toStdString();
    }
}

// Without a reason the key is absent from the map, not present with an empty value.
TEST(ShortLocalCleanup, DiagnosticsNameTheReasonOnlyWhenThereIsOne) {
    EXPECT_EQ(ShortLocalCleanup::diagnostics(true, std::nullopt, 4),
              (QVariantMap{{u"eligible"_s, true}, {u"chars"_s, qint64(4)}}));
    EXPECT_EQ(ShortLocalCleanup::diagnostics(false, u"long"_s, 50),
              (QVariantMap{{u"eligible"_s, false}, {u"chars"_s, qint64(50)}, {u"reason"_s, u"long"_s}}));
}

// The result has three states. Nullopt means the answer says nothing about the switch: no body,
// another status than 200, or JSON that is no object. False means a proper object in which the key
// is not the boolean true, so 1 and "true" read as false as well.
TEST(ShortLocalCleanup, TheServerSwitchComesOnlyFromA200Object) {
    const struct {
        std::optional<QByteArray> body;
        int status;
        std::optional<bool> enabled;
    } cases[] = {
        {R"({"cleanup_short_local": true})", 200, true},
        {R"({"cleanup_short_local": false})", 200, false},
        {R"({"other": true})", 200, false},
        {R"({"cleanup_short_local": 1})", 200, false},
        {R"({"cleanup_short_local": "true"})", 200, false},
        {R"({"cleanup_short_local": true})", 500, std::nullopt},
        {R"([true])", 200, std::nullopt},
        {"<html>busy</html>", 200, std::nullopt},
        {std::nullopt, 200, std::nullopt},
        {std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShortLocalCleanup::remoteEnabled(c.body, c.status), c.enabled)
            << c.body.value_or("(none)").toStdString() << " " << c.status;
    }
}

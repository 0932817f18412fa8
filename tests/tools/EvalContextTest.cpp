/*
 * Checks what an evaluation run reads from its surroundings and how it writes its results. The
 * fixture tests store settings in the defaults of a temporary home, load a context and compare its
 * language hints, variants, commands and terms; a context is a snapshot, so it is loaded again
 * after each change. The last test needs no fixture and pins the text forms: clip names, baseline
 * path, output line and command descriptions.
 */
#include "tools/EvalRun.h"

#include "cleanup/VoiceCommand.h"
#include "learning/DictionaryStore.h"
#include "platform/Defaults.h"
#include "support/TempHome.h"
#include "support/TestSystemLocale.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QUuid>

using namespace Qt::Literals::StringLiterals;

namespace {

// Members are built in this order, so the temporary home stands before the defaults are looked up.
// The locale is fixed with German first, which makes the fallback language predictable on any
// machine.
class EvalContextTest : public ::testing::Test {
protected:
    TempHome home;
    TestSystemLocale locale{{u"de-CH"_s, u"en-US"_s}};
    Defaults& defaults = Defaults::standard();
};

TEST_F(EvalContextTest, LanguageHintsFollowTheSpokenLanguage) {
    struct Case {
        const char* name;
        std::optional<QStringList> stored;
        QStringList hints;
    };
    // An absent and an empty setting give the same pair, whatever the system locale. "auto"
    // empties the hints even with "fr" beside it, and the unsupported "tlh" falls back to "de"
    // from the first system locale, de-CH.
    const Case cases[] = {
        {"absent", std::nullopt, {u"en"_s, u"zh"_s}},
        {"empty", QStringList{}, {u"en"_s, u"zh"_s}},
        {"detect", QStringList{u"auto"_s, u"fr"_s}, {}},
        {"a supported code", QStringList{u"ja"_s}, {u"ja"_s}},
        {"unsupported: the preferred language", QStringList{u"tlh"_s}, {u"de"_s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored) {
            defaults.set(u"speakLanguages"_s, *c.stored);
        } else {
            // Removing the key is not the same as storing an empty list, which is the next case.
            defaults.remove(u"speakLanguages"_s);
        }
        // The dictionary is passed in empty, so that the settings alone vary.
        EXPECT_EQ(EvalRun::loadEvalContext(defaults, QByteArray("[]")).languageHints, c.hints);
    }
}

TEST_F(EvalContextTest, VariantsAndCommandsComeFromTheSettingsWithFallBacks) {
    EvalRun::EvalContext context = EvalRun::loadEvalContext(defaults, QByteArray("[]"));
    EXPECT_EQ(context.languageVariants, (QMap<QString, QString>{{u"zh"_s, u"hans"_s}, {u"en"_s, u"us"_s}}));
    ASSERT_EQ(context.commands.size(), 2); // the built-in ones
    EXPECT_EQ(context.commands[0].text, u"/clear"_s);
    EXPECT_NE(context.commands[0].id, EvalRun::loadEvalContext(defaults).commands[0].id); // fresh ids

    // Each switch changes its own entry: "hans" becomes "hant" and "us" becomes "gb".
    defaults.set(u"traditionalChinese"_s, true);
    defaults.set(u"britishEnglish"_s, true);
    defaults.set(u"voiceCommands"_s, QByteArray("[]"));
    context = EvalRun::loadEvalContext(defaults, QByteArray("[]"));
    EXPECT_EQ(context.languageVariants, (QMap<QString, QString>{{u"zh"_s, u"hant"_s}, {u"en"_s, u"gb"_s}}));
    EXPECT_TRUE(context.commands.isEmpty()); // a stored empty list stays empty

    // A string where bytes are expected counts as unreadable and brings back the two built-in
    // commands, unlike the valid empty list above.
    defaults.set(u"voiceCommands"_s, u"not data"_s);
    EXPECT_EQ(EvalRun::loadEvalContext(defaults).commands.size(), 2);
}

TEST_F(EvalContextTest, TermsTakeEveryWordBetweenTheBuiltInLists) {
    // Two entries with the same padded text but different IDs and "auto" flags: the result shows
    // that words are neither trimmed, merged nor filtered.
    const QByteArray words =
        R"([{"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","text":" Kubernetes ","auto":true,"added":0},
                                 {"id":"7F9619FF-8B86-D011-B42D-00CF4FC964FF","text":" Kubernetes ","auto":false,"added":1}])";
    const QStringList terms = EvalRun::loadEvalContext(defaults, words).terms;
    // The words start right after the built-in terms, at index fixed, and the built-in names
    // follow them.
    const qsizetype fixed = DictionaryStore::builtinTerms.size();
    ASSERT_EQ(terms.size(), fixed + 2 + DictionaryStore::builtinNames.size());
    EXPECT_EQ(terms.mid(fixed, 2), (QStringList{u" Kubernetes "_s, u" Kubernetes "_s})); // as they stand
    EXPECT_EQ(terms.last(), DictionaryStore::builtinNames.last());
    // A damaged dictionary gives no words.
    EXPECT_EQ(EvalRun::loadEvalContext(defaults, QByteArray("[{\"text\":")).terms.size(),
              fixed + DictionaryStore::builtinNames.size());
}

TEST(EvalOutput, LinesAndCommandDescriptions) {
    // Suffixes match by case and in full, so "c.WAV" and "d.aif" drop out along with the text
    // file. The rest is sorted, with ".wav" first because a dot sorts before letters.
    EXPECT_EQ(
        EvalRun::clipNames({u"b.wav"_s, u"notes.txt"_s, u"a.aiff"_s, u"c.WAV"_s, u"d.aif"_s, u".wav"_s}),
        (QStringList{u".wav"_s, u"a.aiff"_s, u"b.wav"_s}));
    // Just the last suffix is replaced; the ".1" stays.
    EXPECT_EQ(EvalRun::baselinePath(u"/x/rec.1.wav"_s), u"/x/rec.1.baseline.txt"_s);

    // Keys are given out of order at both levels and come out sorted. Slashes and quotes are
    // escaped, while the Chinese character stays plain UTF-8.
    const std::optional<QByteArray> line =
        EvalRun::recordLine({{u"raw"_s, u"a/b \"你\""_s},
                             {u"finalization"_s, QVariantMap{{u"z"_s, 1}, {u"a"_s, 2}}},
                             {u"audio_ms"_s, 31}});
    ASSERT_TRUE(line);
    EXPECT_EQ(
        *line,
        QByteArray(
            "EVAL {\"audio_ms\":31,\"finalization\":{\"a\":2,\"z\":1},\"raw\":\"a\\/b \\\"你\\\"\"}\n"));

    CommandRule rule;
    rule.id = QUuid(u"6f9619ff-8b86-d011-b42d-00cf4fc964ff"_s);
    rule.phrases = {u"新对话"_s, u"say \"hi\""_s};
    // The text holds a backslash and an "n", not a line break, so the description shows two
    // backslashes. The ID goes in lower case and comes out upper case.
    rule.text = u"/clear\\n"_s;
    rule.enter = true;
    EXPECT_EQ(EvalRun::commandDescription(VoiceCommand(rule)),
              u"rule(Velmora.CommandRule(id: 6F9619FF-8B86-D011-B42D-00CF4FC964FF, phrases: [\"新对话\", "
              "\"say \\\"hi\\\"\"], text: \"/clear\\\\n\", enter: true))"_s);
    EXPECT_EQ(EvalRun::commandDescription(VoiceCommand(VoiceCommand::Choose{3})), u"choose(3)"_s);
}

} // namespace

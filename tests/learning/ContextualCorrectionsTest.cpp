/*
 * Checks how same-sounding Han replacements are learned from edited dictations and which of them
 * reach the index. The events of weatherTrio teach 天起 to 天气; most learning tests change one thing
 * about them and look whether that correction survives. learn() turns events into mappings with
 * their contexts, sample ids and domain, and buildIndex() filters these mappings into lookup
 * tables. The functions work on their arguments alone, so the tests need no fixture and no order.
 */
#include "CorrectionEvents.h"

#include "base/Text.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

using namespace ContextualCorrections;

// Learns for acct-1, the default owner in correctionEvent, so events pass the account check unless
// a test changes them. The generation 7 has no influence on the mappings returned here.
QList<ContextualCorrectionMapping> learned(const QList<ContextualCorrectionEvent>& events,
                                           const QSet<QString>& blocked = {},
                                           const QSet<QString>& protectedTexts = {}) {
    return learn(events, u"acct-1"_s, 7, blocked, protectedTexts).mappings;
}

// Searches for the one pair, so other mappings learned from the same events do not disturb a test.
// An empty result means that this pair was not learned.
std::optional<ContextualCorrectionMapping> weather(const QList<ContextualCorrectionMapping>& mappings) {
    for (const ContextualCorrectionMapping& mapping : mappings) {
        if (mapping.wrong == u"天起"_s && mapping.right == u"天气"_s) {
            return mapping;
        }
    }
    return std::nullopt;
}

// The defaults satisfy buildIndex: a confirmed domain, three different sample ids and the account
// acct-1. A case can then break a single condition and be sure that it is the cause.
ContextualCorrectionMapping mapping(const QString& wrong, const QString& right,
                                    const QString& domain = u"software_or_project"_s,
                                    const QStringList& ids = {u"a"_s, u"b"_s, u"c"_s}) {
    return ContextualCorrectionMapping{wrong, right, {{u"x"_s, u"y"_s}}, ids, u"acct-1"_s, domain};
}

} // namespace

TEST(ContextualCorrectionsTest, TextHelpers) {
    // Blanks, ASCII and Chinese punctuation, the line separator U+2028 and the control character
    // U+0085 all vanish, leaving the letters joined.
    EXPECT_EQ(compact(u"a b,\tc。d\u2028e\u0085f!"_s), u"abcdef"_s);
    EXPECT_EQ(compacted(u"e\u0301 ."_s), u"é"_s);
    // An empty text counts as neither: it has no character outside Han, and it is not all Han
    // either.
    EXPECT_FALSE(hasNonHanScalar(QString()));
    EXPECT_FALSE(isAllHan(QString()));
    EXPECT_TRUE(isAllHan(u"天气"_s));
    EXPECT_FALSE(isAllHan(u"天气a"_s));
    EXPECT_FALSE(isAllHan(u"𠀀"_s)); // beyond U+9FFF
    // A lone surrogate counts as a non-Han character, and repairing puts one U+FFFD in its place.
    EXPECT_TRUE(hasNonHanScalar(QString(QChar(0xD800))));
    EXPECT_EQ(repaired(u"a"_s + QChar(0xD800) + u"b"_s), u"a\uFFFDb"_s);

    // Two characters either side, compacted; offsets beyond the text are clamped.
    const ContextualCorrectionAnchor a = anchor(u"今天, 天起 很好!"_s, 4, 6);
    // 天起 occupies units 4 to 6. The text before it, "今天, ", compacts to 今天 and the text after it,
    // " 很好!", to 很好, so punctuation does not use up the two characters of context.
    EXPECT_EQ(a.left, u"今天"_s);
    EXPECT_EQ(a.right, u"很好"_s);
    // The offsets are clamped to 0 and 2, which covers the whole text and leaves nothing on either
    // side.
    EXPECT_EQ(anchor(u"天起"_s, -3, 99), (ContextualCorrectionAnchor{QString(), QString()}));
    // The joined family emoji takes 8 UTF-16 units (three pairs and two joiners) and x is unit 8,
    // so 天起 starts at 9. The emoji counts as one character, and a cut by units would split it.
    EXPECT_EQ(anchor(u"👨‍👩‍👧x天起"_s, 9, 11).left,
              u"👨‍👩‍👧x"_s); // whole characters

    QHash<QString, QString> cache;
    // The key ignores tones, which is why 天起 and 天气 share "tian qi" while 天地 differs. The cache is
    // passed in by the caller, and a repeated lookup must give the same key as the first.
    EXPECT_EQ(pinyinKey(u"天起"_s, cache), u"tian qi"_s);
    EXPECT_EQ(pinyinKey(u"天起"_s, cache), pinyinKey(u"天气"_s, cache));
    EXPECT_NE(pinyinKey(u"天起"_s, cache), pinyinKey(u"天地"_s, cache));
    EXPECT_EQ(pinyinKey(u"女"_s, cache), u"nv"_s);

    struct Sensitive {
        QString text;
        bool matches;
    };
    // A digit or an @ is enough alone, while words such as password and api-key need a colon or an
    // equals sign after them: "token ring" and "apple key" pass. The full-width colon counts like
    // the ASCII one, and letter case does not matter.
    const Sensitive sensitive[] = {
        {u"see https://x"_s, true},  {u"WWW.example"_s, true},   {u"a@b"_s, true},
        {u"room 4"_s, true},         {u"Password : x"_s, true},  {u"api-key=1"_s, true},
        {u"APIKEY:x"_s, true},       {u"密码：x"_s, true},       {u"验证码:"_s, true},
        {u"sk-abc"_s, true},         {u"GHP_abc"_s, true},       {u"xoxb-1"_s, true},
        {u"今天天气很好"_s, false},  {u"token ring"_s, false},   {u"apple key"_s, false},
        {u"告诉你密码：一"_s, true}, {u"全角，标点。"_s, false},
    };
    for (const Sensitive& s : sensitive) {
        // The pattern and isSensitive are both asked, so that the two cannot drift apart.
        EXPECT_EQ(sensitiveText().containsMatch(s.text), s.matches) << s.text.toStdString();
        EXPECT_EQ(isSensitive(s.text), s.matches) << s.text.toStdString();
    }
}

TEST(ContextualCorrectionsTest, ThreeDictationsTeachACorrection) {
    const auto found = weather(learned(weatherTrio()));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->domain, u"software_or_project"_s);
    EXPECT_EQ(found->account, u"acct-1"_s);
    EXPECT_EQ(found->sampleIDs, (QStringList{u"u1"_s, u"u2"_s, u"u3"_s}));
    // One anchor for each dictation: 今天 and 很好, 昨日 and 不错, 这里 and 真冷. They come sorted, and 今
    // (U+4ECA) precedes 昨 (U+6628) and 这 (U+8FD9), so the first one is fixed.
    EXPECT_EQ(found->anchors.size(), 3);
    EXPECT_TRUE(std::is_sorted(found->anchors.begin(), found->anchors.end()));
    EXPECT_EQ(found->anchors.first(), (ContextualCorrectionAnchor{u"今天"_s, u"很好"_s}));

    const LearnResult result = learn(weatherTrio(), u"acct-1"_s, 7, {}, {});
    EXPECT_EQ(result.generation, 7);
    const ContextualCorrectionIndex index = buildIndex(u"acct-1"_s, 7, result.mappings, {});
    ASSERT_TRUE(index.wrong.contains(u"天起"_s));
    // The forms of a right text include the text itself beside its wrong variants. The lengths are
    // those of the wrong texts in UTF-16 units, here only 2.
    EXPECT_EQ(index.forms.value(u"天气"_s), (QSet<QString>{u"天起"_s, u"天气"_s}));
    EXPECT_EQ(index.lengths, QList<qsizetype>{2});
}

TEST(ContextualCorrectionsTest, WhatKeepsACorrectionFromBeingLearned) {
    using Change = std::function<void(QList<ContextualCorrectionEvent>&)>;
    struct Case {
        const char* name;
        Change change;
        QSet<QString> blocked;
        QSet<QString> protectedTexts;
    };
    // Applies an edit to the first event alone. If that event becomes unusable, two dictations
    // remain, which the first case shows to be too few.
    const auto first = [](std::function<void(ContextualCorrectionEvent&)> edit) {
        return Change([edit](QList<ContextualCorrectionEvent>& events) { edit(events[0]); });
    };
    // The raw text of the first event, 后台今天天起很好, has 8 units, so the 593 added in "601 units"
    // bring it one past the limit of 600. The protected word 天起床 only contains 天起, so protection
    // works by containment and not by equality.
    const Case cases[] = {
        {"two dictations", [](auto& events) { events.removeLast(); }, {}, {}},
        {"one left context",
         [](auto& events) {
             // The right contexts still differ, but 今天 stands on the left in all three. Three
             // distinct anchors are thus not enough if they share their left side.
             events = {correctionEvent(u"u1"_s, u"今天天起很好"_s, u"今天天气很好"_s),
                       correctionEvent(u"u2"_s, u"今天天起不错"_s, u"今天天气不错"_s),
                       correctionEvent(u"u3"_s, u"今天天起真冷"_s, u"今天天气真冷"_s)};
         },
         {},
         {}},
        {"a repeated utterance id", first([](auto& e) { e.utteranceID = u"u2"_s; }), {}, {}},
        {"equal raw texts after compaction",
         [](auto& events) {
             // The full stop disappears in compaction, so this raw text equals that of the second
             // event and does not count as a third sample.
             events[2] = correctionEvent(u"u3"_s, events[1].displayed + u"。"_s, events[1].edited + u"。"_s);
         },
         {},
         {}},
        {"another account", first([](auto& e) { e.account = u"acct-2"_s; }), {}, {}},
        {"not edited by a person", first([](auto& e) { e.humanEdit = false; }), {}, {}},
        {"learning not allowed", first([](auto& e) { e.learningAllowed = false; }), {}, {}},
        {"not a voice dictation", first([](auto& e) { e.mode = u"type"_s; }), {}, {}},
        {"not from the recognizer", first([](auto& e) { e.source = u"cleanup"_s; }), {}, {}},
        {"an empty utterance id", first([](auto& e) { e.utteranceID.clear(); }), {}, {}},
        {"a digit in the edit",
         first([](auto& e) {
             // The digit goes into both texts, so the difference between them is still 天起 to 天气
             // and only the digit can be the reason for refusal.
             e.edited += u"3"_s;
             e.displayed += u"3"_s;
         }),
         {},
         {}},
        {"601 units", first([](auto& e) { e.raw += QString(593, u'好'); }), {}, {}},
        {"a blocked text in the raw text", {}, {u"天起"_s}, {}},
        {"a blocked right text", {}, {u"天气"_s}, {}},
        {"a wrong text inside a protected word", {}, {}, {u"天起床"_s}},
        {"the wrong text twice in the raw text", first([](auto& e) { e.raw += u"天起"_s; }), {}, {}},
        {"another context in the raw text", first([](auto& e) { e.raw = u"后台今年天起很好"_s; }), {}, {}},
    };
    // The control: unchanged and with nothing blocked, the same events do teach the correction.
    ASSERT_TRUE(weather(learned(weatherTrio())));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<ContextualCorrectionEvent> events = weatherTrio();
        // Cases that only set blocked or protected texts leave the function empty, and calling an
        // empty std::function would throw.
        if (c.change) {
            c.change(events);
        }
        EXPECT_FALSE(weather(learned(events, c.blocked, c.protectedTexts)));
    }
}

TEST(ContextualCorrectionsTest, EditsThatAreNoSameSoundingReplacement) {
    struct Case {
        const char* name;
        std::function<void(ContextualCorrectionEvent&)> change;
    };
    // Rewrites an event to another pair. The edited text is derived from the displayed one after
    // its replacement, so the two differ only in shown against edit. For 天起 and 天地 the first two
    // replacements change nothing.
    const auto replaced = [](const QString& shown, const QString& edit) {
        return [shown, edit](ContextualCorrectionEvent& e) {
            e.raw.replace(u"天起"_s, shown);
            e.displayed.replace(u"天起"_s, shown);
            e.edited = e.displayed;
            e.edited.replace(shown, edit);
        };
    };
    const Case cases[] = {
        {"text added at the end",
         [](ContextualCorrectionEvent& e) {
             e.edited = e.displayed + u"吗"_s;
         }},
        {"text deleted",
         [](ContextualCorrectionEvent& e) {
             // remove() works in place, so it runs on a copy and the displayed text stays whole.
             e.edited = QString(e.displayed).remove(u"天起"_s);
         }},
        {"nothing changed",
         [](ContextualCorrectionEvent& e) {
             e.edited = e.displayed;
         }},
        {"a different sound", replaced(u"天起"_s, u"天地"_s)},
        {"not Han", replaced(u"天a"_s, u"天b"_s)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<ContextualCorrectionEvent> events = weatherTrio();
        // All three events get the same change, so there are still enough samples in agreement. An
        // empty result then comes from the kind of edit and not from a missing dictation.
        for (ContextualCorrectionEvent& event : events) {
            c.change(event);
        }
        EXPECT_TRUE(learned(events).isEmpty());
    }
}

TEST(ContextualCorrectionsTest, TheDomainNeedsTwoSoftwareCuesAndNoOthers) {
    QList<ContextualCorrectionEvent> events = weatherTrio();
    // 联系 goes in front of raw, displayed and edited text alike, which leaves the learned pair and
    // its contexts alone. The cue 后台 is still present in both events, so the added word is what
    // makes the domain unconfirmed.
    for (int i = 0; i < 2; ++i) {
        events[i].raw.prepend(u"联系"_s);
        events[i].displayed.prepend(u"联系"_s);
        events[i].edited.prepend(u"联系"_s);
    }
    const auto found = weather(learned(events));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->domain, u"unconfirmed"_s);
    // The pair is learned all the same, but an unconfirmed domain keeps it out of the index.
    EXPECT_TRUE(buildIndex(u"acct-1"_s, 1, {*found}, {}).wrong.isEmpty());

    events = weatherTrio();
    // Cuts 后台 from the second event: 后台昨日天起不错 becomes 昨日天起不错. Its context stays 昨日 and 不错, and
    // only the first event keeps a cue.
    events[1].raw.remove(0, 2);
    events[1].displayed.remove(0, 2);
    events[1].edited.remove(0, 2);
    EXPECT_EQ(weather(learned(events))->domain, u"unconfirmed"_s); // one software cue only
}

TEST(ContextualCorrectionsTest, OnlyConfirmedUnambiguousMappingsAreIndexed) {
    struct Case {
        const char* name;
        ContextualCorrectionMapping mapping;
        QSet<QString> blocked;
    };
    // "two samples" lists three ids, but a occurs twice, so distinct ids are counted. The other
    // account is written out in full because the helper fills in acct-1.
    const Case cases[] = {
        {"unconfirmed", mapping(u"天起"_s, u"天气"_s, u"unconfirmed"_s), {}},
        {"two samples",
         mapping(u"天起"_s, u"天气"_s, u"software_or_project"_s, {u"a"_s, u"b"_s, u"a"_s}),
         {}},
        {"one unit", mapping(u"起"_s, u"气"_s), {}},
        {"nine units", mapping(u"一二三四五六七八九"_s, u"壹贰叁肆伍陆柒捌玖"_s), {}},
        {"not Han", mapping(u"天起"_s, u"天q"_s), {}},
        {"another account",
         ContextualCorrectionMapping{
             u"天起"_s, u"天气"_s, {}, {u"a"_s, u"b"_s, u"c"_s}, u"acct-2"_s, u"software_or_project"_s},
         {}},
        {"blocked wrong", mapping(u"天起"_s, u"天气"_s), {u"天起"_s}},
        {"blocked right", mapping(u"天起"_s, u"天气"_s), {u"天气"_s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ContextualCorrectionIndex index = buildIndex(u"acct-1"_s, 3, {c.mapping}, c.blocked);
        EXPECT_TRUE(index.wrong.isEmpty());
        EXPECT_TRUE(index.forms.isEmpty());
        // An index without entries still carries its account and generation.
        EXPECT_EQ(index.account, u"acct-1"_s);
        EXPECT_EQ(index.generation, 3);
    }

    // Two right texts for one wrong text: neither; one right text for two wrong texts: both.
    const ContextualCorrectionIndex index = buildIndex(
        u"acct-1"_s, 1,
        {mapping(u"天起"_s, u"天气"_s), mapping(u"天起"_s, u"添气"_s), mapping(u"田七"_s, u"天启"_s),
         mapping(u"甜气"_s, u"天启"_s), mapping(u"北京天起"_s, u"北京天气"_s)},
        {});
    // 天起 is missing because it has two right texts. The keys come in code unit order: 北 (U+5317),
    // 甜 (U+751C), 田 (U+7530).
    EXPECT_EQ(index.wrong.keys(), (QList<QString>{u"北京天起"_s, u"甜气"_s, u"田七"_s}));
    EXPECT_EQ(index.forms.value(u"天启"_s), (QSet<QString>{u"田七"_s, u"甜气"_s, u"天启"_s}));
    // Seen from a wrong text, the forms are itself and its right text. The sibling 甜气, which
    // shares the right text 天启, is not among them.
    EXPECT_EQ(index.forms.value(u"田七"_s), (QSet<QString>{u"田七"_s, u"天启"_s}));
    EXPECT_EQ(index.lengths, (QList<qsizetype>{2, 4}));
    EXPECT_EQ(index.formLengths, (QList<qsizetype>{2, 4}));
}

TEST(ContextualCorrectionsTest, OnlyTheFirstThousandMappingsCount) {
    QList<ContextualCorrectionMapping> many;
    // The thousand entries are one and the same pair, so the limit counts entries and not distinct
    // pairs. Repeating a pair does not make it ambiguous, and the valid mapping in place 1001 is
    // ignored.
    for (int i = 0; i < 1000; ++i) {
        many.append(mapping(u"天起"_s, u"天气"_s));
    }
    many.append(mapping(u"田七"_s, u"天启"_s));
    const ContextualCorrectionIndex index = buildIndex(u"acct-1"_s, 1, many, {});
    EXPECT_TRUE(index.wrong.contains(u"天起"_s));
    EXPECT_FALSE(index.wrong.contains(u"田七"_s));
}

/*
 * Follows a voice command from the spoken text to the key events. normalize() reduces an utterance
 * to bare letters and digits, match() compares the whole of it with the rules and then with the
 * numbered choices, and perform() types the result. The matching tests turn each result into a
 * short word with outcome() so that tables can compare it. The performing tests record the key
 * events and run on a test clock, so a Return that is due later shows up only after
 * clock.advance().
 */
#include "cleanup/VoiceCommand.h"
#include "support/RecordingKeyEvents.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

using Action = RecordingKeyEvents::Action;

// Every call makes a new id, and ids take part in comparing rules, so two rules with the same
// phrases can still be told apart.
CommandRule makeRule(QStringList phrases, QString text = {}, bool enter = true) {
    return {QUuid::createUuid(), std::move(phrases), std::move(text), enter};
}

// What a match came out as, in one comparable word: "none", "rule N" (index in the list) or "choose N".
QString outcome(const std::optional<VoiceCommand>& result, const QList<CommandRule>& rules) {
    if (!result) {
        return u"none"_s;
    }
    if (const auto number = result->chosen()) {
        return u"choose %1"_s.arg(*number);
    }
    // Found by equality, ids included, and counted from one. A rule from outside the list would
    // read as "rule 0", which no case expects.
    const qsizetype index = rules.indexOf(*result->rule());
    return u"rule %1"_s.arg(index + 1);
}

// One half of a Return press as the recorder reports it: a full press is two of these, down and
// then up.
Action key(bool down, qint64 uptimeMs) {
    return {Action::Key, 36, down, 0, 0, uptimeMs};
}

// Takes a whole code point, so a character such as 😀 is one action and not two surrogates.
Action character(char32_t c, qint64 uptimeMs) {
    return {Action::Character, -1, false, 0, c, uptimeMs};
}

} // namespace

TEST(VoiceCommand, NormalizeKeepsOnlyTheSpokenLettersWithoutFillers) {
    const QList<std::pair<QString, QString>> cases = {
        {u"嗯，新对话"_s, u"新对话"_s},
        {u"New chat"_s, u"newchat"_s},
        {u"Option two."_s, u"optiontwo"_s},
        {u"Please   SEND!"_s, u"send"_s},
        {u"um, uh"_s, u""_s},
        {u"嗯……"_s, u""_s},
        {u"a\u3000b\u00a0c\tdₑ"_s, u"abcdₑ"_s}, // every kind of white space goes
        {u"$5 + 3 = 8 😀"_s, u"538"_s},          // symbols go, emoji included
        {u"e\u0301!\u0301x"_s, u"e\u0301x"_s},  // a cluster counts as its first code point
        {u"İstanbul"_s, u"i\u0307stanbul"_s},   // full lower-case mapping, no locale
        {u"humor"_s, u"hor"_s},                 // fillers go anywhere, even inside words
        {u"option number two"_s, u"optionnbertwo"_s},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(VoiceCommand::normalize(text), expected) << text.toStdString();
    }
}

// The whole utterance must match, so a longer sentence that merely contains "send" or "回车" gives
// nothing. Choices run from 1 to 9, written as a digit, a number word, a Chinese numeral or an
// ordinal; 0 and ten match nothing. "option number two" fails because normalising leaves
// "optionnbertwo".
TEST(VoiceCommand, MatchesWholeUtterancesAgainstTheBuiltInRules) {
    const QList<CommandRule> rules = CommandRule::builtInRules();
    const QList<std::pair<QString, QString>> cases = {
        {u"开启新对话。"_s, u"rule 1"_s},
        {u"嗯，新对话"_s, u"rule 1"_s},
        {u"Clear."_s, u"rule 1"_s},
        {u"New chat"_s, u"rule 1"_s},
        {u"NEW CONVERSATION!"_s, u"rule 1"_s},
        {u"回车"_s, u"rule 2"_s},
        {u"发送。"_s, u"rule 2"_s},
        {u"Enter."_s, u"rule 2"_s},
        {u"Send"_s, u"rule 2"_s},
        {u"Please send"_s, u"rule 2"_s},
        {u"帮我开启新对话的那个按钮改成蓝色"_s, u"none"_s},
        {u"把这个 clear 函数删掉"_s, u"none"_s},
        {u"回车键好像坏了"_s, u"none"_s},
        {u"send the email to Bob"_s, u"none"_s},
        {u"enter the building"_s, u"none"_s},
        {u"选第二个"_s, u"choose 2"_s},
        {u"选第2个。"_s, u"choose 2"_s},
        {u"选两个"_s, u"choose 2"_s},
        {u"选三"_s, u"choose 3"_s},
        {u"选择第一项"_s, u"choose 1"_s},
        {u"选第五条"_s, u"choose 5"_s},
        {u"Option 2"_s, u"choose 2"_s},
        {u"Option two."_s, u"choose 2"_s},
        {u"Pick two"_s, u"choose 2"_s},
        {u"Choose the first one"_s, u"choose 1"_s},
        {u"Select 3"_s, u"choose 3"_s},
        {u"select nine option"_s, u"choose 9"_s},
        {u"选第二个方案的理由是什么"_s, u"none"_s},
        {u"Option 2 looks better to me"_s, u"none"_s},
        {u"选第十个"_s, u"none"_s},
        {u"我们选第十个"_s, u"none"_s},
        {u"选第0个"_s, u"none"_s},
        {u"option ten"_s, u"none"_s},
        {u"option number two"_s, u"none"_s},
        {u"选"_s, u"none"_s},
        {u""_s, u"none"_s},
        {u"嗯……"_s, u"none"_s},
        {u"um, uh"_s, u"none"_s},
    };
    for (const auto& [utterance, expected] : cases) {
        EXPECT_EQ(outcome(VoiceCommand::match(utterance, rules), rules), expected) << utterance.toStdString();
    }
}

// "Deploy it" and "deploy, it!" both normalise to "deployit", so rule 3 takes the utterance and
// rule 4 fires only through "ship". A phrase that normalises to nothing must be ignored; otherwise
// "……", which also normalises to nothing, would trigger rule 2.
TEST(VoiceCommand, UserRulesFireInListOrderAndBadPhrasesNeverFire) {
    const QList<CommandRule> rules = {
        makeRule({}, u"never"_s),                             // no phrases
        makeRule({u""_s, u"……"_s, u"嗯"_s, u"!?"_s}, u"x"_s), // phrases that normalise to nothing
        makeRule({u"Deploy it"_s}, u"make deploy"_s),
        makeRule({u"deploy, it!"_s, u"ship"_s}, u"other"_s), // a duplicate of the rule before
        makeRule({u"caf\u00e9"_s}, u"coffee"_s),
        makeRule({u"option two"_s}, u"mine"_s), // a rule beats a choice
    };
    const QList<std::pair<QString, QString>> cases = {
        {u"deploy it"_s, u"rule 3"_s},  {u"Ship."_s, u"rule 4"_s},
        {u"Cafe\u0301"_s, u"rule 5"_s}, // canonically equal
        {u"Option two"_s, u"rule 6"_s}, {u"option 3"_s, u"choose 3"_s},
        {u"……"_s, u"none"_s},           {u"!?"_s, u"none"_s},
        {u"never"_s, u"none"_s},
    };
    for (const auto& [utterance, expected] : cases) {
        EXPECT_EQ(outcome(VoiceCommand::match(utterance, rules), rules), expected) << utterance.toStdString();
    }
    // With no rules there is no fallback to the built-in ones.
    EXPECT_FALSE(VoiceCommand::match(u"send"_s, {}));
}

// The payload of a rule includes its id. builtInRules() makes new ids on each call, so the same
// rule taken from two calls is not equal.
TEST(VoiceCommand, CommandsCompareByAlternativeAndPayload) {
    const QList<CommandRule> rules = CommandRule::builtInRules();
    EXPECT_EQ(VoiceCommand(rules[0]), VoiceCommand(rules[0]));
    EXPECT_FALSE(VoiceCommand(rules[0]) == VoiceCommand(rules[1]));
    EXPECT_FALSE(VoiceCommand(rules[0]) == VoiceCommand(CommandRule::builtInRules()[0])); // other id
    EXPECT_EQ(VoiceCommand(VoiceCommand::Choose{2}), VoiceCommand(VoiceCommand::Choose{2}));
    EXPECT_FALSE(VoiceCommand(VoiceCommand::Choose{2}) == VoiceCommand(VoiceCommand::Choose{3}));
    EXPECT_EQ(VoiceCommand(VoiceCommand::Choose{2}).description(), u"choose(2)"_s);
}

// Performing types through the key event seam and presses Return on the clock's later turn.
class PerformVoiceCommand : public ::testing::Test {
protected:
    TestClock clock;
    RecordingKeyEvents keys;
    // Initialised after clock, which is declared above it. The clock moves only when a test
    // advances it, so this is also the time stamp of whatever is typed before that.
    const qint64 t0 = clock.uptimeMs();
};

// "/clear" is typed at once as 6 actions. At 79 ms there are still 6, and at 80 ms Return adds its
// down and up, which makes 8.
TEST_F(PerformVoiceCommand, TypesTheTextThenPressesReturnAfterEightyMilliseconds) {
    VoiceCommand::perform(VoiceCommand(makeRule({u"clear"_s}, u"/clear"_s, true)));
    EXPECT_EQ(keys.actionChars(), u"/clear"_s);
    EXPECT_EQ(keys.actionCount(), 6);
    clock.advance(79);
    EXPECT_EQ(keys.actionCount(), 6);
    clock.advance(1);
    const QList<Action> actions = keys.actions();
    ASSERT_EQ(actions.size(), 8);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(actions[i], character(u"/clear"_s.at(i).unicode(), t0));
    }
    EXPECT_EQ(actions[6], key(true, t0 + 80));
    EXPECT_EQ(actions[7], key(false, t0 + 80));
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST_F(PerformVoiceCommand, ReturnAloneWaitsOnlyForTheNextTurn) {
    VoiceCommand::perform(VoiceCommand(makeRule({u"send"_s}, QString(), true)));
    EXPECT_EQ(keys.actionCount(), 0); // never inside the caller's own turn
    // Advancing by zero runs what is already due without moving the time, so both halves of Return
    // still carry t0.
    clock.advance(0);
    EXPECT_EQ(keys.actions(), (QList<Action>{key(true, t0), key(false, t0)}));
}

// The caller may hold Return back: it is asked when Return is due, not when the command is performed.
TEST_F(PerformVoiceCommand, ReturnGoesOnlyWhenTheCallerSaysSoWhenItIsDue) {
    for (const bool due : {true, false}) {
        SCOPED_TRACE(due ? "due" : "held back");
        // Both passes share the fixture's recorder, so the actions of the first must go before the
        // second counts its own.
        keys.clearActions();
        int asked = 0;
        VoiceCommand::perform(VoiceCommand(makeRule({u"clear"_s}, u"/clear"_s, true)), [&] {
            ++asked;
            return due;
        });
        EXPECT_EQ(asked, 0);
        clock.advance(80);
        // The caller is asked once in both passes. Its answer decides only whether the two Return
        // actions join the six typed characters.
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(keys.actionChars(), u"/clear"_s);
        EXPECT_EQ(keys.actionCount(), due ? 8 : 6);
    }
}

TEST_F(PerformVoiceCommand, NothingForAnEmptyRuleWithoutReturn) {
    VoiceCommand::perform(VoiceCommand(makeRule({u"noop"_s}, QString(), false)));
    // Far beyond the 80 milliseconds, so that a delayed Return would have shown up.
    clock.advance(1000);
    EXPECT_EQ(keys.actionCount(), 0);
}

TEST_F(PerformVoiceCommand, TypedTextWithoutReturnSchedulesNothing) {
    VoiceCommand::perform(VoiceCommand(makeRule({u"sig"_s}, u"ok"_s, false)));
    EXPECT_EQ(keys.actionChars(), u"ok"_s);
    // An empty queue proves that no Return is waiting, without moving the clock.
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST_F(PerformVoiceCommand, AChoiceTypesItsDigitAlone) {
    VoiceCommand::perform(VoiceCommand(VoiceCommand::Choose{3}));
    EXPECT_EQ(keys.actions(), QList<Action>{character(U'3', t0)});
    EXPECT_EQ(clock.pendingCount(), 0);
}

// The text has 1 + 2 + 1 + 2 = 6 UTF-16 units but 4 code points, and the recorder must show 4
// actions.
TEST_F(PerformVoiceCommand, TypesOnePairPerCodePointAndSkipsHalfCharacters) {
    VoiceCommand::typeText(u"a😀新\U00020000"_s);
    EXPECT_EQ(keys.actions(), (QList<Action>{character(U'a', t0), character(U'😀', t0), character(U'新', t0),
                                             character(U'\U00020000', t0)}));
    keys.clearActions();
    // Unpaired surrogates are not characters: nothing is typed for them, the rest still is.
    QString broken = u"x"_s;
    broken += QChar(0xd83d);
    // The "y" has to stand between the two halves: side by side, 0xd83d and 0xde00 would form a
    // valid 😀.
    broken += u"y"_s;
    broken += QChar(0xde00);
    VoiceCommand::typeText(broken);
    EXPECT_EQ(keys.actionChars(), u"xy"_s);
}

// The output is compared as a whole, so a line printed for a single failing example would break
// the test even if the result were still true.
TEST(VoiceCommandSelfCheck, PassesWithOnlyTheSummaryLine) {
    testing::internal::CaptureStdout();
    const bool passed = VoiceCommand::selfCheck();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(passed);
    EXPECT_EQ(QString::fromStdString(output), u"✅ 口令自查全过（正例 16，反例 9）\n"_s);
}

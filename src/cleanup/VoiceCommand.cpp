/*
 * Turns a spoken utterance into a command and carries it out as keystrokes through KeyEvents. The
 * utterance and the rule phrases pass through the same normalisation, so match() compares like
 * with like; rules are tried before numbered choices, hence a rule phrase wins over a choice
 * pattern. perform() belongs on the main thread: it types the text at once and, where an
 * application object exists, leaves Return to a later turn of the event loop. selfCheck() runs the
 * same match() over fixed examples and prints what went wrong.
 */
#include "cleanup/VoiceCommand.h"

#include "base/Clock.h"
#include "base/Text.h"
#include "base/ThreadCheck.h"
#include "platform/KeyEvents.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QHash>
#include <QTextBoundaryFinder>
#include <cstdio>

using namespace Qt::Literals::StringLiterals;

namespace {

const QStringList commandFillers = {u"嗯"_s, u"呃"_s,     u"啊"_s, u"um"_s,
                                    u"uh"_s, u"please"_s, u"请"_s, u"帮我"_s};

// Keys are in normalised form, and the numbers end at nine: 十 and 10 are not found, so "选第十个" is
// no command.
const QHash<QString, int>& choiceNumbers() {
    static const QHash<QString, int> numbers = {
        {u"一"_s, 1},    {u"1"_s, 1},    {u"one"_s, 1},    {u"first"_s, 1}, {u"二"_s, 2},     {u"两"_s, 2},
        {u"2"_s, 2},     {u"two"_s, 2},  {u"second"_s, 2}, {u"三"_s, 3},    {u"3"_s, 3},      {u"three"_s, 3},
        {u"third"_s, 3}, {u"四"_s, 4},   {u"4"_s, 4},      {u"four"_s, 4},  {u"fourth"_s, 4}, {u"五"_s, 5},
        {u"5"_s, 5},     {u"five"_s, 5}, {u"fifth"_s, 5},  {u"六"_s, 6},    {u"6"_s, 6},      {u"six"_s, 6},
        {u"七"_s, 7},    {u"7"_s, 7},    {u"seven"_s, 7},  {u"八"_s, 8},    {u"8"_s, 8},      {u"eight"_s, 8},
        {u"九"_s, 9},    {u"9"_s, 9},    {u"nine"_s, 9},
    };
    return numbers;
}

// The choice patterns, Chinese first; one that does not compile is left out.
const QList<Text::Regex>& choicePatterns() {
    // The patterns see normalised text, which has no spaces. "Choose the first one" arrives as
    // "choosethefirstone"; the optional "the" and "one" are consumed around the lazy group, which
    // captures "first" and gives 1.
    static const QList<Text::Regex> patterns = [] {
        QList<Text::Regex> compiled;
        for (const QString& pattern :
             {u"^选(?:择)?(?:第)?(.+?)(?:个|项|条)?$"_s,
              u"^(?:option|choose|select|pick)(?:number)?(?:the)?(.+?)(?:one|option)?$"_s}) {
            if (auto regex = Text::Regex::compile(pattern)) {
                compiled.append(std::move(*regex));
            }
        }
        return compiled;
    }();
    return patterns;
}

// Punctuation, symbols and white space carry nothing of a spoken command.
bool isDropped(char32_t codePoint) {
    // Letters, digits and combining marks reach the default branch and stay. Symbols go, so "C++"
    // normalises to "c".
    switch (QChar::category(codePoint)) {
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
    case QChar::Symbol_Math:
    case QChar::Symbol_Currency:
    case QChar::Symbol_Modifier:
    case QChar::Symbol_Other:
        return true;
    default:
        // The separator categories and the control characters with the White_Space property.
        return QChar::isSpace(codePoint);
    }
}

// An unpaired surrogate is returned as it stands; typeText() relies on this to recognise and skip
// it. The index must lie within the text.
char32_t codePointAt(const QString& text, qsizetype index) {
    const QChar unit = text.at(index);
    if (unit.isHighSurrogate() && index + 1 < text.size() && text.at(index + 1).isLowSurrogate()) {
        return QChar::surrogateToUcs4(unit, text.at(index + 1));
    }
    return unit.unicode();
}

constexpr int returnVirtualKey = 36;
constexpr qint64 returnDelayMs = 80;

void printLine(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

QString describe(const std::optional<VoiceCommand>& result) {
    return result ? result->description() : u"none"_s;
}

} // namespace

// None means the command holds a rule; description() and perform() dereference rule() on that
// ground.
std::optional<int> VoiceCommand::chosen() const {
    if (const Choose* choose = std::get_if<Choose>(&m_value)) {
        return choose->number;
    }
    return std::nullopt;
}

QString VoiceCommand::description() const {
    if (const auto number = chosen()) {
        return u"choose(%1)"_s.arg(*number);
    }
    const CommandRule& command = *rule();
    return u"rule(phrases: "_s + command.phrases.join(u" / "_s) + u", text: \""_s + command.text +
           u"\", enter: "_s + (command.enter ? u"true"_s : u"false"_s) + u")"_s;
}

QString VoiceCommand::normalize(const QString& text) {
    // Lower-casing comes first, so the fillers and the choice table need lower-case spellings
    // only.
    const QString lower = Text::lowercased(text);
    QString kept;
    kept.reserve(lower.size());
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, lower);
    qsizetype start = 0;
    for (qsizetype end = clusters.toNextBoundary(); end != -1 && end > start;
         end = clusters.toNextBoundary()) {
        // A cluster counts as its first code point: "!" with a combining mark is still punctuation.
        if (!isDropped(codePointAt(lower, start))) {
            kept += QStringView(lower).sliced(start, end - start);
        }
        start = end;
    }
    // Runs after punctuation and spaces are gone, so "嗯，新对话" is "嗯新对话" by now and ends as "新对话".
    for (const QString& filler : commandFillers) {
        kept.remove(filler);
    }
    return kept;
}

std::optional<VoiceCommand> VoiceCommand::parseChoice(const QString& normalized) {
    for (const Text::Regex& pattern : choicePatterns()) {
        const auto found = pattern.firstMatch(normalized);
        if (!found || found->groups.size() < 2) {
            continue;
        }
        // The captured text must be a number word as a whole. "选第二个方案的理由是什么" fits the pattern but
        // captures "二个方案的理由是什么", which the table lacks, so an ordinary sentence is no choice.
        const auto number = choiceNumbers().constFind(found->groups.at(1));
        if (number != choiceNumbers().cend()) {
            return VoiceCommand(Choose{*number});
        }
    }
    return std::nullopt;
}

std::optional<VoiceCommand> VoiceCommand::match(const QString& utterance, const QList<CommandRule>& rules) {
    const QString spoken = normalize(utterance);
    // Nothing left means nothing was said, even for a phrase that also normalises to nothing.
    if (spoken.isEmpty()) {
        return std::nullopt;
    }
    // The first matching rule in list order wins, and the entire utterance must equal the phrase:
    // "回车键好像坏了" does not equal a phrase "回车".
    for (const CommandRule& rule : rules) {
        for (const QString& phrase : rule.phrases) {
            if (Text::canonicallyEqual(normalize(phrase), spoken)) {
                return VoiceCommand(rule);
            }
        }
    }
    return parseChoice(spoken);
}

void VoiceCommand::perform(const VoiceCommand& command, std::function<bool()> returnDue) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (const auto number = command.chosen()) {
        typeText(QString::number(*number));
        return;
    }
    const CommandRule& rule = *command.rule();
    if (!rule.text.isEmpty()) {
        typeText(rule.text);
    }
    if (!rule.enter) {
        return;
    }
    // The callback is moved in because it may run after this call has returned, and it is asked at
    // the moment of pressing, not now, so a caller can still withdraw Return. An empty one means
    // no condition. Nothing of the command is captured, so the command may be gone by then.
    auto press = [returnDue = std::move(returnDue)] {
        if (!returnDue || returnDue()) {
            pressReturn();
        }
    };
    if (!QCoreApplication::instance()) {
        press(); // no event loop to wait on
        return;
    }
    // Always a later turn of the main loop, so Return follows every typed character; after typed text it
    // also waits a moment for the application to take the text in.
    Clock::current().schedule(rule.text.isEmpty() ? 0 : returnDelayMs, QCoreApplication::instance(),
                              std::move(press));
}

void VoiceCommand::typeText(const QString& text) {
    KeyEvents& keys = KeyEvents::current();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char32_t codePoint = codePointAt(text, i);
        // A code point above 0xffff took two units, so the index steps over the second.
        if (codePoint > 0xffff) {
            ++i;
        } else if (QChar::isSurrogate(codePoint)) {
            continue; // half a character: typing it would put a wrong character into the application
        }
        // A character that cannot be typed is left out; the rest still go.
        keys.typeCharacter(codePoint);
    }
}

void VoiceCommand::pressReturn() {
    KeyEvents& keys = KeyEvents::current();
    keys.postKey(returnVirtualKey, true, 0);
    keys.postKey(returnVirtualKey, false, 0);
}

bool VoiceCommand::selfCheck() {
    // The checks below rely on the order of the built-in rules: new chat at index 0, send at index
    // 1.
    const QList<CommandRule> rules = CommandRule::builtInRules();
    const VoiceCommand newChat(rules.at(0));
    const VoiceCommand send(rules.at(1));
    const QList<std::pair<QString, VoiceCommand>> positives = {
        {u"开启新对话。"_s, newChat},
        {u"嗯，新对话"_s, newChat},
        {u"Clear."_s, newChat},
        {u"New chat"_s, newChat},
        {u"回车"_s, send},
        {u"发送。"_s, send},
        {u"Enter."_s, send},
        {u"Send"_s, send},
        {u"选第二个"_s, Choose{2}},
        {u"选第2个。"_s, Choose{2}},
        {u"选三"_s, Choose{3}},
        {u"选择第一项"_s, Choose{1}},
        {u"Option 2"_s, Choose{2}},
        {u"Option two."_s, Choose{2}},
        {u"Choose the first one"_s, Choose{1}},
        {u"Select 3"_s, Choose{3}},
    };
    // These put command words inside longer sentences or use a number past nine; the empty string
    // checks that silence gives no command.
    QStringList negatives = {
        u"帮我开启新对话的那个按钮改成蓝色"_s,
        u"回车键好像坏了"_s,
        u"把这个 clear 函数删掉"_s,
        u"选第二个方案的理由是什么"_s,
        u"send the email to Bob"_s,
        u"Option 2 looks better to me"_s,
        u"我们选第十个"_s,
        u"enter the building"_s,
        QString(),
    };
#ifdef VELMORA_TEST_HOOKS
    // Tests plant an utterance that must match nothing, to see how a failing run ends.
    if (qEnvironmentVariableIsSet("VELMORA_TEST_COMMAND_NEGATIVE")) {
        negatives.append(qEnvironmentVariable("VELMORA_TEST_COMMAND_NEGATIVE"));
    }
#endif

    bool passed = true;
    for (const auto& [utterance, expected] : positives) {
        const auto result = match(utterance, rules);
        // A hit on the wrong command fails as well, and the loop goes on so that one run prints
        // every miss.
        if (!result || !(*result == expected)) {
            printLine(u"❌ 该命中没命中：「"_s + utterance + u"」得到 "_s + describe(result));
            passed = false;
        }
    }
    // as_const keeps the range loop from detaching the list, which is not const here.
    for (const QString& utterance : std::as_const(negatives)) {
        const auto result = match(utterance, rules);
        if (result) {
            printLine(u"❌ 不该命中却命中：「"_s + utterance + u"」→ "_s + describe(result));
            passed = false;
        }
    }
    printLine(passed ? u"✅ 口令自查全过（正例 %1，反例 %2）"_s.arg(positives.size()).arg(negatives.size())
                     : u"❌ 口令自查不过"_s);
    // Flushed here so the lines are out even if the process then ends without the normal stdio
    // clean-up.
    std::fflush(stdout);
    return passed;
}

#pragma once

#include "core/CommandRule.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <variant>

// A whole utterance recognised as a command: one of the user's rules, or choosing option N (1 to 9) of a
// numbered list. Matching is pure; performing posts key events into the focused application.
class VoiceCommand {
public:
    struct Choose {
        int number = 0;
        friend bool operator==(const Choose&, const Choose&) = default;
    };

    VoiceCommand(CommandRule rule)
        : m_value(std::move(rule)) {}
    VoiceCommand(Choose choose)
        : m_value(choose) {}

    // The matched rule, or nothing for a choice.
    const CommandRule* rule() const { return std::get_if<CommandRule>(&m_value); }
    // The chosen option, or nothing for a rule.
    std::optional<int> chosen() const;
    // One line saying which alternative with which rule or number, for the self-test's findings.
    QString description() const;

    friend bool operator==(const VoiceCommand& a, const VoiceCommand& b) { return a.m_value == b.m_value; }

    // The command the whole of `utterance` is, the first rule in list order winning, else a choice; nothing
    // when the utterance is empty after normalising or is anything longer than one phrase.
    static std::optional<VoiceCommand> match(const QString& utterance, const QList<CommandRule>& rules);
    // The comparison form of utterances and phrases: lower-cased, without punctuation, symbols, white space
    // and filler words.
    static QString normalize(const QString& text);
    // A choice of option 1 to 9 in a normalised text ("选第二个", "optiontwo").
    static std::optional<VoiceCommand> parseChoice(const QString& normalized);

    // Carries the command out in the focused application: types the rule's text and presses Return after
    // 0.08 s when the rule asks (on the next turn of the event loop when there is no text), or types the
    // chosen digit. `returnDue`, when given, is asked when Return is due, and Return goes only if it says
    // yes. Main thread.
    static void perform(const VoiceCommand& command, std::function<bool()> returnDue = {});
    // Types `text` one key press and release per Unicode code point.
    static void typeText(const QString& text);
    static void pressReturn();

    // Runs the built-in rules over fixed utterances that must and must not match, prints a line for each one
    // that went wrong and a summary line to standard output, and answers whether every case passed.
    static bool selfCheck();

private:
    std::variant<CommandRule, Choose> m_value;
};

#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

// A user voice command: when a whole utterance is one of `phrases`, `text` is typed (it may be empty) and
// Return pressed when `enter` is set. Kept in the settings under "voiceCommands" as a JSON array of objects
// with the keys "id" (upper-case 8-4-4-4-12 UUID), "phrases", "text" and "enter".
struct CommandRule {
    QUuid id;
    QStringList phrases;
    QString text;
    bool enter = false;

    // The two rules every installation starts with, each with a fresh id: "new conversation" phrases that
    // type "/clear" and press Return, and "send" phrases that press Return alone.
    static QList<CommandRule> builtInRules();

    // The one-line label of what the rule does, in the interface language ("Type /clear, then Return").
    static QString summary(const CommandRule& rule);

    // JSON forms. Decoding requires all four members with their types; the list fails as a whole when one
    // rule does. Throws Json::DecodeError.
    nlohmann::json toJson() const;
    static CommandRule fromJson(const nlohmann::json& object);
    // Empty when a text cannot be encoded.
    static std::optional<QByteArray> encodeList(const QList<CommandRule>& rules);
    // Empty when the bytes are not a JSON array of valid rules.
    static std::optional<QList<CommandRule>> decodeList(const QByteArray& data);
};

// Texts compare by canonical equivalence, phrases in order.
bool operator==(const CommandRule& a, const CommandRule& b);
size_t qHash(const CommandRule& rule, size_t seed = 0);

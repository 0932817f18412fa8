#pragma once

#include "core/CommandRule.h"

#include <QByteArray>
#include <QCoro/QCoroFwd>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

class Defaults;
class VoiceCommand;

// The evaluation run ("--eval <folder>"): streams every recorded clip of a folder ("*.wav", "*.aiff") in real
// time through the real recognition session, twice (a cold round on a new connection, then a warm one on the
// same), cleans the text up as configured, checks it against the voice commands and prints one "EVAL " line
// of JSON per clip and round. The first run writes each clip's baseline ("<clip>.baseline.txt", the cold
// round's raw text); later runs print it beside the new text. No window, no microphone, no history.
//
// Keys come from the developer environment file: "SONIOX_API_KEY" (required, also with the backend) and
// "OPENAI_API_KEY" (clean-up through the chat-completions service). With `viaBackend` the signed-in account's
// recognizer access and clean-up are used instead. Runs on the main thread's event loop.
namespace EvalRun {

struct EvalContext {
    QList<CommandRule> commands;
    QStringList terms; // at most 250
    QStringList languageHints;
    QMap<QString, QString> languageVariants; // "zh": "hans" or "hant"; "en": "us" or "gb"
};

inline constexpr qsizetype chunkBytes = 3200; // 100 ms of 16 kHz mono 16-bit audio
inline constexpr int chunkPauseMs = 100;

// The run's settings from `defaults`; the dictionary from `dictionary`, else from "dictionary.json". Every
// unreadable input falls back (built-in commands, no words, hints "en" and "zh").
EvalContext loadEvalContext(const Defaults& defaults, const std::optional<QByteArray>& dictionary = {});

// Evaluates every clip of `folder` in name order; never throws. False when the run could not start: no
// "SONIOX_API_KEY" (the message says so on standard output).
QCoro::Task<bool> runEval(QString folder, EvalContext context, bool viaBackend);

// The whole command: an event loop without windows, the run; status 0 once it ran, 1 without the recognizer
// key.
int run(int argc, char** argv, const QString& folder, bool viaBackend);

// The names in `names` that are clips, sorted.
QStringList clipNames(const QStringList& names);
// "a.baseline.txt" for "a.wav".
QString baselinePath(const QString& clipPath);
// How a matched command is printed: "rule(Velmora.CommandRule(id: ..., phrases: [...], text: ..., enter:
// ...))" or "choose(N)".
QString commandDescription(const VoiceCommand& command);
// "EVAL " and the record as compact JSON, keys sorted, and a line feed; none when it cannot be written.
std::optional<QByteArray> recordLine(const QVariantMap& record);

} // namespace EvalRun

#pragma once

#include "base/Error.h"

#include <QCoro/QCoroFwd>
#include <QMap>
#include <QString>
#include <QUrl>
#include <optional>
#include <stop_token>

// Clean-up through the chat-completions interface, for a developer who has no backend account but a key of
// their own ("OPENAI_API_KEY" of the developer environment file). One request with a fixed instruction text
// and the transcript; no hedge, retry, recovery or local answer, and nothing is logged (the key least of
// all).
namespace LLMCleanup {

inline const QString model = QStringLiteral("gpt-5.4-mini");

// What clean() throws for an answer it cannot use: domain "OpenAI"; code 1 for the service's "error" object
// (described by its "message"), code 2 for an answer without text content.
class Failure : public Error {
public:
    Failure(qint64 code, QString description)
        : Error(QStringLiteral("OpenAI"), code, std::move(description)) {}
};

// The fixed instruction text sent as the system message.
const QString& systemPrompt();

// What follows the instruction text for the language variants: a line asking for Traditional characters when
// "zh" is "hant", then one asking for British spelling when "en" is "gb".
QString promptSuffix(const QMap<QString, QString>& variants);

// The vendor's API base the paths are appended to: https://api.openai.com/ unless a test points it
// elsewhere.
QUrl apiBase();
void setAPIBaseOverride(const std::optional<QUrl>& base);

// The cleaned text, trimmed. Throws the transfer's HttpTransferError, a parse error (domain
// "NSCocoaErrorDomain", code 3840) for a body that is not JSON, and Failure for an "error" object or an
// answer without non-blank text content, so the caller keeps the raw text. Awaited on a thread with an event
// loop.
QCoro::Task<QString> clean(QString text, QString apiKey, QMap<QString, QString> variants,
                           std::stop_token cancel = {});

// Starts a GET of the model ("v1/models/gpt-5.4-mini") so the connection is open when the clean-up comes;
// the answer is ignored. Returns at once.
void probeModel(const QString& apiKey);

} // namespace LLMCleanup

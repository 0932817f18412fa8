/*
 * Sends a transcript to a chat-completions service and turns the answer into trimmed text or an
 * exception. apiBase() chooses the service, endpoint() joins the path to it, and authorized() adds
 * the key and the size limit; clean() and probeModel() both start from that request. clean()
 * awaits its answer and judges it by the body, while probeModel() lets its task go. The address
 * override is the state they share, guarded by a mutex.
 */
#include "cleanup/LLMCleanup.h"

#include "base/ServiceAddress.h"
#include "base/Text.h"
#include "net/HttpSession.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>

using namespace Qt::Literals::StringLiterals;

namespace LLMCleanup {

namespace {

constexpr double cleanTimeoutSeconds = 15.0;
constexpr double probeTimeoutSeconds = 60.0;
constexpr qint64 maxAnswerBytes = 4 * 1024 * 1024;

// Guards baseOverride, which is read anew for each request, so a changed override takes effect
// with the next one.
std::mutex baseMutex;
std::optional<QUrl> baseOverride;

QUrl endpoint(const QString& path) {
    // The path is appended as plain text, so a query or fragment left on the base would swallow
    // it. A base path "/api" gets its slash first and becomes "/api/v1/chat/completions".
    QByteArray base = apiBase().toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment);
    if (!base.endsWith('/')) {
        base += '/';
    }
    return QUrl::fromEncoded(base + path.toUtf8(), QUrl::StrictMode);
}

HttpRequest authorized(const QString& path, const QString& apiKey) {
    HttpRequest request;
    request.url = endpoint(path);
    request.headers.set("Authorization", "Bearer " + apiKey.toUtf8());
    request.maxResponseBytes = maxAnswerBytes;
    return request;
}

QString printed(const QJsonValue& value) {
    if (value.isString()) {
        return value.toString();
    }
    if (value.isObject()) {
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    // A JSON document holds only an object or an array at its top, so other values are wrapped in
    // an array and the brackets cut off: 42 becomes "[42]" and then "42".
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

// The first choice's text content, or nothing.
std::optional<QString> contentOf(const QJsonObject& answer) {
    const QJsonArray choices = answer.value(u"choices"_s).toArray();
    if (choices.isEmpty() || !choices.first().isObject()) {
        return std::nullopt;
    }
    // Each missing or mistyped step yields an empty object, so a gap anywhere in the chain ends at
    // the string check below.
    const QJsonValue content = choices.first().toObject().value(u"message"_s).toObject().value(u"content"_s);
    if (!content.isString()) {
        return std::nullopt;
    }
    return content.toString();
}

} // namespace

// Each line brings its own leading newline because the result is glued straight onto the system
// prompt. A language without an entry reads as an empty string and adds nothing; both lines may
// appear together.
QString promptSuffix(const QMap<QString, QString>& variants) {
    QString suffix;
    if (variants.value(u"zh"_s) == u"hant"_s) {
        suffix += u"\nWrite all Chinese in Traditional characters (繁體字)."_s;
    }
    if (variants.value(u"en"_s) == u"gb"_s) {
        suffix += u"\nUse British English spelling."_s;
    }
    return suffix;
}

QUrl apiBase() {
    std::lock_guard lock(baseMutex);
    // A run's environment may point it at another service, over https or plain http to this machine only.
    static const QUrl fixed =
        ServiceAddress::fromEnvironment("VELMORA_CHAT_COMPLETIONS_URL", u"https"_s, u"http"_s)
            .value_or(QUrl(u"https://api.openai.com/"_s));
    return baseOverride.value_or(fixed);
}

void setAPIBaseOverride(const std::optional<QUrl>& base) {
    std::lock_guard lock(baseMutex);
    baseOverride = base;
}

QCoro::Task<QString> clean(QString text, QString apiKey, QMap<QString, QString> variants,
                           std::stop_token cancel) {
    HttpRequest request = authorized(u"v1/chat/completions"_s, apiKey);
    request.method = "POST";
    request.timeoutSeconds = cleanTimeoutSeconds;
    request.headers.set("Content-Type", "application/json");
    const QJsonObject body{
        {u"model"_s, model},
        {u"reasoning_effort"_s, u"none"_s},
        {u"messages"_s,
         QJsonArray{
             QJsonObject{{u"role"_s, u"system"_s},
                         {u"content"_s, QString(systemPrompt() + promptSuffix(variants))}},
             QJsonObject{{u"role"_s, u"user"_s},
                         {u"content"_s, QString(u"<transcript>"_s + text + u"</transcript>"_s)}},
         }},
    };
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);

    std::shared_ptr<HttpTask> task = HttpSession::shared().start(std::move(request));
    // Registered after the start, so a token cancelled earlier cancels the new task right here.
    // The callback holds its own share of the task and is unregistered when this coroutine ends.
    std::stop_callback stop(cancel, [task] { task->cancel(); });
    const HttpResponse response = co_await *task;

    // The body decides, whatever the status: an error page is no JSON, an error answer names its error.
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        throw Error(u"NSCocoaErrorDomain"_s, 3840, u"the answer is not JSON: "_s + parseError.errorString());
    }
    const QJsonObject answer = document.object();
    // Only an object counts as an error, so an "error" that is null falls through to the content.
    // An answer that is a JSON array reads as an empty object and ends as code 2 below.
    if (const QJsonValue error = answer.value(u"error"_s); error.isObject()) {
        const QJsonObject details = error.toObject();
        // A message that is not a string is printed as JSON, and without a message the whole error
        // object is shown.
        QString message =
            details.contains(u"message"_s) ? printed(details.value(u"message"_s)) : printed(error);
        // Replacing an empty string would match between all characters and fill the message with
        // the mark.
        if (!apiKey.isEmpty()) {
            message.replace(apiKey, u"<key>"_s); // a service may quote the key it refused
        }
        throw Failure(1, message);
    }
    // Missing content becomes an empty string, so it ends in the same failure as content that is
    // only white space.
    const QString content = Text::trimmed(contentOf(answer).value_or(QString()));
    if (content.isEmpty()) {
        throw Failure(2, u"the answer has no text content"_s);
    }
    co_return content;
}

void probeModel(const QString& apiKey) {
    HttpRequest request = authorized(u"v1/models/"_s + model, apiKey);
    request.timeoutSeconds = probeTimeoutSeconds;
    // No handle is kept, so the caller cannot cancel the probe; its own timeout and the size limit
    // bound it.
    HttpSession::shared().start(std::move(request)); // the answer is not wanted
}

} // namespace LLMCleanup

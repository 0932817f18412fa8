/*
 * Plays a chat-completions vendor by registering two routes on its own StandInBackend and building
 * the JSON replies for them. Until answer() is called, a completion request is answered from its
 * own messages by transcriptOf(); completions() and probes() read the backend's record through the
 * same path constants the routes were set with.
 */
#include "support/StandInChatCompletions.h"

#include <QJsonArray>
#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString completionsPath = u"v1/chat/completions"_s;
const QString probePath = u"v1/models/gpt-5.4-mini"_s;

// The transcript between the user message's tags: what a vendor with nothing to clean would give back.
QString transcriptOf(const StandInBackend::Request& request) {
    // The user message is expected second, at index 1; with fewer than two messages the result is
    // empty. "<transcript>hi</transcript>" gives "hi", and text outside the tags stays.
    const QJsonArray messages = request.json().value(u"messages"_s).toArray();
    QString user = messages.size() > 1 ? messages.at(1).toObject().value(u"content"_s).toString() : QString();
    user.remove(u"<transcript>"_s);
    user.remove(u"</transcript>"_s);
    return user;
}

} // namespace

StandInChatCompletions::StandInChatCompletions() {
    m_server.on("POST", completionsPath,
                [](const StandInBackend::Request& request) { return content(transcriptOf(request)); });
    m_server.on(
        "GET", probePath,
        StandInBackend::Reply::json(QJsonObject{{u"id"_s, u"gpt-5.4-mini"_s}, {u"object"_s, u"model"_s}}));
}

void StandInChatCompletions::answer(QList<StandInBackend::Reply> replies) {
    // Same method and path as the constructor's route, so this one wins and the echoed transcript
    // is no longer served.
    m_server.on("POST", completionsPath, std::move(replies));
}

StandInBackend::Reply StandInChatCompletions::content(const QString& text) {
    const QJsonObject message{{u"role"_s, u"assistant"_s}, {u"content"_s, text}};
    const QJsonObject choice{{u"index"_s, 0}, {u"message"_s, message}, {u"finish_reason"_s, u"stop"_s}};
    return StandInBackend::Reply::json(QJsonObject{
        {u"id"_s, u"chatcmpl-standin"_s},
        {u"object"_s, u"chat.completion"_s},
        {u"model"_s, u"gpt-5.4-mini"_s},
        {u"choices"_s, QJsonArray{choice}},
    });
}

StandInBackend::Reply StandInChatCompletions::error(const QString& message, int status) {
    // Type and code stay the same whatever the status, so a 500 also carries "invalid_api_key".
    const QJsonObject error{
        {u"message"_s, message}, {u"type"_s, u"invalid_request_error"_s}, {u"code"_s, u"invalid_api_key"_s}};
    return StandInBackend::Reply::json(QJsonObject{{u"error"_s, error}}, status);
}

StandInBackend::Reply StandInChatCompletions::rawJson(const QByteArray& json, int status) {
    // Goes through raw() so that malformed text can be sent under a JSON content type.
    return StandInBackend::Reply::raw(json, status, "application/json");
}

QList<StandInBackend::Request> StandInChatCompletions::completions() const {
    return m_server.requests(completionsPath);
}

QList<StandInBackend::Request> StandInChatCompletions::probes() const {
    return m_server.requests(probePath);
}

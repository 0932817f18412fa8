#pragma once

#include "support/StandInBackend.h"

#include <QList>
#include <QString>
#include <QUrl>

// A stand-in for the chat-completions vendor on 127.0.0.1 (port 0): "v1/chat/completions" answers with the
// first choice's content (by default the user message's transcript, unwrapped, as if nothing needed cleaning)
// and "v1/models/gpt-5.4-mini" answers the warm-up. Tests point the client at baseUrl().
//
//     StandInChatCompletions vendor;
//     LLMCleanup::setAPIBaseOverride(vendor.baseUrl());
//     vendor.answer(StandInChatCompletions::content(u"\n\nCleaned\n"_s));
class StandInChatCompletions {
public:
    StandInChatCompletions();

    QUrl baseUrl() const { return m_server.baseUrl(); }
    StandInBackend& server() { return m_server; }

    // The next answers of "v1/chat/completions", in turn; the last one repeats.
    void answer(QList<StandInBackend::Reply> replies);
    void answer(StandInBackend::Reply reply) { answer(QList<StandInBackend::Reply>{std::move(reply)}); }

    // {"choices": [{"index": 0, "message": {"role": "assistant", "content": text}, ...}]}
    static StandInBackend::Reply content(const QString& text);
    // {"error": {"message": ..., "type": ..., "code": ...}} with that status.
    static StandInBackend::Reply error(const QString& message, int status = 401);
    // An answer of the given JSON text (any shape, for answers the client must refuse).
    static StandInBackend::Reply rawJson(const QByteArray& json, int status = 200);

    QList<StandInBackend::Request> completions() const;
    QList<StandInBackend::Request> probes() const;

private:
    StandInBackend m_server;
};

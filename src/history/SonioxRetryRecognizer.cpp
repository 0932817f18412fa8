#include "history/SonioxRetryRecognizer.h"

#include "base/SerialQueue.h"
#include "base/ThreadCheck.h"
#include "speech/SonioxSession.h"

#include <QCoroTask>

using namespace Qt::Literals::StringLiterals;

std::unique_ptr<HistoryRetry::Recognizer> SonioxRetryRecognizer::make() {
    return std::make_unique<SonioxRetryRecognizer>();
}

SonioxRetryRecognizer::SonioxRetryRecognizer()
    : m_session(SonioxSession::create()) {}

SonioxRetryRecognizer::~SonioxRetryRecognizer() {
    // The retry closes on every path; this covers an attempt that ended by an exception in between.
    close();
}

void SonioxRetryRecognizer::setFailureHandler(std::function<void(const QString& reason)> handler) {
    VELMORA_ASSERT_MAIN_THREAD();
    // The callbacks are read on the session's queue; set them there.
    m_session->queue().sync([&] { m_session->onFailure = std::move(handler); });
}

void SonioxRetryRecognizer::beginUtterance(const QString& trace) {
    VELMORA_ASSERT_MAIN_THREAD();
    m_session->beginUtterance(trace);
}

void SonioxRetryRecognizer::start(const SonioxAccess& access, const QJsonObject& context) {
    VELMORA_ASSERT_MAIN_THREAD();
    m_session->start(access, context);
}

void SonioxRetryRecognizer::sendAudio(const QByteArray& pcm) {
    VELMORA_ASSERT_MAIN_THREAD();
    m_session->sendAudio(pcm);
}

QCoro::Task<QString> SonioxRetryRecognizer::finish() {
    VELMORA_ASSERT_MAIN_THREAD();
    // Held by the task, so the session outlives a recognizer dropped while it waits.
    const std::shared_ptr<SonioxSession> session = m_session;
    try {
        co_return co_await session->finish();
    } catch (...) {
        // The session promises not to throw; should it, the attempt ends as a recognition failure rather than
        // as silence.
        std::function<void(const QString&)> onFailure;
        session->queue().sync([&] { onFailure = session->onFailure; });
        if (onFailure) {
            onFailure(u"finish_failed"_s);
        }
        co_return QString();
    }
}

void SonioxRetryRecognizer::close() {
    if (m_closed) {
        return;
    }
    m_closed = true;
    m_session->close();
    // The close runs on the session's queue; wait for it so that the end of audio is sent and the socket
    // closed before the last reference to the session may go with this recognizer.
    m_session->queue().sync([] {});
}

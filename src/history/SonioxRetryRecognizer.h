#pragma once

#include "history/HistoryRetry.h"

#include <memory>

class SonioxSession;

// The retry's recognizer: one recognition session (the same one a dictation round uses) for one attempt.
// Made, fed, finished and closed on the main thread; the session's own work runs on its queue.
class SonioxRetryRecognizer final : public HistoryRetry::Recognizer {
public:
    // What the composition root installs with HistoryRetry::setRecognizerFactory.
    static std::unique_ptr<HistoryRetry::Recognizer> make();

    SonioxRetryRecognizer();
    ~SonioxRetryRecognizer() override;
    SonioxRetryRecognizer(const SonioxRetryRecognizer&) = delete;
    SonioxRetryRecognizer& operator=(const SonioxRetryRecognizer&) = delete;

    void setFailureHandler(std::function<void(const QString& reason)> handler) override;
    void beginUtterance(const QString& trace) override;
    void start(const SonioxAccess& access, const QJsonObject& context) override;
    void sendAudio(const QByteArray& pcm) override;
    QCoro::Task<QString> finish() override;
    void close() override;

private:
    std::shared_ptr<SonioxSession> m_session;
    bool m_closed = false;
};

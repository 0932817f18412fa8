#pragma once

#include "round/RoundController.h"

#include <QCoro/QCoroTask>
#include <coroutine>
#include <exception>
#include <vector>

// Shared pieces of the controller's source files.
namespace RoundText {
QString newTrace();
qint64 nowMs();
qint64 uptimeMs();
QString msText(std::optional<qint64> from, std::optional<qint64> to);
QString recordingMessage();
QString interruptedMessage();
QString preservedMessage();
QString slowNetworkMessage();
QString noConnectionMessage();
QString translationFailedMessage();
QString translationLabel(const QString& target);
QString damagedDraftMessage();
QString unreadableDraftMessage();
QString diskFullMessage();
QString keyringLockedMessage();
QString keyringUnavailableMessage();
} // namespace RoundText

// The newest (final, partial) pair from the recognizer, waiting for the main thread's drain.
struct RoundController::TranscriptBox {
    std::mutex lock;
    std::optional<std::pair<QString, QString>> value;
};

// What stop hands to the finalization.
struct RoundController::HandOff {
    QString trace;
    std::shared_ptr<RoundAudioCapture> audio;
    QString transcript;
    qint64 stoppedAt = 0;
    std::shared_ptr<SonioxSession> stream;
    qint64 startedAt = 0;
};

// The speculative clean-up started at finalization: its text, when it started after the stop, and its
// result, which the clean-up may await. Main thread only.
struct RoundController::Speculation {
    QString text;
    double startedAfterStop = 0;
    std::stop_source stop;
    bool done = false;
    std::optional<QString> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;

    void cancel() { stop.request_stop(); }
    void complete() {
        done = true;
        std::vector<std::coroutine_handle<>> ready;
        ready.swap(waiters);
        for (std::coroutine_handle<> handle : ready) {
            handle.resume();
        }
    }

    struct Awaiter {
        std::shared_ptr<Speculation> speculation;
        bool await_ready() const noexcept { return speculation->done; }
        void await_suspend(std::coroutine_handle<> handle) { speculation->waiters.push_back(handle); }
        QString await_resume() const {
            if (speculation->error) {
                std::rethrow_exception(speculation->error);
            }
            return speculation->value.value_or(QString());
        }
    };
};

// The values the finalization carries into the clean-up and the delivery.
struct RoundController::Finalization {
    std::shared_ptr<HandOff> handOff;
    std::shared_ptr<Speculation> speculation;
    QString finalText;
    SpeechUtteranceStats stats;
    QString speechCode;
    QString chosenText;
    qint64 finalAt = 0;
    ShortcutAction action = ShortcutAction::dictate;
    QString translateTarget;
    qint64 audioMs = 0;
    QString strippedText;
    QString composedText;
    // clean-up outputs
    QString resultText;
    bool translated = false;
    bool cleanupFailed = false;
    bool translationFailed = false;
    bool outputTooLong = false;
    qint64 cleanDoneAt = 0;
};

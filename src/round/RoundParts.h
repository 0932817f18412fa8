#pragma once

#include "history/HistoryEntry.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QUuid>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

// The pieces a round drives that live behind small seams: the microphone, the floating panels with the cues
// and output muting, the draft of the running round and its audio spool. The application wires the real
// pieces; tests wire stand-ins. Every member is called on the main thread unless it says otherwise.

// The microphone of one round: 16 kHz mono signed 16-bit PCM handed to the consumer on the capture thread.
class RoundAudioCapture {
public:
    virtual ~RoundAudioCapture() = default;
    // Set before start(); called on the capture thread for every chunk.
    virtual void setConsumer(std::function<void(const QByteArray& pcm)> consumer) = 0;
    // Throws an Error when the microphone cannot be opened.
    virtual void start() = 0;
    // Stops delivering chunks; when it returns, the consumer is no longer running and never runs again.
    virtual void stop() = 0;
    // The capture used an engine prepared ahead of the round.
    virtual bool wasPrepared() const { return false; }
};

// What the user sees and hears of a round beside the text itself: the status pill, the result capsule, the
// cue sounds, and the muting of the default output while recording.
class RoundSurface {
public:
    virtual ~RoundSurface() = default;

    virtual void showRecording(const std::optional<QString>& tag) = 0;
    virtual void showProcessing(bool translating) = 0;
    virtual void hidePanel() = 0;
    virtual bool panelVisible() const = 0;

    // The capsule: `text` may be empty; `message` comes localized.
    virtual void showResult(const QString& text, const QString& message, bool sticky, bool raised) = 0;
    virtual void showRetry(const QString& message, std::function<void()> retry) = 0;
    virtual void dismissResult() = 0;
    // Set right after a transient hint was shown; cleared by showResult, showRetry and dismissResult.
    virtual bool hintShowing() const = 0;
    virtual void setHintShowing(bool showing) = 0;

    virtual void startCue() = 0;
    virtual void stopCue() = 0;
    virtual void cancelCue() = 0;
    virtual void muteOutput() = 0;
    virtual void unmuteOutput() = 0;
    // Prepares the microphone engine for the next round.
    virtual void warmUpCapture() = 0;
};

// The crash-safe draft of the running round's text, one per owner.
class RoundDrafts {
public:
    struct Draft {
        std::optional<QUuid> id;
        QString raw;
        std::optional<QString> clean;
    };
    virtual ~RoundDrafts() = default;

    // Saves a leftover draft into history; `done` says whether a new round may start (main thread).
    virtual void recoverLeftover(std::function<void(bool mayStart)> done) = 0;
    virtual std::optional<Draft> restore() = 0;
    // The draft of the round `id`.
    virtual bool begin(const std::optional<QString>& app, const QUuid& id) = 0;
    virtual std::optional<QUuid> currentId() const = 0;
    virtual bool update(const QString& raw, bool throttled) = 0;
    virtual bool finish(const QString& raw, const QString& clean) = 0;
    // Deletes the current owner's file and forgets the draft in memory.
    virtual bool discard() = 0;
    // Why the last recovery or begin refused (the draft store's codes); none after a success.
    virtual std::optional<QString> lastError() const = 0;
};

// The sealed audio spool of the running round.
class RoundSpoolSink {
public:
    virtual ~RoundSpoolSink() = default;
    // Any thread; returns at once.
    virtual void append(const QByteArray& pcm) = 0;
    // Runs the close behind every append made before and waits for it: `discard` deletes the file, else it
    // stays for the recovery of its account. A discard after a close that kept the file deletes it.
    virtual void finishAndWait(bool discard) = 0;
    // Once the audio has stopped: what gathered is sealed and on disk when it returns; the spool stays open.
    virtual void flushAndWait() = 0;
};

struct RoundParts {
    std::function<std::unique_ptr<RoundAudioCapture>()> makeCapture;
    std::shared_ptr<RoundSurface> surface;
    std::shared_ptr<RoundDrafts> drafts;
    // The spool of a new round; null when history cannot take one.
    std::function<std::shared_ptr<RoundSpoolSink>(const QUuid& id)> openSpool;
    // A finished dictation for the domain profile (learning registers it).
    std::function<void(const QString& raw, const QString& clean)> learn;
    // Observability (a later layer registers both): a finished round's audio length, and the fields of every
    // finished recognition's "speech_done" event as the diagnostics log has them.
    std::function<void(qint64 audioMs)> dictationDone;
    std::function<void(const QVariantMap& fields)> speechDone;
    // Keeps a round's recording for evaluation (developer tools register it).
    std::function<void(const QByteArray& pcm, const QVariantMap& fields)> saveEvalRecording;
    // Runs recognition and clean-up again on a stored entry's recording: the new clean text, or nothing.
    std::function<QCoro::Task<std::optional<QString>>(HistoryEntry entry, bool hasAudio)> retry;
    // The journal of a round's recognition: opened per trace, fed the session's context and token
    // diagnostics. Any thread.
    std::function<QString(const QString& trace)> beginJournal;
    std::function<void(const QString& journal, const std::optional<QString>& text, bool reused)>
        journalContext;
    std::function<void(const QString& journal, const QString& tokens)> journalTokens;
    // Esc and Return belong to the round while it is busy.
    std::function<void(bool active)> setInterceptActive;
    // Onboarding's gates (onboarding lives in a later layer). Asked first on every shortcut press: returns
    // true when it took the press, and the round then neither starts nor stops.
    std::function<bool()> shortcutOverride;
    // Asked before a start only; when it says no, `showOnboarding` runs instead. Unset means allowed.
    std::function<bool()> allowsDictation;
    std::function<void()> showOnboarding;
};

class DictationDraftStore;
class HistoryStore;

// Points the parts' journal at the shared recognition journal.
void useRecognitionJournal(RoundParts& parts);

// The microphone of the setting "micUID", from the capture prepared ahead of the round when it is current.
std::unique_ptr<RoundAudioCapture> microphoneCapture();

// The draft store and the spool of the history behind the round's seams.
std::shared_ptr<RoundDrafts> roundDrafts(DictationDraftStore& store, HistoryStore& history);
std::function<std::shared_ptr<RoundSpoolSink>(const QUuid& id)> roundSpools(HistoryStore& history);

class SubtitlePanel;
class DictationResultPanel;
// Keeps the panels in step with the desktop: the pill's reduce-motion preference (the appearance service's)
// and the active window's frame, which chooses the capsule's screen (the workspace's).
void followDesktop(SubtitlePanel& panel, DictationResultPanel& result);

// The parts of the application: the microphone, the panels, cues and output mute, the drafts and the spool.
RoundParts defaultRoundParts(DictationDraftStore& drafts, HistoryStore& history);

/*
 * Connects the seams of a round to the real application: each adapter class forwards to a
 * microphone capture, the two panels, the draft store or a spool, and defaultRoundParts gathers
 * them into one RoundParts. The capture and the spool are made anew for each call, while the
 * surface and the drafts adapter are shared by all rounds using the same parts. The two stores are
 * held weakly, so parts that outlive them answer with a refusal or with nothing instead of
 * reaching freed memory.
 */
#include "round/RoundParts.h"

#include "base/Error.h"
#include "base/Json.h"
#include "core/AppState.h"
#include "core/AppearanceService.h"
#include "history/HistoryRetry.h"
#include "history/HistoryStore.h"
#include "platform/Workspace.h"
#include "speech/RecognitionDiagnostics.h"

#include "round/AudioCapture.h"
#include "round/AudioDevices.h"
#include "round/BubbleSound.h"
#include "round/DictationDraftStore.h"
#include "round/DictationResultPanel.h"
#include "round/RoundSpool.h"
#include "round/SubtitlePanel.h"
#include "round/VoiceLevel.h"
#include <QJsonObject>
#include <nlohmann/json.hpp>

#include <QPointer>

#include <QUuid>

namespace {

// The round's microphone: the capture prepared ahead of the round when it is still current, else a new one.
class MicrophoneCapture final : public RoundAudioCapture {
public:
    // The microphone is read from the settings once. The lookup of the prepared capture and the
    // later start() then name the same device, even when the setting changes between the two.
    MicrophoneCapture() {
        m_micUID = AppState::shared().micUID();
        m_capture = AudioCapture::takePrepared(m_micUID);
        if (!m_capture) {
            m_capture = AudioCapture::create();
        }
    }
    // The capture is shared, so letting go of this reference need not end it; the explicit stop
    // does. A round that stopped the capture itself causes a second stop here.
    ~MicrophoneCapture() override { m_capture->stop(); }
    void setConsumer(std::function<void(const QByteArray&)> consumer) override {
        m_capture->setOnData(std::move(consumer));
    }
    void start() override { m_capture->start(m_micUID); }
    void stop() override { m_capture->stop(); }
    bool wasPrepared() const override { return m_capture->wasPrepared(); }

private:
    std::optional<QString> m_micUID;
    std::shared_ptr<AudioCapture> m_capture;
};

} // namespace

// Sets the pill's preference once and then on every change, because the signal alone would leave
// the initial value unset. The capsule is given a function instead of a value, so it gets the
// window that is active when it asks.
void followDesktop(SubtitlePanel& panel, DictationResultPanel& result) {
    AppearanceService& appearance = AppearanceService::shared();
    panel.reduceMotion = appearance.reduceMotion();
    // The panel is the context object of the connection, so Qt drops the connection with the panel
    // and the captured reference cannot dangle.
    QObject::connect(&appearance, &AppearanceService::reduceMotionChanged, &panel,
                     [&panel] { panel.reduceMotion = AppearanceService::shared().reduceMotion(); });
    // Gives a list of one frame, or an empty list when the workspace knows no active window.
    result.frontmostWindows = [] {
        const std::optional<QRect> frame = Workspace::current().activeWindowFrame();
        return frame ? QList<QRect>{*frame} : QList<QRect>{};
    };
}

namespace {

// The status pill, the result capsule, the cue sounds and the output mute.
class PanelSurface final : public RoundSurface {
public:
    // Both panels are members and fully built before this body runs, so the references handed over
    // are valid from the start.
    PanelSurface() { followDesktop(m_panel, m_result); }
    void showRecording(const std::optional<QString>& tag) override { m_panel.showRecording(tag); }
    void showProcessing(bool translating) override {
        m_panel.showStatus(VoiceLevel::shared(), m_panel.reduceMotion, true, translating);
    }
    void hidePanel() override { m_panel.orderOut(); }
    bool panelVisible() const override { return m_panel.isVisible(); }
    void showResult(const QString& text, const QString& message, bool sticky, bool raised) override {
        m_result.show(text, message, sticky, raised);
    }
    void showRetry(const QString& message, std::function<void()> retry) override {
        m_result.showRetry(message, std::move(retry));
    }
    void dismissResult() override { m_result.dismiss(); }
    bool hintShowing() const override { return m_result.hintShowing; }
    void setHintShowing(bool showing) override { m_result.hintShowing = showing; }
    void startCue() override { BubbleSound::play(BubbleSound::startCue()); }
    void stopCue() override { BubbleSound::play(BubbleSound::stopCue()); }
    void cancelCue() override { BubbleSound::play(BubbleSound::cancelCue()); }
    void muteOutput() override { AudioDevices::muteOutput(); }
    void unmuteOutput() override { AudioDevices::unmuteOutput(); }
    // Reads the setting at the time of the call. MicrophoneCapture reads it again for the next
    // round and asks for a prepared capture by that value.
    void warmUpCapture() override { AudioCapture::warmUp(AppState::shared().micUID()); }

private:
    SubtitlePanel m_panel;
    DictationResultPanel m_result;
};

// Puts the draft store and the history behind the drafts seam. Both pointers turn null when their
// store is destroyed; from then on the calls return false or nothing, which a starting round takes
// as a refusal.
class StoreDrafts final : public RoundDrafts {
public:
    StoreDrafts(DictationDraftStore& store, HistoryStore& history)
        : m_store(&store)
        , m_history(&history) {}
    // With a store gone, `done` runs before this returns, so a caller has to check its own state
    // again after the call, as RoundController::start does.
    void recoverLeftover(std::function<void(bool)> done) override {
        if (!m_store || !m_history) {
            done(false);
            return;
        }
        recoverDictationDraft(*m_store, *m_history, std::move(done));
    }
    std::optional<Draft> restore() override {
        if (!m_store) {
            return std::nullopt;
        }
        const std::optional<DictationDraftStore::Draft> draft = m_store->restore();
        if (!draft) {
            return std::nullopt;
        }
        return Draft{draft->id, draft->raw, draft->clean};
    }
    bool begin(const std::optional<QString>& app, const QUuid& id) override {
        return m_store && m_store->begin(app, id);
    }
    std::optional<QUuid> currentId() const override {
        // Nothing comes back in three cases: the store is gone, it has no current draft, or the
        // draft carries no id.
        return m_store && m_store->current() ? m_store->current()->id : std::nullopt;
    }
    bool update(const QString& raw, bool throttled) override {
        return m_store && m_store->update(raw, throttled);
    }
    bool finish(const QString& raw, const QString& clean) override {
        return m_store && m_store->finish(raw, clean);
    }
    bool discard() override { return m_store && m_store->discard(); }
    // A store that is gone gives no code either. RoundController::refuseStart then falls through
    // to restore(), gets nothing there as well, and ends the round without a capsule.
    std::optional<QString> lastError() const override {
        return m_store ? m_store->lastError() : std::nullopt;
    }

private:
    QPointer<DictationDraftStore> m_store;
    QPointer<HistoryStore> m_history;
};

// Sole owner of its spool. The round and its capture path can share the sink, and the file is
// closed at the latest when the last of them lets go.
class SpoolSink final : public RoundSpoolSink {
public:
    explicit SpoolSink(std::unique_ptr<RoundSpool> spool)
        : m_spool(std::move(spool)) {}
    void append(const QByteArray& pcm) override { m_spool->append(pcm); }
    void finishAndWait(bool discard) override { m_spool->finishAndWait(discard); }
    void flushAndWait() override { m_spool->flushAndWait(); }

private:
    std::unique_ptr<RoundSpool> m_spool;
};

} // namespace

std::shared_ptr<RoundDrafts> roundDrafts(DictationDraftStore& store, HistoryStore& history) {
    return std::make_shared<StoreDrafts>(store, history);
}

std::function<std::shared_ptr<RoundSpoolSink>(const QUuid& id)> roundSpools(HistoryStore& history) {
    // A weak pointer, because the returned function may be kept longer than the history store
    // lives.
    QPointer<HistoryStore> store(&history);
    return [store](const QUuid& id) -> std::shared_ptr<RoundSpoolSink> {
        if (!store) {
            return nullptr;
        }
        // A null spool does not stop the round: it records without one, and
        // RoundController::openLateSpool can ask again later.
        std::unique_ptr<RoundSpool> spool = RoundSpool::open(*store, id);
        if (!spool) {
            return nullptr;
        }
        return std::make_shared<SpoolSink>(std::move(spool));
    };
}

// The string that beginJournal returns is the handle the other two functions expect, so it has to
// be called first. They capture a plain pointer, so the shared journal must outlive the parts.
void useRecognitionJournal(RoundParts& parts) {
    RecognitionDiagnostics* journal = &RecognitionDiagnostics::shared();
    parts.beginJournal = [journal](const QString& trace) {
        return journal->beginTrace(trace);
    };
    parts.journalContext = [journal](const QString& handle, const std::optional<QString>& text, bool reused) {
        journal->recordContext(handle, text, reused);
    };
    parts.journalTokens = [journal](const QString& handle, const QString& tokens) {
        Json::Value record = Json::Value::object();
        record["kind"] = "tokens";
        record["message"] = Json::fromString(tokens);
        journal->append(handle, std::move(record));
    };
}

std::unique_ptr<RoundAudioCapture> microphoneCapture() {
    return std::make_unique<MicrophoneCapture>();
}

// Takes no ownership of the stores. Functions not assigned here, such as learn or
// shortcutOverride, stay empty, and calling an empty std::function throws, so callers test them
// first.
RoundParts defaultRoundParts(DictationDraftStore& drafts, HistoryStore& history) {
    RoundParts parts;
    parts.makeCapture = &microphoneCapture;
    parts.surface = std::make_shared<PanelSurface>();
    parts.drafts = roundDrafts(drafts, history);
    parts.openSpool = roundSpools(history);
    useRecognitionJournal(parts);
    // The shared retry service is looked up when a retry is asked for, not while the parts are put
    // together.
    parts.retry = [](HistoryEntry entry, bool hasAudio) {
        return HistoryRetry::shared().retry(std::move(entry), hasAudio);
    };
    return parts;
}

#include "round/RoundParts.h"

#include "base/Error.h"
#include "history/HistoryStore.h"
#include "round/DictationDraftStore.h"
#include "round/RoundSpool.h"

#include <QPointer>

#include <QUuid>

namespace {

class NoCapture final : public RoundAudioCapture {
public:
    void setConsumer(std::function<void(const QByteArray&)>) override {}
    void start() override {
        throw Error(QStringLiteral("AudioCapture"), 1, QStringLiteral("no microphone capture in this build"));
    }
    void stop() override {}
};

class QuietSurface final : public RoundSurface {
public:
    void showRecording(const std::optional<QString>&) override { m_panel = true; }
    void showProcessing(bool) override { m_panel = true; }
    void hidePanel() override { m_panel = false; }
    bool panelVisible() const override { return m_panel; }
    void showResult(const QString&, const QString&, bool, bool) override { m_hint = false; }
    void showRetry(const QString&, std::function<void()>) override { m_hint = false; }
    void dismissResult() override { m_hint = false; }
    bool hintShowing() const override { return m_hint; }
    void setHintShowing(bool showing) override { m_hint = showing; }
    void startCue() override {}
    void stopCue() override {}
    void cancelCue() override {}
    void muteOutput() override {}
    void unmuteOutput() override {}
    void warmUpCapture() override {}

private:
    bool m_panel = false;
    bool m_hint = false;
};

class StoreDrafts final : public RoundDrafts {
public:
    StoreDrafts(DictationDraftStore& store, HistoryStore& history)
        : m_store(&store)
        , m_history(&history) {}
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
    bool begin(const std::optional<QString>& app) override { return m_store && m_store->begin(app); }
    std::optional<QUuid> currentId() const override {
        return m_store && m_store->current() ? m_store->current()->id : std::nullopt;
    }
    bool update(const QString& raw, bool throttled) override {
        return m_store && m_store->update(raw, throttled);
    }
    bool finish(const QString& raw, const QString& clean) override {
        return m_store && m_store->finish(raw, clean);
    }
    bool discard() override { return m_store && m_store->discard(); }

private:
    QPointer<DictationDraftStore> m_store;
    QPointer<HistoryStore> m_history;
};

class SpoolSink final : public RoundSpoolSink {
public:
    explicit SpoolSink(std::unique_ptr<RoundSpool> spool)
        : m_spool(std::move(spool)) {}
    void append(const QByteArray& pcm) override { m_spool->append(pcm); }
    void finishAndWait(bool discard) override { m_spool->finishAndWait(discard); }

private:
    std::unique_ptr<RoundSpool> m_spool;
};

} // namespace

std::shared_ptr<RoundDrafts> roundDrafts(DictationDraftStore& store, HistoryStore& history) {
    return std::make_shared<StoreDrafts>(store, history);
}

std::function<std::shared_ptr<RoundSpoolSink>(const QUuid& id)> roundSpools(HistoryStore& history) {
    QPointer<HistoryStore> store(&history);
    return [store](const QUuid& id) -> std::shared_ptr<RoundSpoolSink> {
        if (!store) {
            return nullptr;
        }
        std::unique_ptr<RoundSpool> spool = RoundSpool::open(*store, id);
        if (!spool) {
            return nullptr;
        }
        return std::make_shared<SpoolSink>(std::move(spool));
    };
}

RoundParts defaultRoundParts(DictationDraftStore& drafts, HistoryStore& history) {
    RoundParts parts;
    parts.makeCapture = [] {
        return std::make_unique<NoCapture>();
    };
    parts.surface = std::make_shared<QuietSurface>();
    parts.drafts = roundDrafts(drafts, history);
    parts.openSpool = roundSpools(history);
    return parts;
}

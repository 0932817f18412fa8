#include "round/RoundParts.h"

#include "base/Error.h"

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

class MemoryDrafts final : public RoundDrafts {
public:
    void recoverLeftover(std::function<void(bool)> done) override { done(true); }
    std::optional<Draft> restore() override { return m_draft; }
    bool begin(const std::optional<QString>&) override {
        m_draft = Draft{QUuid::createUuid(), QString(), std::nullopt};
        return true;
    }
    std::optional<QUuid> currentId() const override { return m_draft ? m_draft->id : std::nullopt; }
    bool update(const QString& raw, bool) override {
        if (m_draft) {
            m_draft->raw = raw;
        }
        return true;
    }
    bool finish(const QString& raw, const QString& clean) override {
        if (m_draft) {
            m_draft->raw = raw;
            m_draft->clean = clean;
        }
        return true;
    }
    bool discard() override {
        m_draft.reset();
        return true;
    }

private:
    std::optional<Draft> m_draft;
};

} // namespace

RoundParts defaultRoundParts() {
    RoundParts parts;
    parts.makeCapture = [] {
        return std::make_unique<NoCapture>();
    };
    parts.surface = std::make_shared<QuietSurface>();
    parts.drafts = std::make_shared<MemoryDrafts>();
    return parts;
}

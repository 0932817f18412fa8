#pragma once

#include "round/RoundParts.h"

#include <QByteArray>
#include <QString>
#include <optional>

// A WAV file of a 440 Hz tone, 16 kHz mono 16-bit, `ms` long: audio a recording can be made of.
QByteArray toneWav(int ms);

// A round surface that shows nothing; it keeps the last result text for tests that read the capsule.
class QuietRoundSurface final : public RoundSurface {
public:
    void showRecording(const std::optional<QString>&) override {}
    void showProcessing(bool) override {}
    void hidePanel() override {}
    bool panelVisible() const override { return false; }
    void showResult(const QString& text, const QString&, bool, bool) override { capsule = text; }
    void showRetry(const QString&, std::function<void()>) override {}
    void dismissResult() override {}
    bool hintShowing() const override { return false; }
    void setHintShowing(bool) override {}
    void startCue() override {}
    void stopCue() override {}
    void cancelCue() override {}
    void muteOutput() override {}
    void unmuteOutput() override {}
    void warmUpCapture() override {}

    std::optional<QString> capsule;
};

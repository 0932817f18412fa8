#pragma once

#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>
#include <optional>

class QPropertyAnimation;
class QParallelAnimationGroup;
class VoiceLevel;
class VoiceStatusIcon;

// The floating window that tells the user a round is live: a status pill near the bottom centre of the main
// screen, above other windows, that never takes the keyboard focus and lets the mouse through to the windows
// below. It shows no transcript text. Main thread only.
class SubtitlePanel : public QWidget {
    Q_OBJECT
public:
    explicit SubtitlePanel(QWidget* parent = nullptr);
    ~SubtitlePanel() override;

    // The recording pill, or the translating one when `label` is a translation label
    // (translationTargetLabel).
    void showRecording(const std::optional<QString>& label = std::nullopt);
    void showStatus(VoiceLevel& voice, bool reduced, bool processing, bool translating);
    // Places the panel for content of `size` and brings it on screen.
    void present(const QSize& size);
    // Takes the panel off screen at once, alpha back to 1.
    void orderOut();

    // The desktop's reduce-motion preference; whoever makes the panel keeps it current.
    bool reduceMotion = false;

    VoiceStatusIcon* pill() const { return m_pillHost; }

    // The frame for content of `size` in `area` (window coordinates, y down): centred, 60 above the bottom.
    static QRect targetFrame(const QRect& area, const QSize& size);

private:
    VoiceStatusIcon* m_pillHost = nullptr;
    QParallelAnimationGroup* m_animation = nullptr;
};

// "Translating → %@" / "翻译成%@…" with the localized name of the target language `englishName` (English for
// a name that is none of the seven targets).
QString translationTargetLabel(const QString& englishName);

#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

class VoiceLevel;

// One state of the status pill: five level bars that follow the microphone (recording), the same with a
// translate badge (translating), or a spinning arc (processing). Height 46; the width follows the content:
// 70 recording, 98 translating.
class VoiceStatusIcon : public QWidget {
    Q_OBJECT
public:
    VoiceStatusIcon(VoiceLevel* voice, bool reduced, bool processing, bool translating,
                    QWidget* parent = nullptr);

    bool processing() const { return m_processing; }
    bool translating() const { return m_translating && !m_processing; }
    bool reduced() const { return m_reduced; }
    QSize sizeHint() const override;

    // Heights of the five bars at level `level` (clamped to 0...1): w(i) × level + 4, w = 10, 16, 20, 16, 10.
    static QList<double> barHeights(double level);
    // The spinner's rotation in degrees at `seconds` of frame time: one turn per second; 0 with reduced
    // motion.
    static double spinnerPhase(double seconds, bool reduced);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<VoiceLevel> m_voice;
    bool m_reduced;
    bool m_processing;
    bool m_translating;
    QTimer m_timeline;
};

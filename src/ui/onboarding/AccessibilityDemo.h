#pragma once

#include <QWidget>

class QVariantAnimation;

// The animated picture on the Accessibility page: a desktop settings window at its accessibility pane that
// plays four scenes in a loop (on the current Clock): at rest; the pointer on the assistive technologies
// switch with its row lit; the password prompt filling with six bullets; the switch on. Not interactive.
class AccessibilityDemo : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 380;
    static constexpr int height = 178;
    static constexpr int restMs = 900;
    static constexpr int pointMs = 1600;
    static constexpr int bulletMs = 140;
    static constexpr int holdMs = 800;

    explicit AccessibilityDemo(QWidget* parent = nullptr);
    ~AccessibilityDemo() override;

    int beat() const { return m_beat; }
    int dots() const { return m_dots; }
    bool running() const { return m_running; }
    // Ends the loop as leaving the page does: the rest of the cycle runs at once, then it stops at the wrap.
    void stop();

    QSize sizeHint() const override { return {width, height}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void wait(int ms, std::function<void()> next);
    void nextScene();
    void typeBullet(int n);
    void setBeat(int beat);

    int m_beat = 0;
    int m_dots = 0;
    bool m_running = true;
    bool m_cancelled = false;
    quint64 m_generation = 0;
    // 0 → 1 over 0.6 s after every change of the scene: positions and fades ease between scenes.
    double m_progress = 1;
    int m_fromBeat = 0;
    QVariantAnimation* m_animation;
};

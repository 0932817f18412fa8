#pragma once

#include <QWidget>
#include <functional>

class AskStep;
class AccessibilityDemo;
class QAbstractButton;
class QLabel;
class YellowButton;

// Tests a permission when its page comes on screen and then once a second (on the current Clock) for as long
// as the page lives, and runs `onGranted` when the test passes.
class PermissionWatcher : public QObject {
    Q_OBJECT

public:
    static constexpr int tickMs = 1000;

    PermissionWatcher(QWidget* page, std::function<bool()> granted, std::function<void()> onGranted);

    void check();

private:
    void scheduleTick();

    std::function<bool()> m_granted;
    std::function<void()> m_onGranted;
    bool m_done = false;
};

// The microphone page: "Allow" asks the platform, which probes the sound server again; after a refusal the
// button opens the desktop's sound settings.
class MicStep : public QWidget {
    Q_OBJECT

public:
    explicit MicStep(QWidget* parent = nullptr);
    bool denied() const { return m_denied; }
    YellowButton* button() const;

private:
    void press();
    void refresh();

    bool m_denied;
    AskStep* m_frame;
};

// The Accessibility page: the demonstration, and a button that turns the desktop's accessibility on (and
// opens its settings when that did not do it). It waits for trust, then restarts the global shortcuts
// through the application state and moves on.
class AccessibilityStep : public QWidget {
    Q_OBJECT

public:
    explicit AccessibilityStep(QWidget* parent = nullptr);
    bool went() const { return m_went; }
    YellowButton* button() const { return m_button; }
    QAbstractButton* againButton() const { return m_again; }
    QLabel* waitingLabel() const { return m_waiting; }
    AccessibilityDemo* demo() const { return m_demo; }

private:
    static bool blocked();
    void press();
    void refresh();

    bool m_went = false;
    AccessibilityDemo* m_demo;
    YellowButton* m_button;
    QLabel* m_waiting;
    QAbstractButton* m_again;
    QLabel* m_blocked;
};

#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <utility>

class QWidget;
class OnboardingView;

// The first-run walk-through: its step, kept under "onboardStep" in the standard defaults, the gates the rest
// of the application asks before it opens a window or starts a dictation, and its window. Main thread only.
class Onboarding : public QObject {
    Q_OBJECT
    Q_PROPERTY(Step step READ step NOTIFY stepChanged)

public:
    enum class Step { login, mic, accessibility, shortcut, trial, done };
    Q_ENUM(Step)

    static QString rawValue(Step step);
    static std::optional<Step> stepFromRawValue(const QString& raw);
    // The stored text as a step: the names of an earlier step list ("intro", "voice") included.
    static std::optional<Step> restoredStep(const QString& stored);

    // The one model of the process; reads the stored step on first use.
    static Onboarding& shared();

    // No session token stored, or the step is not done.
    static bool isNeeded();
    // A session token is stored and the step is trial or done.
    static bool allowsDictation();

    Step step() const { return m_step; }
    // Sets the step and writes its name under "onboardStep". Without a session the step is login; but while
    // the keyring has not answered whether it holds one, the step stored is kept (not rewritten) and comes
    // back when the keyring gives the session.
    void setStep(Step step);
    // The next step; from trial or done, finishes.
    void advance();
    // Done for good: the first time posts "onboarding_done"; closes the window and runs onFinish.
    void finish();
    // A sign-in succeeded: a computer that finished onboarding before skips the rest.
    void didSignIn();

    // Shows the window, creating it on first use, and brings it to the front. Without a session it opens at
    // the sign-in step, whatever step was left.
    void showWindow();
    // The backend ended the session: the next sign-in page says so, once.
    void noteSessionLost() { m_sessionLost = true; }
    // Whether the session was lost since the last call; clears it.
    bool takeSessionLost() { return std::exchange(m_sessionLost, false); }
    // The window once shown; kept for the rest of the process.
    QWidget* window() const;

    bool splashShown() const { return m_splashShown; }
    // The screenshot tool sets it back to draw the splash again.
    void setSplashShown(bool shown = true) { m_splashShown = shown; }
    static bool onboardedOnce();

    // Run at the end of finish().
    std::function<void()> onFinish;
    // Run when the keyring gave the session of a user who had finished onboarding only after it was read as
    // none (a keyring slow to start or to unlock): the start goes on as a signed-in one.
    std::function<void()> onSessionFound;
    // While set, a recognised dictation or translation shortcut calls it and starts nothing.
    std::function<void()> onShortcut;

    // Tests and the screenshot tool: forget the model's in-memory state as if the process had just started
    // (the window is destroyed); the stored step is read again.
    static void resetForTesting();

Q_SIGNALS:
    void stepChanged();

private:
    Onboarding();
    ~Onboarding() override;
    // No session was read: the sign-in step, stored only when the keyring answered that it holds none.
    void requireSignIn();
    // A session was announced: the step held back by requireSignIn comes back.
    void sessionAnswered();

    Step m_step = Step::login;
    bool m_splashShown = false;
    bool m_sessionLost = false;
    // The step stored, while the sign-in step shows only because the keyring has not answered.
    std::optional<Step> m_heldStep;
    QPointer<OnboardingView> m_view;
};

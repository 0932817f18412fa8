#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

// The first-run walk-through: its step, kept under "onboardStep" in the standard defaults, and its window.
// The window is a shell so far; its steps (sign-in, permissions, shortcut, practice) come with the onboarding
// itself. Main thread only.
class Onboarding : public QObject {
    Q_OBJECT
    Q_PROPERTY(Step step READ step NOTIFY stepChanged)

public:
    enum class Step { login, mic, accessibility, shortcut, trial, done };
    Q_ENUM(Step)

    static QString rawValue(Step step);
    static std::optional<Step> stepFromRawValue(const QString& raw);

    // The one model of the process; reads the stored step on first use.
    static Onboarding& shared();

    // No session token stored, or the stored step is not done.
    static bool isNeeded();

    Step step() const { return m_step; }
    // Sets the step and writes its name under "onboardStep".
    void setStep(Step step);

    // Shows the window, creating it on first use, and brings it to the front.
    void showWindow();
    // The window once shown; for the application's own bookkeeping and tests.
    QWidget* window() const { return m_window; }

    // Called when the user finishes the walk-through.
    std::function<void()> onFinish;

Q_SIGNALS:
    void stepChanged();

private:
    Onboarding();

    Step m_step = Step::login;
    QPointer<QWidget> m_window;
};

#pragma once

#include <QWidget>

class Onboarding;
class SplashEmblem;

// The onboarding window: a fixed 560 × 520 top-level widget showing the page of the model's step, with the
// opening splash over the sign-in page on a first run. Closing it only takes it off screen; the model keeps
// it for the rest of the process.
class OnboardingView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 560;
    static constexpr int height = 520;
    static constexpr int splashHoldMs = 1200;
    static constexpr int splashFadeMs = 600;

    explicit OnboardingView(Onboarding& flow);
    ~OnboardingView() override;

    // True while the splash covers the page.
    bool splash() const { return m_splash; }
    // The page on screen (created afresh on every step change).
    QWidget* page() const { return m_page; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void showPage();
    void endSplash();

    Onboarding& m_flow;
    bool m_splash = false;
    bool m_splashStarted = false;
    QWidget* m_page = nullptr;
    SplashEmblem* m_emblem = nullptr;
};

#pragma once

#include "ui/kit/Icons.h"

#include <QAbstractButton>
#include <QWidget>
#include <functional>

class QLabel;
class QVBoxLayout;

// The pieces every onboarding page is built from: the step dots, the primary yellow button and the page
// frame with its icon, title and button.

// Four capsules; the one at `at` is long and yellow.
class Dots : public QWidget {
    Q_OBJECT

public:
    explicit Dots(int at, QWidget* parent = nullptr);
    int at() const { return m_at; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_at;
};

// The primary button of every page: semibold navy text on brand yellow, full width.
class YellowButton : public QAbstractButton {
    Q_OBJECT

public:
    explicit YellowButton(const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // Drawn at half opacity (while disabled on some pages).
    void setDimmed(bool dimmed);
    bool dimmed() const { return m_dimmed; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_dimmed = false;
};

// The page frame: the dots, the icon on a pale circle, the title, the page's own content and the primary
// button.
class AskStep : public QWidget {
    Q_OBJECT

public:
    AskStep(int dot, VelmoraIconKind icon, const QString& title, const QString& button,
            std::function<void()> action, QWidget* extra = nullptr, QWidget* parent = nullptr);

    YellowButton* button() const { return m_button; }
    QLabel* titleLabel() const { return m_title; }

private:
    YellowButton* m_button;
    QLabel* m_title;
};

// A page's title: 18-point bold in the title colour, centred; a heading to a screen reader.
QLabel* onboardingTitle(const QString& text, QWidget* parent = nullptr);
inline constexpr char onboardingTitleName[] = "onboarding-title";
// Muted or other-coloured text of `size` points, centred and wrapping.
QLabel* onboardingText(const QString& text, double size, QWidget* parent = nullptr);
// A plain borderless text button in the muted colour (12 points).
QAbstractButton* onboardingLinkButton(const QString& title, QWidget* parent = nullptr);

#pragma once

#include <QObject>

class DesktopSettings;
class QPalette;

// Whether the windows draw light or dark, and whether they should keep motion down: the user's appearance
// choice first, the desktop's colour scheme for "system" (light when the desktop states none). Each change of
// the outcome puts the matching palette on the application, which repaints every widget, and is announced.
// Main thread only.
class AppearanceService : public QObject {
    Q_OBJECT

public:
    enum class Choice { system, light, dark };

    // The service of the process, over the desktop's settings; made on first use.
    static AppearanceService& shared();
    // Tests put their own in place; nullptr restores the desktop's.
    static void setShared(AppearanceService* service);

    explicit AppearanceService(DesktopSettings& desktop, QObject* parent = nullptr);

    Choice choice() const { return m_choice; }
    // Applies the palette of the resolved scheme to the application, also when nothing changed.
    void setChoice(Choice choice);

    bool isDark() const { return m_dark; }
    bool reduceMotion() const;

    // The application palette of one scheme (Qt 6.4 cannot ask the platform for a light or dark one).
    static QPalette schemePalette(bool dark);

Q_SIGNALS:
    void darkChanged();
    void reduceMotionChanged();

private:
    void resolve(bool applyAlways);

    DesktopSettings& m_desktop;
    Choice m_choice = Choice::system;
    bool m_dark = false;
    bool m_reduceMotion = false;
};

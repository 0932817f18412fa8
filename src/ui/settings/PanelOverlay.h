#pragma once

#include <QPointer>
#include <QWidget>

class FocusTrap;
class SettingsPanelState;
class SettingsPanelView;

// Covers the window while the settings panel is open: black at 0.25 (a click on it closes the panel) under
// the 760 × 540 panel at its section, which is made anew for every route. Nothing, and no hit area, while
// the panel is closed. Screen readers meet it as a dialog named "Settings". A rebuild for the interface
// language or the appearance keeps the focus on the control that had it.
class SettingsPanelOverlay : public QWidget {
    Q_OBJECT

public:
    explicit SettingsPanelOverlay(SettingsPanelState& panel, QWidget* parent = nullptr);

    // The panel's frame inside the overlay.
    QRect panelRect() const;
    SettingsPanelView* panelView() const;

protected:
    // Tab and Shift+Tab go round the panel's own controls while it is open.
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void follow();
    void rebuild();
    // Puts the focus on `preferred` when it can take it, else on the open section's rail entry.
    void enterPanel(QWidget* preferred = nullptr);
    void nameForScreenReaders();

    SettingsPanelState& m_panel;
    QPointer<QWidget> m_view;
    FocusTrap* m_trap;
};

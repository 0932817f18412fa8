#pragma once

#include <QPointer>
#include <QWidget>

class FocusTrap;
class SettingsPanelState;
class SettingsPanelView;

// Covers the window while the settings panel is open: black at 0.25 (a click on it closes the panel) under
// the 760 × 540 panel at its section, which is made anew for every route. Nothing, and no hit area, while
// the panel is closed.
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
    void enterPanel();

    SettingsPanelState& m_panel;
    QPointer<QWidget> m_view;
    FocusTrap* m_trap;
};

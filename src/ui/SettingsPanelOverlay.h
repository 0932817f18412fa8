#pragma once

#include <QWidget>

class SettingsPanelState;

// Covers the window while the settings panel is open: black at 0.25 (a click on it closes the panel) under
// the panel at its section. Nothing, and no hit area, while the panel is closed. The settings pages fill the
// panel; until they come, it shows the section's title.
class SettingsPanelOverlay : public QWidget {
    Q_OBJECT

public:
    explicit SettingsPanelOverlay(SettingsPanelState& panel, QWidget* parent = nullptr);

    // The panel's frame inside the overlay.
    QRect panelRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void follow();

    SettingsPanelState& m_panel;
};

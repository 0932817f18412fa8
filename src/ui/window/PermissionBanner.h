#pragma once

#include <QWidget>

class AppState;

// The missing-permission banner above every page: the permission bar on `accentOrange` at 0.12 with a divider
// below; nothing, and no room, while both the microphone and Accessibility are granted.
class PermissionBanner : public QWidget {
    Q_OBJECT

public:
    explicit PermissionBanner(AppState& state, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();

    AppState& m_state;
};

/*
 * Dims the window and paints the settings panel in its middle for as long as the panel state has a
 * route. It keeps no open flag of its own: each `routeChanged` shows or hides it, and a press
 * outside the panel only clears the route.
 */
#include "ui/SettingsPanelOverlay.h"

#include "ui/Fonts.h"
#include "ui/PageControls.h"
#include "ui/Palette.h"
#include "ui/SettingsPanelState.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

using namespace Qt::Literals::StringLiterals;

SettingsPanelOverlay::SettingsPanelOverlay(SettingsPanelState& panel, QWidget* parent)
    : QWidget(parent)
    , m_panel(panel) {
    setObjectName(u"settings-panel-overlay"_s);
    connect(&m_panel, &SettingsPanelState::routeChanged, this, &SettingsPanelOverlay::follow);
    // The panel may already be open when the overlay is made, and no signal would tell of that.
    follow();
}

QRect SettingsPanelOverlay::panelRect() const {
    // At least 24 stays free on each side: in 960 × 640 the panel is 860 × 592 at (50, 24). Below
    // 48 the differences turn negative, and the size is held at 0.
    const int w = std::min(width() - 48, 860);
    const int h = std::min(height() - 48, 600);
    return {(width() - w) / 2, (height() - h) / 2, std::max(w, 0), std::max(h, 0)};
}

void SettingsPanelOverlay::follow() {
    setVisible(m_panel.route().has_value());
    if (isVisible()) {
        raise();
        update();
    }
}

void SettingsPanelOverlay::paintEvent(QPaintEvent*) {
    const auto route = m_panel.route();
    if (!route) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(0, 0, 0, 64));
    const QRectF panel = panelRect();
    painter.fillPath(roundedRect(panel, 14), Palette::settingsPanelBackground.color());
    painter.setPen(Palette::label());
    painter.setFont(Fonts::system(22, QFont::Bold));
    painter.drawText(panel.adjusted(28, 24, -28, -24), Qt::AlignTop | Qt::AlignLeft,
                     SettingsPage::title(*route));
}

void SettingsPanelOverlay::mousePressEvent(QMouseEvent* event) {
    if (!panelRect().contains(event->position().toPoint())) {
        m_panel.setRoute(std::nullopt);
    }
    // Accepted inside the panel too, so that the press does not go on to the parent widget.
    event->accept();
}

#include "ui/settings/PanelOverlay.h"

#include "core/AppState.h"
#include "core/AppearanceService.h"
#include "ui/kit/FocusTrap.h"
#include "ui/kit/PageControls.h"
#include "ui/settings/PanelState.h"
#include "ui/settings/PanelView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

using namespace Qt::Literals::StringLiterals;

SettingsPanelOverlay::SettingsPanelOverlay(SettingsPanelState& panel, QWidget* parent)
    : QWidget(parent)
    , m_panel(panel)
    , m_trap(new FocusTrap(this)) {
    setObjectName(u"settings-panel-overlay"_s);
    connect(&m_panel, &SettingsPanelState::routeChanged, this, &SettingsPanelOverlay::follow);
    // Texts follow the interface language, and a few colours are fixed when made: both rebuild the panel.
    connect(&m_panel.context.appState(), &AppState::languageChanged, this, &SettingsPanelOverlay::rebuild);
    connect(&AppearanceService::shared(), &AppearanceService::darkChanged, this,
            &SettingsPanelOverlay::rebuild);
    follow();
}

QRect SettingsPanelOverlay::panelRect() const {
    const int w = std::min(width() - 40, 760);
    const int h = std::min(height() - 40, 540);
    return {(width() - w) / 2, (height() - h) / 2, std::max(w, 0), std::max(h, 0)};
}

SettingsPanelView* SettingsPanelOverlay::panelView() const {
    return qobject_cast<SettingsPanelView*>(m_view.data());
}

void SettingsPanelOverlay::follow() {
    const bool open = m_panel.route().has_value();
    setVisible(open);
    rebuild();
    if (open) {
        raise();
        update();
        enterPanel();
    } else {
        m_trap->leave();
    }
}

void SettingsPanelOverlay::enterPanel() {
    SettingsPanelView* view = panelView();
    const auto route = m_panel.route();
    m_trap->enter(view && route ? view->railEntry(*route) : nullptr);
}

bool SettingsPanelOverlay::focusNextPrevChild(bool next) {
    if (m_panel.route() && FocusTrap::cycle(this, next)) {
        return true;
    }
    return QWidget::focusNextPrevChild(next);
}

void SettingsPanelOverlay::rebuild() {
    // The old view may be reporting from one of its own controls: it goes once that has returned.
    const QWidget* focused = QApplication::focusWidget();
    const bool focusInside = m_view && focused && m_view->isAncestorOf(focused);
    if (m_view) {
        if (focusInside) {
            setFocus(Qt::OtherFocusReason); // not to whatever lies beneath while the view goes
        }
        m_view->hide();
        m_view->deleteLater();
        m_view = nullptr;
    }
    if (const auto route = m_panel.route()) {
        auto* view = new SettingsPanelView(*route, m_panel, this);
        view->setGeometry(panelRect());
        view->show();
        m_view = view;
        if (focusInside) {
            enterPanel();
        }
    }
}

void SettingsPanelOverlay::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_view) {
        m_view->setGeometry(panelRect());
    }
}

void SettingsPanelOverlay::paintEvent(QPaintEvent*) {
    if (!m_panel.route()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(0, 0, 0, 64));
    // The panel's shadow: black at 0.25, 30 soft, 10 down; drawn in a few widening rings.
    const QRectF panel = QRectF(panelRect()).translated(0, 10);
    for (int ring = 0; ring < 10; ++ring) {
        const double grow = 3.0 * (ring + 1);
        painter.fillPath(roundedRect(panel.adjusted(-grow, -grow, grow, grow), 18 + grow),
                         QColor(0, 0, 0, 6));
    }
}

void SettingsPanelOverlay::mousePressEvent(QMouseEvent* event) {
    if (!panelRect().contains(event->position().toPoint())) {
        m_panel.close();
    }
    event->accept();
}

/*
 * Shows the permission bar on a tinted strip while the microphone or Accessibility permission is
 * missing. AppState's two change signals run follow(), which shows or hides the whole widget, and
 * the constructor runs it once for the initial state.
 */
#include "ui/window/PermissionBanner.h"

#include "core/AppState.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/Palette.h"

#include <QPainter>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

PermissionBanner::PermissionBanner(AppState& state, QWidget* parent)
    : QWidget(parent)
    , m_state(state) {
    setObjectName(u"permission-banner"_s);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 8, 16, 9); // the last point is the divider's
    stack->setSpacing(0);
    stack->addWidget(new PermissionBar(state, this));
    connect(&m_state, &AppState::micOKChanged, this, &PermissionBanner::follow);
    connect(&m_state, &AppState::axOKChanged, this, &PermissionBanner::follow);
    follow();
}

void PermissionBanner::follow() {
    // One missing permission is enough to show it. A layout gives a hidden widget no room.
    setVisible(!(m_state.micOK() && m_state.axOK()));
}

void PermissionBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor wash = Palette::accentOrange();
    wash.setAlphaF(0.12f);
    painter.fillRect(rect(), wash);
    painter.fillRect(QRectF(0, height() - 1, width(), 1), Palette::label(0.12));
}

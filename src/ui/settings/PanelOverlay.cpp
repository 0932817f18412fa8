#include "ui/settings/PanelOverlay.h"

#include "core/AppState.h"
#include "core/AppearanceService.h"
#include "core/InterfaceLanguage.h"
#include "ui/kit/FocusTrap.h"
#include "ui/kit/KitAccessible.h"
#include "ui/kit/PageControls.h"
#include "ui/settings/FeedbackSection.h"
#include "ui/settings/PanelState.h"
#include "ui/settings/PanelView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

// Where a control lies in a panel view, so that the same control of a view made anew can be found: the
// nearest named widget at or above it, and the path of child indexes from there down to it.
struct FocusPlace {
    QString name;
    QList<int> path;
};

QList<QWidget*> childWidgets(const QWidget* parent) {
    return parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
}

std::optional<FocusPlace> placeOf(const QWidget* control, const QWidget* view) {
    FocusPlace place;
    const QWidget* at = control;
    while (at && at != view && at->objectName().isEmpty()) {
        const QWidget* parent = at->parentWidget();
        if (!parent) {
            return std::nullopt;
        }
        place.path.prepend(int(childWidgets(parent).indexOf(at)));
        at = parent;
    }
    if (!at || at == view) {
        return std::nullopt;
    }
    place.name = at->objectName();
    return place;
}

QWidget* controlAt(const FocusPlace& place, const QWidget* view) {
    QWidget* at = view->findChild<QWidget*>(place.name);
    for (int index : place.path) {
        if (!at) {
            break;
        }
        at = childWidgets(at).value(index);
    }
    return at;
}

} // namespace

SettingsPanelOverlay::SettingsPanelOverlay(SettingsPanelState& panel, QWidget* parent)
    : QWidget(parent)
    , m_panel(panel)
    , m_trap(new FocusTrap(this)) {
    setObjectName(u"settings-panel-overlay"_s);
    // Modal while open, like a sheet: opening it is announced as a dialog.
    KitAccessible::setRole(this, QAccessible::Dialog);
    nameForScreenReaders();
    connect(&m_panel, &SettingsPanelState::routeChanged, this, &SettingsPanelOverlay::follow);
    // Texts follow the interface language, and a few colours are fixed when made: both rebuild the panel.
    connect(&m_panel.context.appState(), &AppState::languageChanged, this, [this] {
        nameForScreenReaders();
        rebuild();
    });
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

void SettingsPanelOverlay::nameForScreenReaders() {
    const QString name = InterfaceLanguage::localized(u"Settings"_s, u"设置"_s);
    setAccessibleName(name);
    setWindowTitle(name);
}

void SettingsPanelOverlay::enterPanel(QWidget* preferred) {
    SettingsPanelView* view = panelView();
    const auto route = m_panel.route();
    const bool canTake = preferred && view && view->isAncestorOf(preferred) && preferred->isEnabled() &&
                         preferred->isVisibleTo(view) && (preferred->focusPolicy() & Qt::TabFocus);
    m_trap->enter(canTake ? preferred : view && route ? view->railEntry(*route) : nullptr);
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
    // The user chose something that changes every text or colour: the focus stays on that control.
    const std::optional<FocusPlace> place = focusInside ? placeOf(focused, m_view) : std::nullopt;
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
            // The user is choosing in the panel (a rail entry, a language): the focus stays on what they
            // chose with, and the feedback form that comes with the about section leaves it there.
            for (FeedbackSection* form : view->findChildren<FeedbackSection*>()) {
                form->setTakesFocusOnShow(false);
            }
            enterPanel(place ? controlAt(*place, view) : nullptr);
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

#include "ui/MainView.h"

#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "learning/DictionaryStore.h"
#include "ui/dictionary/DictionaryPage.h"
#include "ui/history/HistoryPage.h"
#include "ui/home/HomePage.h"
#include "ui/kit/FocusTrap.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"
#include "ui/settings/PanelOverlay.h"
#include "ui/settings/PanelState.h"
#include "ui/uploads/QuickLookOverlayHost.h"
#include "ui/window/PermissionBanner.h"
#include "ui/window/Sidebar.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QPainter>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

MainView::MainView(AppState& state, SettingsPanelState& panel, HistoryStore* history, QWidget* parent)
    : QWidget(parent)
    , m_state(state)
    , m_panel(panel)
    , m_history(history) {
    setObjectName(u"main-view"_s);
    setMinimumSize(760, 540);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Only the sidebar is inset (8 from the leading edge, 8 from top and bottom); the page area reaches the
    // window's other edges.
    auto* sidebarColumn = new QVBoxLayout;
    sidebarColumn->setContentsMargins(8, 8, 0, 8);
    m_sidebar = new DesktopSidebar(m_state, m_panel, this);
    sidebarColumn->addWidget(m_sidebar);
    row->addLayout(sidebarColumn);
    m_pageArea = new QWidget(this);
    m_pageArea->setObjectName(u"page-area"_s);
    m_pageLayout = new QVBoxLayout(m_pageArea);
    m_pageLayout->setContentsMargins(0, 0, 0, 0);
    m_pageLayout->setSpacing(0);
    m_banner = new PermissionBanner(m_state, m_pageArea);
    m_pageLayout->addWidget(m_banner);
    row->addWidget(m_pageArea, 1);

    m_settingsOverlay = new SettingsPanelOverlay(m_panel, this);
    m_previewHost = new UploadQuickLookOverlayHost(this);

    connect(&m_state, &AppState::tabChanged, this, &MainView::showPage);
    // Queued: the interface texts read the stored setting, which the state writes after announcing it.
    connect(&m_state, &AppState::languageChanged, this, &MainView::rebuildForLanguage, Qt::QueuedConnection);
    showPage();
}

void MainView::showPage() {
    // Switching tabs replaces the page: a page's own state starts afresh each time it is shown.
    if (m_page) {
        m_pageLayout->removeWidget(m_page);
        m_page->hide();
        m_page->deleteLater();
    }
    switch (m_state.tab()) {
    case AppState::Tab::home:
        m_page = new DesktopHomePage(m_state, m_history, m_pageArea);
        break;
    case AppState::Tab::history:
        m_page = new DesktopHistoryPage(m_state, m_history, m_pageArea);
        break;
    case AppState::Tab::dictionary:
        m_page = new DesktopDictionaryPage(DictionaryStore::shared(), m_panel, m_pageArea);
        break;
    }
    m_pageLayout->addWidget(m_page, 1);
    m_page->show();
    m_settingsOverlay->raise();
    m_previewHost->raise();
}

void MainView::rebuildForLanguage() {
    // Every text of the sidebar and the page follows the interface language; both are rebuilt with it. The
    // focus stays on the control that had it, or the window's first one.
    QWidget* focused = QApplication::focusWidget();
    const bool inSidebar = focused && m_sidebar->isAncestorOf(focused);
    const bool inPage = focused && m_page && m_page->isAncestorOf(focused);
    const QString focusedName = inSidebar || inPage ? focused->objectName() : QString();
    DesktopSidebar* old = m_sidebar;
    m_sidebar = new DesktopSidebar(m_state, m_panel, this);
    delete layout()->replaceWidget(old, m_sidebar, Qt::FindChildrenRecursively); // the old item is ours
    m_sidebar->show();
    old->deleteLater();
    showPage();
    if (inSidebar || inPage) {
        QWidget* again = focusedName.isEmpty()
                             ? nullptr
                             : (inSidebar ? static_cast<QWidget*>(m_sidebar) : m_page.data())
                                   ->findChild<QWidget*>(focusedName);
        if (!again || !again->isVisibleTo(this) || !(again->focusPolicy() & Qt::TabFocus)) {
            const QList<QWidget*> controls = FocusTrap::chain(m_sidebar);
            again = controls.isEmpty() ? nullptr : controls.first();
        }
        if (again) {
            again->setFocus(Qt::OtherFocusReason);
        }
    }
}

void MainView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_state.refreshPermissions();
    m_state.refreshAccount();
}

void MainView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The panel closes with its window: its Esc filter would otherwise take Esc from every other window, and
    // the window would come back at a section of whoever used it last. A minimised window keeps it.
    if (!event->spontaneous()) {
        m_panel.close();
    }
}

void MainView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_settingsOverlay->setGeometry(rect());
    m_previewHost->setGeometry(rect());
}

void MainView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Palette::windowBackground());
}

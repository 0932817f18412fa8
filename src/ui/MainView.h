#pragma once

#include <QPointer>
#include <QWidget>

class AppState;
class DesktopSidebar;
class HistoryStore;
class PermissionBanner;
class QVBoxLayout;
class SettingsPanelOverlay;
class SettingsPanelState;
class UploadQuickLookOverlayHost;

// The content of the main window: the sidebar (8 in from the leading edge, 8 from top and bottom) beside the
// page area, which shows the permission banner above the page of `AppState::tab`; over everything the
// settings panel's overlay and the uploads preview's host. At least 760 × 540. Each showing refreshes the
// permissions and the account. Main thread only.
class MainView : public QWidget {
    Q_OBJECT

public:
    // `history` feeds the home page; null shows empty statistics (tests, the screenshot tool).
    MainView(AppState& state, SettingsPanelState& panel, HistoryStore* history, QWidget* parent = nullptr);

    QWidget* page() const { return m_page; }
    QWidget* pageArea() const { return m_pageArea; }
    DesktopSidebar* sidebar() const { return m_sidebar; }
    PermissionBanner* banner() const { return m_banner; }
    SettingsPanelOverlay* settingsOverlay() const { return m_settingsOverlay; }
    UploadQuickLookOverlayHost* previewHost() const { return m_previewHost; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void showPage();
    void rebuildForLanguage();

    AppState& m_state;
    SettingsPanelState& m_panel;
    HistoryStore* m_history;
    DesktopSidebar* m_sidebar = nullptr;
    QWidget* m_pageArea = nullptr;
    QVBoxLayout* m_pageLayout = nullptr;
    PermissionBanner* m_banner = nullptr;
    QPointer<QWidget> m_page;
    SettingsPanelOverlay* m_settingsOverlay = nullptr;
    UploadQuickLookOverlayHost* m_previewHost = nullptr;
};

#pragma once

#include "ui/settings/SettingsPage.h"

#include <QAbstractButton>
#include <QList>
#include <QWidget>
#include <optional>

class AppState;
class CircleButton;
class QUrl;
class SettingsPanelState;

// The main window's sidebar, 220 wide: the logo and name, the Home, History and Dictionary tabs, and at the
// bottom Account, Get mobile app, Settings and Help Center. The tabs write `AppState::tab`; Account and
// Settings open the settings panel and light up while it shows their section.
class DesktopSidebar : public QWidget {
    Q_OBJECT

public:
    DesktopSidebar(AppState& state, SettingsPanelState& panel, QWidget* parent = nullptr);

    // Whether the icon button of `identity` ("account", "download", "settings", "help") is highlighted for
    // the settings panel's route.
    static bool isActive(const QString& identity, std::optional<SettingsPage::Section> route);
    // The product web site's page at `path` ("/download/", "/help/").
    static QUrl webPage(const QString& path);

    QAbstractButton* tabButton(int tab) const;
    CircleButton* iconButton(const QString& identity) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();

    AppState& m_state;
    SettingsPanelState& m_panel;
    QList<QAbstractButton*> m_tabs;
    QList<CircleButton*> m_icons;
};

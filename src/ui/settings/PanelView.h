#pragma once

#include "ui/settings/SettingsPage.h"

#include <QList>
#include <QWidget>

class QAbstractButton;
class QLabel;
class SettingsPanelState;

// The panel's content for one section: the category rail on the left, and on the right the section's
// header (title and close button) above its page, or the uploads page alone. Made anew for every route, so
// each section's view state starts afresh. Main thread only.
class SettingsPanelView : public QWidget {
    Q_OBJECT

public:
    SettingsPanelView(SettingsPage::Section section, SettingsPanelState& panel, QWidget* parent = nullptr);

    SettingsPage::Section section() const { return m_section; }
    QAbstractButton* railEntry(SettingsPage::Section section) const;
    QAbstractButton* closeButton() const { return m_close; }
    QLabel* title() const { return m_title; }
    QWidget* page() const { return m_page; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SettingsPage::Section m_section;
    QList<QAbstractButton*> m_entries;
    QAbstractButton* m_close = nullptr;
    QLabel* m_title = nullptr;
    QWidget* m_page = nullptr;
};

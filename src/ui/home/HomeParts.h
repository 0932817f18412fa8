#pragma once

#include "history/HistoryEntry.h"
#include "ui/home/HomeStats.h"

#include <QAbstractButton>
#include <QColor>
#include <QList>
#include <QLocale>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class AppState;
class AppUpdate;
class PillFilter;
class QLabel;
class QVBoxLayout;
class TextButton;

// The pieces of the home page. Each draws what the page gives it; the page lays them out.

// Numbers of the home page in the user's own locale (the system's unless one is set) with grouping.
namespace HomeFormat {
QString number(qint64 value);
void setNumberLocale(const std::optional<QLocale>& locale); // none: the system's
} // namespace HomeFormat

// One statistics card: title, value with its unit, and a subtitle in the given colour.
class HomeStatCard : public QWidget {
    Q_OBJECT

public:
    HomeStatCard(const QString& id, QWidget* parent = nullptr);

    void setTexts(const QString& title, const QString& value, const QString& unit, const QString& subtitle,
                  bool accentSubtitle);
    QString title() const { return m_title; }
    QString value() const { return m_value; }
    QString unit() const { return m_unit; }
    QString subtitle() const { return m_subtitle; }

    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_title;
    QString m_value;
    QString m_unit;
    QString m_subtitle;
    bool m_accentSubtitle = false;
};

// The reminder of the dictate shortcut: "Press [keys] to start talking, press again to stop" on a capsule.
class HomeShortcutHint : public QWidget {
    Q_OBJECT

public:
    explicit HomeShortcutHint(QWidget* parent = nullptr);

    void setKeyText(const QString& keys);
    // Where the talk key is a command bound in the desktop's settings: the command, with `help` (how to
    // bind it) as the tooltip.
    void setCommand(const QString& command, const QString& help);
    QString keyText() const { return m_keys; }
    bool showsCommand() const { return m_command; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_keys;
    bool m_command = false;
};

// The words per day of the last 14 or 30 days, today's bar in brand amber, with the range switch.
class HomeChartCard : public QWidget {
    Q_OBJECT

public:
    struct Bar {
        QRectF rect;
        QColor fill;
        QString tooltip;
    };

    explicit HomeChartCard(QWidget* parent = nullptr);

    void setStats(const DesktopHomeStats& stats);
    DesktopHomeRange range() const { return m_range; }
    void setRange(DesktopHomeRange range);
    PillFilter* rangeSwitch() const { return m_switch; }
    // The bars as last laid out (card coordinates).
    const QList<Bar>& bars() const { return m_bars; }
    // The height the bars may reach: the bar area less the axis labels, at least 80.
    double available() const { return m_available; }

    // "<date> · <words>" for a bar.
    static QString barTooltip(const DesktopHomeBar& bar);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void layoutBars();
    const QList<DesktopHomeBar>& shownBars() const;

    DesktopHomeStats m_stats;
    DesktopHomeRange m_range = DesktopHomeRange::days14;
    PillFilter* m_switch;
    QList<Bar> m_bars;
    QRectF m_barArea;
    double m_available = 80;
};

// The latest dictations, each a button that copies its text; "All" goes to the history page.
class HomeRecentCard : public QWidget {
    Q_OBJECT

public:
    explicit HomeRecentCard(QWidget* parent = nullptr);

    // `now` is the time the day titles are judged against.
    void setEntries(const QList<HistoryEntry>& entries, qint64 now);
    QAbstractButton* allButton() const;
    QList<QAbstractButton*> rows() const { return m_rows; }

    // The accessibility identifier of the row at `index` (0 for the newest): "home-recent-row-<index>".
    static QString rowIdentifier(int index);
    // The text a row shows: the display rule's text (raw when cancelled) with line feeds as spaces.
    static QString rowText(const HistoryEntry& entry);
    // "<day> <clock> · <kind>".
    static QString rowSubtitle(const HistoryEntry& entry, qint64 now);

Q_SIGNALS:
    void allClicked();
    void entryClicked(const HistoryEntry& entry);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* m_stack;
    TextButton* m_all;
    QLabel* m_empty = nullptr;
    QList<QAbstractButton*> m_rows;
};

// The footer: update status, download link and spinner when the update state has them, the version and
// "Check for updates".
class HomeUpdateRow : public QWidget {
    Q_OBJECT

public:
    HomeUpdateRow(AppUpdate& update, QWidget* parent = nullptr);

    QAbstractButton* checkButton() const;
    QLabel* versionLabel() const { return m_version; }
    QLabel* messageLabel() const { return m_message; }

    std::function<void()> checkForUpdates;

private:
    void follow();

    AppUpdate& m_update;
    QLabel* m_message;
    QLabel* m_download;
    QWidget* m_spinner;
    QLabel* m_version;
    TextButton* m_check;
};

#pragma once

#include <QList>
#include <QSizeF>
#include <QTimer>
#include <QWidget>

class AppState;
class AppUpdate;
class DesktopHomeModel;
class HistoryStore;
class HomeChartCard;
class HomeRecentCard;
class HomeShortcutHint;
class HomeStatCard;
class HomeUpdateRow;
class MacCopiedToast;
class QLabel;
class QScrollArea;
struct HistoryEntry;

// The home tab: the title with the shortcut hint, four statistics cards, the chart beside the recent
// dictations, and the footer with the version and "Check for updates". Reads its own statistics model; asks
// the history store for an interactive sync each time it is shown. Main thread only.
class DesktopHomePage : public QWidget {
    Q_OBJECT

public:
    // The sizes the page lays out for a viewport, given the measured height of the three rows of natural
    // height (0 before the first measurement, when 162 stands in for it).
    struct Layout {
        double contentWidth = 0;
        double chartRowHeight = 0;
        double chartWidth = 0;
        double recentWidth = 0;
    };
    static Layout layoutFor(QSizeF viewport, double fixedRowsHeight);
    // Whether a new measurement replaces the one in force (it differs by more than half a point).
    static bool takesMeasurement(double current, double measured);

    // `store` may be null: the model then shows what it is given.
    DesktopHomePage(AppState& state, HistoryStore* store, QWidget* parent = nullptr);
    ~DesktopHomePage() override;

    DesktopHomeModel& model() const { return *m_model; }
    AppUpdate& update() const { return *m_update; }
    HomeShortcutHint* shortcutHint() const { return m_hint; }
    QList<HomeStatCard*> statCards() const { return m_cards; }
    HomeChartCard* chartCard() const { return m_chart; }
    HomeRecentCard* recentCard() const { return m_recent; }
    HomeUpdateRow* updateRow() const { return m_footer; }
    MacCopiedToast* toast() const { return m_toast; }
    // Hides the toast 1.5 s after the last copy.
    const QTimer& toastTimer() const { return m_toastTimer; }
    double fixedRowsHeight() const { return m_fixedRowsHeight; }

    // Copies the entry's display text and shows "Copied" until 1.5 s after the last copy; nothing without a
    // display text.
    void copyEntry(const HistoryEntry& entry);

    // The key text of the hint: the first dictate shortcut's key names joined by " + ", else "Right Ctrl".
    static QString shortcutKeyText(const AppState& state);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void relayout();
    void showStats();
    void showHint();

    AppState& m_state;
    HistoryStore* m_store;
    DesktopHomeModel* m_model;
    AppUpdate* m_update;
    QScrollArea* m_scroll;
    QWidget* m_content;
    QWidget* m_titleRow;
    QLabel* m_title;
    HomeShortcutHint* m_hint;
    QWidget* m_statRow;
    QList<HomeStatCard*> m_cards;
    HomeChartCard* m_chart;
    HomeRecentCard* m_recent;
    HomeUpdateRow* m_footer;
    MacCopiedToast* m_toast;
    QTimer m_toastTimer;
    double m_fixedRowsHeight = 0;
};

#pragma once

#include "ui/history/ListModel.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <optional>

class AppState;
class HistoryDetail;
class HistoryListRow;
class HistoryReclean;
class HistoryRetry;
class HistoryStore;
class HistoryTodayStats;
class MacCopiedToast;
class PageBar;
class PageHeader;
class PillFilter;
class QLabel;
class QScrollArea;
class QVBoxLayout;

// The History tab: filter pills, search, today's totals, a paged list of day sections (30 rows a page) and
// the detail of the selected entry. The list is rebuilt off the main thread whenever the store publishes,
// the search or the filter changes; only the latest build is applied. Main thread only.
class DesktopHistoryPage : public QWidget {
    Q_OBJECT

public:
    static constexpr int firstLoadDelayMs = 16;
    static constexpr int searchDelayMs = 100;
    static constexpr int toastMs = 1500;
    // The list column is 300 wide while the detail keeps at least 240 beside it; in a narrower window the
    // list gives way, down to 220, so that the detail's buttons and playback bar still fit.
    static constexpr int listWidth = 300;
    static constexpr int narrowListWidth = 220;
    static constexpr int detailMinimumWidth = 240;

    DesktopHistoryPage(AppState& state, HistoryStore* store, QWidget* parent = nullptr);
    ~DesktopHistoryPage() override;

    const HistoryListModel& model() const { return m_model; }
    std::optional<QUuid> selection() const { return m_selection; }
    qint64 page() const { return m_page; }
    bool isLoading() const { return m_loading; }
    quint64 appliedBuilds() const { return m_applied; }
    QString toastText() const;
    PageHeader* header() const { return m_header; }
    PillFilter* filterPills() const { return m_filter; }
    PageBar* pageBar() const { return m_pageBar; }
    QWidget* list() const { return m_listBody; }
    QScrollArea* listScroll() const { return m_listScroll; }
    HistoryDetail* detail() const { return m_detail; }
    QList<HistoryListRow*> rows() const;
    QLabel* emptyMessage() const { return m_message; }

    void select(const QUuid& id);
    void move(int delta);
    void changePage(int delta);
    void copySelection();
    void showToast(const QString& text);
    void setSearch(const QString& text);
    void setFilter(HistoryPage::Filter filter);
    // The re-clean and retry the detail runs: the shared ones unless another pair over the page's store is
    // given (before the first detail shows).
    void useOperations(HistoryReclean& reclean, HistoryRetry& retry);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleReload();
    void startBuild();
    void showFirstPage();
    void apply(HistoryListModel model, quint64 token);
    void showList();
    void showSelection();
    void showDetail();
    void reveal(const QUuid& id, bool atTop);

    AppState& m_state;
    QPointer<HistoryStore> m_store;
    HistoryReclean* m_reclean;
    HistoryRetry* m_retry;
    QString m_search;
    HistoryPage::Filter m_filter_ = HistoryPage::Filter::all;
    HistoryListModel m_model;
    QList<HistoryDaySection> m_shownSections; // what the rows show
    QStringList m_shownTitles;                // the language, then the day titles shown
    std::optional<QUuid> m_selection;
    bool m_loading = true;
    qint64 m_page = 0;
    quint64 m_token = 0;
    quint64 m_applied = 0;
    QTimer m_reloadTimer;
    QTimer m_toastTimer;

    QVBoxLayout* m_root = nullptr;
    PageHeader* m_header = nullptr;
    PillFilter* m_filter = nullptr;
    HistoryTodayStats* m_today = nullptr;
    QScrollArea* m_listScroll = nullptr;
    QWidget* m_listBody = nullptr;
    QVBoxLayout* m_listStack = nullptr;
    QLabel* m_message = nullptr;
    QWidget* m_spinner = nullptr;
    PageBar* m_pageBar = nullptr;
    QWidget* m_detailPane = nullptr;
    HistoryDetail* m_detail = nullptr;
    MacCopiedToast* m_toast = nullptr;
};

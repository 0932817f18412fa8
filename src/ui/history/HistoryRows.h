#pragma once

#include "history/HistoryEntry.h"

#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>
#include <functional>

class HistoryDetailHeader;
class HistoryReclean;
class HistoryRetry;
class HistoryStore;
class QAbstractButton;
class QMenu;
class QVBoxLayout;
class PillButton;
class TextButton;

// The line of today's totals above the history list ("today-stats"); follows the store's day statistics.
class HistoryTodayStats : public QLabel {
    Q_OBJECT

public:
    explicit HistoryTodayStats(HistoryStore* store, QWidget* parent = nullptr);
    void refresh();

private:
    HistoryStore* m_store;
};

// One card of the history list: the preview (two lines at most) and "clock · status". A click selects it;
// the context menu offers copy, re-clean, retry and delete. Painted; main thread.
class HistoryListRow : public QWidget {
    Q_OBJECT

public:
    HistoryListRow(const HistoryEntry& entry, bool selected, HistoryStore* store, QWidget* parent = nullptr);

    const HistoryEntry& entry() const { return m_entry; }
    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);
    QString previewText() const { return m_preview; }
    QString secondLine() const { return m_second; }
    // What a click does: asks the page to select this entry (the default action for assistive technology).
    Q_INVOKABLE void activate();

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

Q_SIGNALS:
    void selectRequested(const QUuid& id);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    int previewHeight(int width) const;

    HistoryEntry m_entry;
    bool m_selected;
    HistoryStore* m_store;
    QString m_preview;
    QString m_second;
};

// The context menu of a card, built afresh each time it opens (the recording is looked up then).
QMenu* buildHistoryRowMenu(const HistoryEntry& entry, HistoryStore* store, QWidget* parent);

// The detail pane of the selected entry: meta line and buttons, failure, the text, the source section. It
// looks for the entry's recording off the main thread, again on the re-check schedule while it is missing.
class HistoryDetail : public QScrollArea {
    Q_OBJECT

public:
    // Over the shared re-clean and retry.
    HistoryDetail(const HistoryEntry& entry, HistoryStore* store, std::function<void(const QString&)> onToast,
                  QWidget* parent = nullptr);
    // `reclean` and `retry` run over `store` (the shared ones over the shared store).
    HistoryDetail(const HistoryEntry& entry, HistoryStore* store, HistoryReclean& reclean,
                  HistoryRetry& retry, std::function<void(const QString&)> onToast,
                  QWidget* parent = nullptr);
    ~HistoryDetail() override;

    const HistoryEntry& entry() const { return m_entry; }
    bool hasAudio() const { return m_hasAudio; }
    int checksDone() const { return m_checks; }
    QLabel* metaLabel() const { return m_meta; }
    QLabel* bodyLabel() const { return m_body; }
    bool headerIsRow() const;
    // Every button the detail shows: the header's, the playback bar's and the source section's.
    QList<QAbstractButton*> buttons() const;

Q_SIGNALS:
    void hasAudioChanged(bool hasAudio);

private:
    void rebuildButtons();
    void showRunning();
    void startCheck();
    void finishCheck(bool found);
    void copyRaw();

    HistoryEntry m_entry;
    HistoryStore* m_store;
    HistoryReclean& m_reclean;
    HistoryRetry& m_retry;
    std::function<void(const QString&)> m_onToast;
    bool m_hasAudio = false;
    bool m_showRaw = false;
    int m_checks = 0;
    int m_rechecksAllowed = 0;
    qint64 m_spacingMs = 0;
    QWidget* m_content = nullptr;
    QVBoxLayout* m_stack = nullptr;
    HistoryDetailHeader* m_header = nullptr;
    QLabel* m_meta = nullptr;
    QList<QWidget*> m_headerButtons;
    QPointer<PillButton> m_retryButton;
    QPointer<PillButton> m_recleanButton;
    QLabel* m_body = nullptr;
    QWidget* m_source = nullptr;
    QWidget* m_playbackSlot = nullptr;
};

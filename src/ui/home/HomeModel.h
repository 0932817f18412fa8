#pragma once

#include "history/HistoryEntry.h"
#include "ui/home/HomeStats.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class HistoryStore;
class SerialQueue;

// The home page's statistics and its three most recent entries. Follows a history store (or inputs a test
// sets), recomputes on its own queue ("velmora.desktop-home") and publishes on the main thread; a
// recomputation supersedes the ones before it, whose results are dropped. Main thread only.
class DesktopHomeModel : public QObject {
    Q_OBJECT

public:
    static constexpr int recentLimit = 3;

    explicit DesktopHomeModel(QObject* parent = nullptr);
    ~DesktopHomeModel() override;

    // Takes the store's entries and days now and whenever either changes.
    void observe(HistoryStore& store);
    // The newest-first entries and the day totals, as the store publishes them; recomputes.
    void setInputs(const QList<HistoryEntry>& entries, const QMap<QString, HistoryDay>& days);
    // Schedules a computation over the latest inputs.
    void recompute();

    const DesktopHomeStats& stats() const { return m_stats; }
    const QList<HistoryEntry>& recent() const { return m_recent; }
    quint64 generation() const { return m_generation; }

    // What a computation takes besides the days; tests fix them.
    std::function<qint64()> now;
    std::function<QByteArray()> timeZone;
    std::function<bool()> isChinese;
    std::function<QString()> locale;

Q_SIGNALS:
    void statsChanged();
    void recentChanged();

private:
    std::unique_ptr<SerialQueue> m_queue;
    DesktopHomeStats m_stats;
    QList<HistoryEntry> m_recent;
    QMap<QString, HistoryDay> m_latestDays;
    quint64 m_generation = 0;
};

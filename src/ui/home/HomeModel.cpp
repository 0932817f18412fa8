/*
 * Turns day totals into statistics off the main thread and announces them only when they differ
 * from the last ones. Data comes in through setInputs(), which publishes the recent entries at
 * once and leaves the days to recompute(); the result comes back from the queue to the main
 * thread. There m_generation decides whether it still counts.
 */
#include "ui/home/HomeModel.h"

#include "base/SerialQueue.h"
#include "base/ThreadCheck.h"
#include "core/AppLanguage.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "history/HistoryStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QPointer>

using namespace Qt::Literals::StringLiterals;

DesktopHomeModel::DesktopHomeModel(QObject* parent)
    : QObject(parent)
    , now([] { return QDateTime::currentMSecsSinceEpoch(); })
    , timeZone([] { return QByteArray(); })
    , isChinese([] { return InterfaceLanguage::preference().startsWith(u"zh"_s); })
    , locale([] { return InterfaceLanguage::locale().name(); })
    , m_queue(std::make_unique<SerialQueue>(u"velmora.desktop-home"_s)) {}

DesktopHomeModel::~DesktopHomeModel() = default;

void DesktopHomeModel::observe(HistoryStore& store) {
    const auto deliver = [this, &store] {
        // Either signal passes on both entries and days, so a change of entries alone also starts
        // a computation.
        setInputs(store.entries(), store.days());
    };
    connect(&store, &HistoryStore::entriesChanged, this, deliver);
    connect(&store, &HistoryStore::daysChanged, this, deliver);
    deliver();
}

void DesktopHomeModel::setInputs(const QList<HistoryEntry>& entries, const QMap<QString, HistoryDay>& days) {
    VELMORA_ASSERT_MAIN_THREAD();
    QList<HistoryEntry> recent = entries.mid(0, recentLimit);
    // Compares just the first three, so a change further down the history leaves the listeners
    // alone.
    if (recent != m_recent) {
        m_recent = std::move(recent);
        Q_EMIT recentChanged();
    }
    m_latestDays = days;
    recompute();
}

void DesktopHomeModel::recompute() {
    VELMORA_ASSERT_MAIN_THREAD();
    const quint64 generation = ++m_generation;
    QMap<QString, DesktopHomeDayInput> inputs;
    for (auto it = m_latestDays.constBegin(); it != m_latestDays.constEnd(); ++it) {
        inputs.insert(it.key(), {it->words, it->audioMs, it->count});
    }
    // The callbacks are read here, on the main thread, so the job on the queue works on copies
    // alone.
    const qint64 at = now();
    const QByteArray zone = timeZone();
    const bool zh = isChinese();
    const QString localeId = locale();
    QPointer<DesktopHomeModel> self(this);
    m_queue->async([self, generation, inputs = std::move(inputs), at, zone, zh, localeId] {
        DesktopHomeStats stats = DesktopHomeStats::compute(inputs, at, zone, zh, localeId);
        // Back on the main thread the model may be gone or a newer computation may have started.
        runOn(QCoreApplication::instance(), [self, generation, stats = std::move(stats)]() mutable {
            // With computations 4 and 5 started in turn, the result of 4 finds m_generation at 5
            // and is dropped.
            if (!self || self->m_generation != generation) {
                return;
            }
            if (stats != self->m_stats) {
                self->m_stats = std::move(stats);
                Q_EMIT self->statsChanged();
            }
        });
    });
}

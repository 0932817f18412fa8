#include "core/AppState.h"
#include "history/HistoryEntry.h"
#include "platform/Defaults.h"
#include "ui/MainView.h"
#include "ui/home/HomeModel.h"
#include "ui/home/HomePage.h"
#include "ui/home/HomeStats.h"
#include "ui/kit/OffscreenRender.h"
#include "ui/settings/PanelState.h"
#include "ui/window/MainWindow.h"

#include "support/TempHome.h"
#include "support/TestPermissions.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QUuid>
#include <memory>
#include <unistd.h>

namespace {

using namespace Qt::Literals::StringLiterals;

// Stops the clock at a widget's first paint.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            painted = true;
        }
        return false;
    }
    bool painted = false;
};

// Ten years of days, and three recent entries.
QMap<QString, HistoryDay> tenYears() {
    QMap<QString, HistoryDay> days;
    const QDate today = QDate::currentDate();
    for (int i = 0; i < 3653; ++i) {
        if (i % 11 == 5) {
            continue;
        }
        days.insert(today.addDays(-i).toString(u"yyyy-MM-dd"_s),
                    {200 + (i * 37) % 900, 60'000 + i * 100, 1 + i % 4});
    }
    return days;
}

QList<HistoryEntry> recentEntries() {
    QList<HistoryEntry> entries;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < 3; ++i) {
        HistoryEntry entry;
        entry.id = QUuid::createUuid();
        entry.date = now - i * 3'600'000;
        entry.raw = u"A dictation of a few words, number "_s + QString::number(i);
        entries.append(entry);
    }
    return entries;
}

struct Desk {
    Desk() {
        permissions.microphone = true;
        permissions.accessibility = true;
        panel.onboardingNeeded = [] {
            return false;
        };
    }
    TempHome home;
    TestPermissions permissions;
    AppState state{Defaults::standard()};
    SettingsPanelState panel{state};
};

void waitForStats(DesktopHomePage& page) {
    while (page.model().stats().bars14.isEmpty()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

// From making the main window on the home page to its first paint.
void BM_MainWindowOpenToFirstPaint(benchmark::State& state) {
    Desk desk;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto window = std::make_unique<MainWindow>();
        auto* view = new MainView(desk.state, desk.panel, nullptr, window.get());
        window->setCentralWidget(view);
        // The view paints its backdrop first in the pass that paints the page above it.
        FirstPaint watch;
        view->installEventFilter(&watch);
        window->show();
        while (!watch.painted) {
            QCoreApplication::processEvents();
        }
        OffscreenRender::settle();
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        view->removeEventFilter(&watch);
        window.reset();
        OffscreenRender::settle();
    }
}
BENCHMARK(BM_MainWindowOpenToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond);

// A switch between the home and history tabs until the new page has painted.
void BM_TabSwitch(benchmark::State& state) {
    Desk desk;
    MainView view(desk.state, desk.panel, nullptr);
    view.resize(980, 660);
    view.show();
    OffscreenRender::settle();
    bool home = false;
    for (auto _ : state) {
        desk.state.setTab(home ? AppState::Tab::home : AppState::Tab::history);
        // The switch makes the new page; the repaint paints the window with it.
        OffscreenRender::settle();
        view.repaint();
        home = !home;
    }
}
BENCHMARK(BM_TabSwitch)->Unit(benchmark::kMillisecond);

// One repaint of the home page at 980 × 660 with ten years of history.
void BM_HomeRepaint(benchmark::State& state) {
    Desk desk;
    DesktopHomePage page(desk.state, nullptr);
    page.model().setInputs(recentEntries(), tenYears());
    OffscreenRender::settle(page, {980, 660});
    waitForStats(page);
    OffscreenRender::settle(page, {980, 660});
    // Painting the page's whole tree into a window-sized image, as a repaint of the window does.
    QImage image(980, 660, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        page.render(&image);
    }
}
BENCHMARK(BM_HomeRepaint)->Unit(benchmark::kMillisecond);

// The home statistics over ten years of days (the work of the model's queue).
void BM_HomeStatsTenYears(benchmark::State& state) {
    QMap<QString, DesktopHomeDayInput> days;
    const QMap<QString, HistoryDay> source = tenYears();
    for (auto it = source.cbegin(); it != source.cend(); ++it) {
        days.insert(it.key(), {it->words, it->audioMs, it->count});
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto _ : state) {
        benchmark::DoNotOptimize(DesktopHomeStats::compute(days, now, QByteArray(), false, u"en_US"_s));
    }
}
BENCHMARK(BM_HomeStatsTenYears)->Unit(benchmark::kMillisecond);

long residentKiB() {
    QFile statm(u"/proc/self/statm"_s);
    if (!statm.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

// The resident memory the main window adds once shown on the home page with ten years of history.
void BM_MainWindowResidentMemory(benchmark::State& state) {
    Desk desk;
    for (auto _ : state) {
        const long before = residentKiB();
        auto window = std::make_unique<MainWindow>();
        auto* view = new MainView(desk.state, desk.panel, nullptr, window.get());
        window->setCentralWidget(view);
        window->show();
        auto* page = qobject_cast<DesktopHomePage*>(view->page());
        page->model().setInputs(recentEntries(), tenYears());
        waitForStats(*page);
        OffscreenRender::settle();
        window->repaint();
        const long after = residentKiB();
        state.counters["added_MiB"] = double(after - before) / 1024.0;
        window.reset();
        OffscreenRender::settle();
    }
}
BENCHMARK(BM_MainWindowResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

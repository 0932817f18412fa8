#include "ui/MainView.h"
#include "ui/kit/OffscreenRender.h"
#include "ui/settings/AboutSection.h"
#include "ui/settings/PanelOverlay.h"
#include "ui/settings/PanelView.h"

#include "support/SettingsWindow.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <memory>

namespace {

using Section = SettingsPage::Section;

// The main window's content, with the wait for the panel's first paint.
struct Window : SettingsWindow {
    // Routes to `section` (or opens it) and waits for the panel view's first paint.
    double untilPainted(const std::function<void()>& route) {
        QElapsedTimer timer;
        timer.start();
        route();
        SettingsPanelView* shown = view->settingsOverlay()->panelView();
        bool painted = false;
        struct Watch : QObject {
            bool* painted;
            bool eventFilter(QObject*, QEvent* event) override {
                if (event->type() == QEvent::Paint) {
                    *painted = true;
                }
                return false;
            }
        } watch;
        watch.painted = &painted;
        shown->installEventFilter(&watch);
        while (!painted) {
            QCoreApplication::processEvents();
        }
        shown->removeEventFilter(&watch);
        return double(timer.nsecsElapsed()) / 1e9;
    }
};

const Section sections[] = {Section::general, Section::talk, Section::cmd, Section::account};

// From `open` on a closed panel to the panel's first paint, for each of the built sections.
void BM_SettingsOpenToFirstPaint(benchmark::State& state) {
    Window window;
    const Section section = sections[state.range(0)];
    for (auto _ : state) {
        state.SetIterationTime(window.untilPainted([&] { window.panel.open(section); }));
        window.panel.close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    state.SetLabel(SettingsPage::rawValue(section).toStdString());
}
BENCHMARK(BM_SettingsOpenToFirstPaint)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Choosing another section in the open panel, to the first paint of the new one (round the rail).
void BM_SettingsSwitchSection(benchmark::State& state) {
    Window window;
    window.panel.open(Section::general);
    size_t next = 1;
    for (auto _ : state) {
        const Section section = sections[next++ % std::size(sections)];
        state.SetIterationTime(window.untilPainted([&] { window.panel.setRoute(section); }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
BENCHMARK(BM_SettingsSwitchSection)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

// Opening the notices: reading and decoding the resource, then building and laying out the sheet.
static void BM_OpenNoticesSheet(benchmark::State& state) {
    for (auto _ : state) {
        MacOpenSourceSheet sheet(MacOpenSourceSheet::loadEntries());
        OffscreenRender::settle(sheet, sheet.size());
    }
}
BENCHMARK(BM_OpenNoticesSheet)->Unit(benchmark::kMillisecond);

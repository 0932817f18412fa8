#include "backend/AccountPairing.h"
#include "core/AppState.h"
#include "platform/Defaults.h"
#include "ui/AboutSection.h"
#include "ui/MainView.h"
#include "ui/OffscreenRender.h"
#include "ui/SettingsPanelOverlay.h"
#include "ui/SettingsPanelState.h"
#include "ui/SettingsPanelView.h"

#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <memory>

// Widgets need a QApplication (the offscreen platform unless one is set).
std::unique_ptr<QCoreApplication> makeBenchApplication(int& argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    return std::make_unique<QApplication>(argc, argv);
}

namespace {

using Section = SettingsPage::Section;

// The main window's content, shown, over a temporary home; onboarding done.
struct Window {
    Window() {
        panel.onboardingNeeded = [] {
            return false;
        };
        panel.context.pairing = &pairing;
        view = std::make_unique<MainView>(state, panel, nullptr);
        view->resize(900, 640);
        view->show();
        QCoreApplication::processEvents();
    }
    ~Window() { panel.close(); }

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

    TempHome home;
    InMemoryKeychain keychain;
    AppState state{Defaults::standard()};
    AccountPairing pairing;
    SettingsPanelState panel{state};
    std::unique_ptr<MainView> view;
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

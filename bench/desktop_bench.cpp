/*
 * Times reading the text around the caret and writing dictated text into the focused field, first
 * on a scripted desktop in memory, then against a real window. Both write benchmarks take the same
 * path: capture the focused field, lock the target, and finish the write through its writer. Any
 * outcome but a verified write stops the run, so a failed write is not reported as a fast one.
 */
#include "desktop/LiveTextTarget.h"
#include "desktop/ScreenReader.h"

#include "platform/Workspace.h"
#include "support/ScriptedDesktop.h"
#include "support/TestPermissions.h"
#include "support/TestWindow.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 pid = 9100;

// An editor window with a 5,000-character document, the caret in the middle, and 60 labels around it.
struct Desk {
    Desk() {
        permissions.accessibility = true;
        auto app = desktop.addApplication(pid, u"Editor"_s, u"org.example.Editor"_s);
        window = desktop.addWindow(app, u"Notes"_s);
        for (int i = 0; i < 60; ++i) {
            auto label = std::make_shared<ScriptedElement>(pid);
            label->roleValue = AccessibleRole::staticText;
            label->text = u"Label number %1 with a little text"_s.arg(i);
            // The labels are 20 apart, so those from 30 to 44 lie within the field's height of 600
            // to 900, and the others above or below it.
            label->frameRect = QRectF(0, i * 20, 300, 18);
            window->childElements.push_back(label);
        }
        // The sentence is 28 characters, so 180 of them make 5,040, and the empty selection at
        // 2,500 is a caret near the middle.
        field = desktop.addField(window, u"Lorem ipsum dolor sit amet. "_s.repeated(180), TextRange{2500, 0});
        field->frameRect = QRectF(0, 600, 600, 300);
    }
    TestPermissions permissions;
    ScriptedDesktop desktop;
    std::shared_ptr<ScriptedElement> window;
    std::shared_ptr<ScriptedElement> field;
};

} // namespace

static void BM_ReadContextAroundCaret(benchmark::State& state) {
    Desk desk;
    const std::optional<RunningApplication> front = desk.desktop.frontmostApplication();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ScreenReader::read(front, 0.15));
    }
}
BENCHMARK(BM_ReadContextAroundCaret)->Unit(benchmark::kMicrosecond);

// Capture at round start and the one verified write at delivery.
static void BM_CaptureAndVerifiedWrite(benchmark::State& state) {
    Desk desk;
    const QString original = *desk.field->text;
    for (auto _ : state) {
        state.PauseTiming();
        // The last pass left its sentence in the field; without this reset the document would grow
        // and the caret could start elsewhere.
        desk.field->text = original;
        desk.field->selection = TextRange{2500, 0};
        state.ResumeTiming();
        auto target = LiveTextTarget::focused();
        // Declared after the target, so it is released first, while the target that owns the mutex
        // still exists.
        std::lock_guard lock(target->lock);
        if (target->writer().finish(u"Dictated sentence."_s) != WriteOutcome::written) {
            state.SkipWithError("write not verified");
            break;
        }
    }
}
BENCHMARK(BM_CaptureAndVerifiedWrite)->Unit(benchmark::kMicrosecond);

// The same against a real Qt line edit over the accessibility bus; runs only on the test desktop
// (scripts/with-desktop.sh build/bench/bench_desktop_bench).
static void BM_VerifiedWriteOnTheBus(benchmark::State& state) {
    if (!qEnvironmentVariableIsSet("VELMORA_TEST_DESKTOP")) {
        state.SkipWithError("needs the test desktop");
        return;
    }
    TestWindow window(TestWindow::Kind::qt);
    window.send("set line \"Hello world\" 5");
    window.send("focus line");
    std::shared_ptr<LiveTextTarget> target;
    // The window's focus takes time to show on the bus, so the capture is retried for up to five
    // seconds, with events handled in between.
    QDeadlineTimer deadline(5000);
    while (!target && !deadline.hasExpired()) {
        target = LiveTextTarget::focused();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    if (!target) {
        state.SkipWithError("no focused field on the bus");
        return;
    }
    // This target only proved that the field can be reached; each pass captures its own.
    target.reset();
    for (auto _ : state) {
        state.PauseTiming();
        window.send("set line \"Hello world\" 5");
        state.ResumeTiming();
        auto fresh = LiveTextTarget::focused();
        // Argument 1 times the capture alone and argument 0 the capture with the write, so their
        // difference is the cost of the write.
        if (state.range(0) == 1) {
            continue;
        }
        if (!fresh) {
            state.SkipWithError("capture failed");
            break;
        }
        std::lock_guard lock(fresh->lock);
        if (fresh->writer().finish(u", dear"_s) != WriteOutcome::written) {
            state.SkipWithError("write not verified");
            break;
        }
    }
}
BENCHMARK(BM_VerifiedWriteOnTheBus)->Unit(benchmark::kMillisecond)->Iterations(30)->Arg(0)->Arg(1);

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <memory>

#include "platform/Defaults.h"
#include "support/TempHome.h"

// The application object; a benchmark program of widgets defines its own (a QApplication) in place of this
// one.
__attribute__((weak)) std::unique_ptr<QCoreApplication> makeBenchApplication(int& argc, char** argv) {
    return std::make_unique<QCoreApplication>(argc, argv);
}

// Every benchmark program shares this entry. Serial queues run event loops, which need the application
// object.
int main(int argc, char** argv) {
    const std::unique_ptr<QCoreApplication> app = makeBenchApplication(argc, argv);
    TempHome::homeChanged().add(&Defaults::reloadAll);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

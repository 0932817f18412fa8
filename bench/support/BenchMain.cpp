#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "platform/Defaults.h"
#include "support/TempHome.h"

// Every benchmark program shares this entry. Serial queues run event loops, which need the application
// object.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    TempHome::homeChanged().add(&Defaults::reloadAll);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

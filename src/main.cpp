#include "app/App.h"
#include "app/CommandLine.h"

#include <malloc.h>

int main(int argc, char** argv) {
    // glibc gives each thread that meets contention an arena of its own, up to eight per core, and an arena
    // keeps the pages its thread freed. A few serve this program's threads, which mostly wait.
    mallopt(M_ARENA_MAX, 4);
    // A command-line tool runs and ends before any of the application is set up.
    if (const auto status = CommandLine::dispatch(argc, argv)) {
        return *status;
    }
    return App::run(argc, argv);
}

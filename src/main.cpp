#include "app/App.h"
#include "app/CommandLine.h"

int main(int argc, char** argv) {
    // A command-line tool runs and ends before any of the application is set up.
    if (const auto status = CommandLine::dispatch(argc, argv)) {
        return *status;
    }
    return App::run(argc, argv);
}

#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// The one-shot command-line tools of the executable. Looks at the arguments before anything else is set up.
// A switch counts only as a whole argument, any one of them, the program path included.
namespace CommandLine {

// What a run does, in the order the switches are tested: the first that applies decides.
enum class Mode {
    historyQuery,      // "--history-query"
    historyExport,     // "--history-export"
    recognitionExport, // "--recognition-export"
    eval,              // the first "--eval" followed by a folder
    snapshotPages,     // the first "--snapshot" followed by a folder, and so on
    snapshotBaseline,
    snapshotLive,
    snapshotWindow,
    evalCommands, // "--eval-commands"
    application,
};

struct Decision {
    Mode mode = Mode::application;
    QString path;            // the folder of "--eval" or of a screenshot switch
    bool viaBackend = false; // "--eval" runs with "--via-backend" anywhere in the list
    bool operator==(const Decision&) const = default;
};

// The mode the arguments ask for.
Decision decide(const QStringList& arguments);

// The modes that run even while the application runs: they are decided before the single-instance check.
bool runsBesideApplication(Mode mode);

// Runs the mode the arguments ask for and answers its exit status; nothing when the application should start
// (the single-instance lock is then held). A second copy gets SingleInstance::alreadyRunningMessage on
// standard error and status 1.
std::optional<int> dispatch(int argc, char** argv);

// Whether the evaluation run sends clean-up through the backend; set before an evaluation starts.
bool evalViaBackend();

} // namespace CommandLine

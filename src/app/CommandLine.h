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
    evalCommands,      // "--eval-commands"
    toggleDictation,   // "--toggle-dictation": the running application starts or stops a dictation
    toggleTranslation, // "--toggle-translation": the same for a translation
    help,              // "--help" or "-h": the usage on standard output, status 0
    version,           // "--version": the version and build on standard output, status 0
    usageError,        // an unknown option, "--eval" or a screenshot switch without a folder, or a history
                       // tool's switch as the last argument: status 2
    application,
};

struct Decision {
    Mode mode = Mode::application;
    QString path;            // the folder of "--eval" or of a screenshot switch; for usageError the argument
                             // at fault (the switch, when its value came before it)
    bool viaBackend = false; // "--eval" runs with "--via-backend" anywhere in the list
    bool operator==(const Decision&) const = default;
};

// The mode the arguments ask for. The three export and query tools take the whole list as it is (a history
// tool's switch with nothing after it is a usage error); otherwise help and version come first, then an
// argument that is no switch of ours (nor one of the toolkit's own) is a usage error.
Decision decide(const QStringList& arguments);

// What "--help" prints: every switch and tool, one line each.
QString usage();
// What "--version" prints: the product, its version and build.
QString versionText();

// The modes that run even while the application runs: they are decided before the single-instance check.
bool runsBesideApplication(Mode mode);

// Runs the mode the arguments ask for and answers its exit status; nothing when the application should start
// (the single-instance lock is then held). A second start of the application asks the running one to show its
// window and ends with status 0; when that one does not answer, and for the tools that need the application
// not to run, SingleInstance::alreadyRunningMessage on standard error and status 1. The toggles ask the
// running application and end with status 0, or with one line on standard error and status 1 when none runs
// or it does not take the command.
std::optional<int> dispatch(int argc, char** argv);

// Whether the evaluation run sends clean-up through the backend; set before an evaluation starts.
bool evalViaBackend();

} // namespace CommandLine

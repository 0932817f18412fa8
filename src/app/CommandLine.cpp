#include "app/CommandLine.h"

#include "BuildInfo.h"
#include "app/AppWiring.h"
#include "app/InstanceChannel.h"
#include "app/SingleInstance.h"
#include "cleanup/VoiceCommand.h"
#include "core/AppState.h"
#include "history/HistoryLocalQuery.h"
#include "platform/DisplayServer.h"
#include "platform/Keychain.h"
#include "speech/RecognitionDiagnostics.h"
#include "tools/EvalRun.h"
#include "tools/Snapshot.h"
#include "ui/uploads/VideoView.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

std::atomic<bool> viaBackend{false};

// The switches that take the folder after them.
const QStringList folderSwitches = {u"--eval"_s, u"--snapshot"_s, u"--snapshot-baseline"_s,
                                    u"--snapshot-live"_s, u"--snapshot-window"_s};

// The toolkit's own options, which the application object takes from the same list: those that take a value,
// and those that stand alone. A session manager restarts a program with "-session".
const QStringList toolkitOptionsWithValue = {u"-platform"_s,        u"-platformpluginpath"_s,
                                             u"-platformtheme"_s,   u"-plugin"_s,
                                             u"-qwindowgeometry"_s, u"-qwindowicon"_s,
                                             u"-qwindowtitle"_s,    u"-session"_s,
                                             u"-display"_s,         u"-name"_s,
                                             u"-title"_s,           u"-style"_s,
                                             u"-stylesheet"_s};
const QStringList toolkitFlags = {u"-reverse"_s, u"-widgetcount"_s, u"-sync"_s, u"-nograb"_s, u"-dograb"_s};

// The first argument after the program path that is neither a switch of ours, nor the folder after a folder
// switch, nor an option of the toolkit (with its value).
std::optional<QString> firstUnknownArgument(const QStringList& arguments) {
    static const QStringList known = {u"--via-backend"_s, u"--eval-commands"_s, u"--toggle-dictation"_s,
                                      u"--toggle-translation"_s};
    // Whatever follows a folder switch is taken as its folder: only the first occurrence counts, and the
    // later ones are no mistake.
    QList<qsizetype> values;
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
        if (folderSwitches.contains(arguments.at(i))) {
            values.append(i + 1);
        }
    }
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (values.contains(i) || known.contains(argument) || folderSwitches.contains(argument) ||
            toolkitFlags.contains(argument)) {
            continue;
        }
        if (toolkitOptionsWithValue.contains(argument) && i + 1 < arguments.size()) {
            ++i;
            continue;
        }
        return argument;
    }
    return std::nullopt;
}

void printTo(FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

// What each switch that takes the next argument needs after it, and that value named on its own.
struct Needs {
    QString what;  // "an output file"
    QString named; // "the output file"
};
std::optional<Needs> needsAfter(const QString& argument) {
    static const QList<std::pair<QString, Needs>> tools = {
        {u"--history-query"_s, {u"a database"_s, u"the database"_s}},
        {u"--history-export"_s, {u"an output file"_s, u"the output file"_s}},
        {u"--recognition-export"_s, {u"an output file"_s, u"the output file"_s}}};
    if (folderSwitches.contains(argument)) {
        return Needs{u"a folder"_s, u"the folder"_s};
    }
    for (const auto& [name, needs] : tools) {
        if (argument == name) {
            return needs;
        }
    }
    return std::nullopt;
}

// Whether the arguments end with `name` and hold a stray value before it: the user put the switch's value
// first ("velmora out.jsonl --history-export").
bool valueBeforeSwitch(const QStringList& arguments, const QString& name) {
    if (arguments.isEmpty() || arguments.last() != name) {
        return false;
    }
    const std::optional<QString> stray = firstUnknownArgument(arguments);
    return stray && !stray->startsWith(u'-');
}

// A mistake in the command: what is wrong, then the usage, on standard error.
int usageError(const QString& argument, const QStringList& arguments) {
    QString problem = u"velmora: unknown option \"%1\""_s.arg(argument);
    if (const std::optional<Needs> needs = needsAfter(argument)) {
        problem = valueBeforeSwitch(arguments, argument)
                      ? u"velmora: %1 must follow %2"_s.arg(needs->named, argument)
                      : u"velmora: %1 needs %2"_s.arg(argument, needs->what);
    }
    printTo(stderr, problem + u"\n\n"_s + CommandLine::usage());
    return 2;
}

// Asks the running application to show its window. It may still be starting (it takes the lock before it
// listens) or be ending (the lock then comes free, and this start becomes the application).
enum class Reopen { shown, becameTheApplication, noAnswer };
Reopen reopenRunningApplication() {
    constexpr int tryForMs = 5000;
    const QDeadlineTimer deadline(tryForMs);
    for (;;) {
        switch (InstanceChannel::send(InstanceChannel::reopenCommand, InstanceChannel::peerTimeoutMs)) {
        case InstanceChannel::Answer::done:
            return Reopen::shown;
        case InstanceChannel::Answer::unknownCommand:
            return Reopen::noAnswer;
        case InstanceChannel::Answer::noAnswer:
        case InstanceChannel::Answer::notListening:
            break;
        }
        if (SingleInstance::acquire()) {
            return Reopen::becameTheApplication;
        }
        if (deadline.hasExpired()) {
            return Reopen::noAnswer;
        }
        QThread::msleep(100);
    }
}

// Asks the running application to start or stop a round. One still launching (a key pressed while the
// application starts at login) holds the lock but listens only once its launch has finished: it is waited
// for, within a bound. Where nobody holds the lock nothing runs, and the command says so at once: a key bound
// to it must not hang.
int toggleRound(CommandLine::Mode mode) {
    constexpr int launchWaitMs = 10'000;
    const QString command = mode == CommandLine::Mode::toggleTranslation
                                ? InstanceChannel::toggleTranslationCommand
                                : InstanceChannel::toggleDictationCommand;
    const QDeadlineTimer deadline(launchWaitMs);
    for (;;) {
        // A loaded machine may answer late; it takes the command in as soon as it gets to it.
        const int answerWaitMs =
            int(std::max<qint64>(InstanceChannel::peerTimeoutMs, deadline.remainingTime()));
        switch (InstanceChannel::send(command, answerWaitMs)) {
        case InstanceChannel::Answer::done:
            return 0;
        case InstanceChannel::Answer::unknownCommand:
            printTo(
                stderr,
                u"velmora: the running Velmora does not take this command; quit it and start it again\n"_s);
            return 1;
        case InstanceChannel::Answer::noAnswer:
            // Taken in but not answered: it may still be carried out, so it is not sent again.
            printTo(stderr, u"velmora: Velmora did not answer in time\n"_s);
            return 1;
        case InstanceChannel::Answer::notListening:
            break;
        }
        if (!SingleInstance::heldElsewhere()) {
            printTo(stderr, u"velmora: Velmora is not running; start it, then run this command again\n"_s);
            return 1;
        }
        if (deadline.hasExpired()) {
            printTo(stderr, u"velmora: Velmora did not answer in time\n"_s);
            return 1;
        }
        QThread::msleep(50);
    }
}

// The folder after the first `name`, or none when the first one is the last argument (later ones never
// count).
std::optional<QString> valueAfterFirst(const QStringList& arguments, const QString& name) {
    const qsizetype at = arguments.indexOf(name);
    if (at < 0 || at + 1 >= arguments.size()) {
        return std::nullopt;
    }
    return arguments.at(at + 1);
}

// The tools take the arguments' own bytes: a path that is not UTF-8 must name the file the user named.
int runHistoryQuery(const QList<QByteArray>& arguments) {
    return HistoryLocalQuery::runQuery(arguments);
}

int runHistoryExport(const QList<QByteArray>& arguments) {
    return HistoryLocalQuery::runExport(arguments);
}

// The journal does its file work on its own queue, whose thread needs the application object.
int runRecognitionExport(const QList<QByteArray>& arguments, int argc, char** argv) {
    QCoreApplication application(argc, argv);
    AppWiring::installJournalCipher();
    return RecognitionDiagnostics::runExportCommand(arguments);
}

int runEvaluation(int argc, char** argv, const QString& folder) {
    return EvalRun::run(argc, argv, folder, viaBackend.load());
}

// The screenshot modes draw the real windows: the application object and the wiring as at launch. The
// offscreen modes need no display and render without one; the on-screen modes need one.
int renderSnapshot(CommandLine::Mode mode, const QString& folder, int argc, char** argv) {
    const bool onScreen =
        mode == CommandLine::Mode::snapshotLive || mode == CommandLine::Mode::snapshotWindow;
    const std::optional<QString> noDisplay = DisplayServer::openFailure();
    if (onScreen && noDisplay) {
        std::fprintf(stderr, "%s\n", noDisplay->toLocal8Bit().constData());
        return 1;
    }
    // As at launch: the uploads preview plays through ffmpeg, chosen before any media object.
    UploadVideoView::chooseMediaBackend();
    std::vector<char*> arguments(argv, argv + argc);
    char platformSwitch[] = "-platform";
    QByteArray platform = noDisplay ? QByteArray("offscreen") : DisplayServer::platform().toLocal8Bit();
    arguments.push_back(platformSwitch);
    arguments.push_back(platform.data());
    arguments.push_back(nullptr);
    int count = argc + 2;
    QApplication application(count, arguments.data());
    QApplication::setApplicationName(u"Velmora"_s);
    QApplication::setOrganizationDomain(u"velmora.app"_s);
    QApplication::setDesktopFileName(u"app.velmora.mac"_s);
    QApplication::setQuitOnLastWindowClosed(false);
    AppState::deferPermissionsRead();
    AppWiring::connectSubsystems();
    AppState::shared();
    switch (mode) {
    case CommandLine::Mode::snapshotBaseline:
        Snapshot::renderBaseline(folder);
        break;
    case CommandLine::Mode::snapshotLive:
        Snapshot::renderLive(folder);
        break;
    case CommandLine::Mode::snapshotWindow:
        Snapshot::renderMainWindow(folder);
        break;
    default:
        Snapshot::renderPages(folder);
        break;
    }
    return 0;
}

} // namespace

CommandLine::Decision CommandLine::decide(const QStringList& arguments) {
    // A tool's switch with nothing after it is a mistake in the command, as a folder switch's is.
    static const std::pair<QString, Mode> toolModes[] = {
        {u"--history-query"_s, Mode::historyQuery},
        {u"--history-export"_s, Mode::historyExport},
        {u"--recognition-export"_s, Mode::recognitionExport}};
    for (const auto& [name, mode] : toolModes) {
        if (arguments.contains(name)) {
            return arguments.last() == name ? Decision{Mode::usageError, name} : Decision{mode, {}};
        }
    }
    if (arguments.contains(u"--help"_s) || arguments.contains(u"-h"_s)) {
        return {Mode::help, {}};
    }
    if (arguments.contains(u"--version"_s)) {
        return {Mode::version, {}};
    }
    if (const auto unknown = firstUnknownArgument(arguments)) {
        // A value before a folder switch that ends the list is that switch's folder, put first.
        if (!unknown->startsWith(u'-') && folderSwitches.contains(arguments.last())) {
            return {Mode::usageError, arguments.last()};
        }
        return {Mode::usageError, *unknown};
    }
    if (const auto folder = valueAfterFirst(arguments, u"--eval"_s)) {
        return {Mode::eval, *folder, arguments.contains(u"--via-backend"_s)};
    }
    static const std::pair<QString, Mode> snapshots[] = {
        {u"--snapshot"_s, Mode::snapshotPages},
        {u"--snapshot-baseline"_s, Mode::snapshotBaseline},
        {u"--snapshot-live"_s, Mode::snapshotLive},
        {u"--snapshot-window"_s, Mode::snapshotWindow},
    };
    for (const auto& [name, mode] : snapshots) {
        if (const auto folder = valueAfterFirst(arguments, name)) {
            return {mode, *folder, false};
        }
    }
    if (arguments.contains(u"--eval-commands"_s)) {
        return {Mode::evalCommands, {}};
    }
    if (arguments.contains(u"--toggle-dictation"_s)) {
        return {Mode::toggleDictation, {}};
    }
    if (arguments.contains(u"--toggle-translation"_s)) {
        return {Mode::toggleTranslation, {}};
    }
    // A tool switch without its folder is a mistake in the command, not a request to start the application.
    for (const QString& name : folderSwitches) {
        if (arguments.contains(name)) {
            return {Mode::usageError, name};
        }
    }
    return {Mode::application, {}};
}

QString CommandLine::usage() {
    return uR"(Usage: velmora [OPTION | TOOL ARGUMENTS]
Starts Velmora, the dictation application; started again while it runs, it shows its window.

Options:
  -h, --help                         show this help and exit
      --version                      show the version and build and exit

Commands to the running Velmora (bind them to keys where its talk key is not heard, as on Wayland):
      --toggle-dictation             start a dictation, or stop the one under way (as the talk key)
      --toggle-translation           start a translation, or stop the one under way

Tools (each one runs on its own and exits):
      --history-query DATABASE       answer a JSON request read from standard input from DATABASE
      --history-export OUTPUT        write the local history to OUTPUT as JSON Lines
      --recognition-export OUTPUT    write the recognition diagnostics to OUTPUT as JSON
      --eval FOLDER [--via-backend]  run the clips of FOLDER through the recognizer, print results
      --eval-commands                check the voice commands against their built-in cases
      --snapshot FOLDER              render the pages, settings and onboarding to PNG files
      --snapshot-baseline FOLDER     render the pages and every settings section in light
      --snapshot-window FOLDER       render the real main window, placed off screen
      --snapshot-live FOLDER         capture the real windows as the X server shows them
)"_s;
}

QString CommandLine::versionText() {
    QString text = u"Velmora %1 (build %2)\n"_s.arg(QString::fromUtf8(BuildInfo::version),
                                                    QString::fromUtf8(BuildInfo::buildNumber));
    const QString stamp = QString::fromUtf8(BuildInfo::buildStamp).trimmed();
    if (!stamp.isEmpty() && stamp != u"VL_BUILD_STAMP"_s) {
        text += stamp + u'\n';
    }
    return text;
}

bool CommandLine::runsBesideApplication(Mode mode) {
    switch (mode) {
    case Mode::historyQuery:
    case Mode::historyExport:
    case Mode::recognitionExport:
    case Mode::eval:
    case Mode::toggleDictation:
    case Mode::toggleTranslation:
        return true;
    default:
        return false;
    }
}

bool CommandLine::evalViaBackend() {
    return viaBackend.load();
}

std::optional<int> CommandLine::dispatch(int argc, char** argv) {
    QStringList arguments;
    QList<QByteArray> native;
    arguments.reserve(argc);
    native.reserve(argc);
    for (int i = 0; i < argc; ++i) {
        native.append(QByteArray(argv[i]));
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    const Decision decision = decide(arguments);
    if (decision.mode == Mode::toggleDictation || decision.mode == Mode::toggleTranslation) {
        return toggleRound(decision.mode);
    }
    if (runsBesideApplication(decision.mode)) {
        // A command the user typed is the user's own need of the keychain: a locked keyring may ask to be
        // unlocked, once, even though the tool works on the main thread.
        Keychain::current().allowPrompt();
    }
    switch (decision.mode) {
    case Mode::help:
        printTo(stdout, usage());
        return 0;
    case Mode::version:
        printTo(stdout, versionText());
        return 0;
    case Mode::usageError:
        return usageError(decision.path, arguments);
    case Mode::historyQuery:
        return runHistoryQuery(native);
    case Mode::historyExport:
        return runHistoryExport(native);
    case Mode::recognitionExport:
        return runRecognitionExport(native, argc, argv);
    case Mode::eval:
        viaBackend = decision.viaBackend;
        return runEvaluation(argc, argv, decision.path);
    default:
        break;
    }
    if (!SingleInstance::acquire()) {
        // Every launcher click starts a process: for the application, a second start is a request to see it.
        const Reopen reopened =
            decision.mode == Mode::application ? reopenRunningApplication() : Reopen::noAnswer;
        if (reopened == Reopen::shown) {
            return 0;
        }
        if (reopened == Reopen::noAnswer) {
            std::fputs(SingleInstance::alreadyRunningMessage, stderr);
            std::fflush(stderr);
            return 1;
        }
    }
    switch (decision.mode) {
    case Mode::snapshotPages:
    case Mode::snapshotBaseline:
    case Mode::snapshotLive:
    case Mode::snapshotWindow:
        return renderSnapshot(decision.mode, decision.path, argc, argv);
    case Mode::evalCommands:
        // 0 when every self-test case passed.
        return VoiceCommand::selfCheck() ? 0 : 1;
    default:
        return std::nullopt;
    }
}

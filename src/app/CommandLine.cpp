#include "app/CommandLine.h"

#include "app/AppWiring.h"
#include "app/SingleInstance.h"
#include "cleanup/VoiceCommand.h"
#include "core/AppState.h"
#include "history/HistoryLocalQuery.h"
#include "platform/DisplayServer.h"
#include "platform/Keychain.h"
#include "speech/RecognitionDiagnostics.h"
#include "tools/EvalRun.h"
#include "tools/Snapshot.h"
#include "ui/UploadVideoView.h"

#include <QApplication>
#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdio>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

std::atomic<bool> viaBackend{false};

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
    if (arguments.contains(u"--history-query"_s)) {
        return {Mode::historyQuery, {}};
    }
    if (arguments.contains(u"--history-export"_s)) {
        return {Mode::historyExport, {}};
    }
    if (arguments.contains(u"--recognition-export"_s)) {
        return {Mode::recognitionExport, {}};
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
    return {Mode::application, {}};
}

bool CommandLine::runsBesideApplication(Mode mode) {
    switch (mode) {
    case Mode::historyQuery:
    case Mode::historyExport:
    case Mode::recognitionExport:
    case Mode::eval:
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
    if (runsBesideApplication(decision.mode)) {
        // A command the user typed is the user's own need of the keychain: a locked keyring may ask to be
        // unlocked, once, even though the tool works on the main thread.
        Keychain::current().allowPrompt();
    }
    switch (decision.mode) {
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
        std::fputs(SingleInstance::alreadyRunningMessage, stderr);
        std::fflush(stderr);
        return 1;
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

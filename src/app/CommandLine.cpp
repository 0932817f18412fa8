#include "app/CommandLine.h"

#include "cleanup/VoiceCommand.h"

#include <QString>
#include <QStringList>

using namespace Qt::Literals::StringLiterals;

namespace {

bool hasSwitch(const QStringList& arguments, const QString& name) {
    return arguments.contains(name);
}

// The voice-command self-test: 0 when every case passed.
std::optional<int> voiceCommandSelfCheck(const QStringList& arguments) {
    if (!hasSwitch(arguments, u"--eval-commands"_s)) {
        return std::nullopt;
    }
    return VoiceCommand::selfCheck() ? 0 : 1;
}

using Step = std::optional<int> (*)(const QStringList&);

// Tried in this order; the first that applies decides. The history tools, the recognition-diagnostics export
// and the evaluation run go first, since they may run beside a running application; then the check that
// refuses a second instance; then the screenshot switches; then the self-test below.
const Step steps[] = {
    voiceCommandSelfCheck,
};

} // namespace

std::optional<int> CommandLine::dispatch(int argc, char** argv) {
    QStringList arguments;
    arguments.reserve(argc);
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    for (Step step : steps) {
        if (const auto status = step(arguments)) {
            return status;
        }
    }
    return std::nullopt;
}

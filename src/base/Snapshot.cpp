#include "base/Snapshot.h"

#include <QFile>
#include <QList>

namespace Snapshot {

bool isActive() {
    // The process's own arguments, as the kernel keeps them: right also before the application object exists
    // (stores made early ask), where QCoreApplication::arguments() would answer nothing.
    static const bool active = [] {
        QFile file(QStringLiteral("/proc/self/cmdline"));
        if (!file.open(QIODevice::ReadOnly)) {
            return false;
        }
        const QList<QByteArray> arguments = file.readAll().split('\0');
        return std::any_of(arguments.begin(), arguments.end(),
                           [](const QByteArray& argument) { return argument.startsWith("--snapshot"); });
    }();
    return active;
}

} // namespace Snapshot

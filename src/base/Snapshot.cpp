#include "base/Snapshot.h"

#include <QCoreApplication>
#include <QStringList>

namespace Snapshot {

bool isActive() {
    static const bool active = [] {
        const QStringList arguments = QCoreApplication::arguments();
        return std::any_of(arguments.begin(), arguments.end(),
                           [](const QString& argument) { return argument.startsWith(u"--snapshot"); });
    }();
    return active;
}

} // namespace Snapshot

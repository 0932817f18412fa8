/*
 * Swaps the home and XDG variables of the whole process. The constructor saves the current values,
 * creates a private runtime folder, sets the variables and runs the hooks; the destructor restores
 * them, runs the hooks again and only then deletes the folder. settleEnvironment() belongs before
 * all that, while the program still has one thread.
 */
#include "support/TempHome.h"

#include <QDir>

#include <cstdlib>
#include <ftw.h>
#include <utility>

namespace {
// A nonzero result would end the walk, so a failed removal is passed over and the rest still goes.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

// The constructor saves just these, so a variable it sets must be listed here to be restored.
const char* const variables[] = {"HOME",           "XDG_DATA_HOME",   "XDG_STATE_HOME",
                                 "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"};
} // namespace

void TempHome::settleEnvironment() {
    const QByteArray home =
        qEnvironmentVariableIsEmpty("HOME") ? QFile::encodeName(QDir::homePath()) : qgetenv("HOME");
    const std::pair<const char*, QByteArray> defaults[] = {
        {"HOME", home},
        {"XDG_DATA_HOME", home + "/.local/share"},
        {"XDG_STATE_HOME", home + "/.local/state"},
        {"XDG_CACHE_HOME", home + "/.cache"},
        {"XDG_CONFIG_HOME", home + "/.config"},
    };
    for (const auto& [name, value] : defaults) {
        if (!qEnvironmentVariableIsSet(name)) {
            qputenv(name, value);
        }
    }
    if (!qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) {
        // Without a session there is no runtime folder: a private one, as a session would give.
        QByteArray runtime = QDir::tempPath().toLocal8Bit() + "/velmora-test-run-XXXXXX";
        // mkdtemp() writes the folder's final name over the X's in `runtime`.
        if (mkdtemp(runtime.data()) != nullptr) {
            qputenv("XDG_RUNTIME_DIR", runtime);
        }
    }
}

HookList<>& TempHome::homeChanged() {
    static HookList<> hooks;
    return hooks;
}

TempHome::TempHome() {
    for (const char* name : variables) {
        // nullopt marks a variable that was unset, which the destructor unsets again; an empty one
        // comes back empty.
        m_saved.insert(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    }
    const QString root = m_dir.path();
    const QString runtime = root + QStringLiteral("/run");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", QFile::encodeName(root));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/.local/share")));
    qputenv("XDG_STATE_HOME", QFile::encodeName(root + QStringLiteral("/.local/state")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(root + QStringLiteral("/.cache")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + QStringLiteral("/.config")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    homeChanged().run();
}

TempHome::~TempHome() {
    for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
        if (it.value()) {
            qputenv(it.key().constData(), *it.value());
        } else {
            qunsetenv(it.key().constData());
        }
    }
    homeChanged().run();
    removeTree(m_dir.path());
}

// Goes depth first, since a folder must be empty to be removed, and does not follow symbolic
// links, so their targets outside the tree stay.
void TempHome::removeTree(const QString& path) {
    // Byte by byte: QTemporaryDir cannot remove a name that is not UTF-8, and some tests plant such names.
    ::nftw(QFile::encodeName(path).constData(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

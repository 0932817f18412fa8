#pragma once

#include "base/HookList.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>
#include <optional>

// Points HOME and the XDG folders at a fresh temporary folder for the life of the object, then restores them
// and removes everything below it.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    // Runs after the variables are set and after they are restored: stores that read the home folder (the
    // settings store) register here to start afresh.
    static HookList<>& homeChanged();

    // Gives every variable a TempHome sets a value before any thread starts. Setting a variable that is
    // already there replaces it in place; adding one can move the environment while another thread (a
    // library's own, such as the audio client's) is reading it, so a test program never adds one later.
    static void settleEnvironment();

    // Removes a folder and everything below it, names that are not UTF-8 included; what cannot be removed
    // stays.
    static void removeTree(const QString& path);

    QString path() const { return m_dir.path(); }
    // A path below the temporary home.
    QString file(const QString& relative) const { return m_dir.filePath(relative); }

private:
    QTemporaryDir m_dir;
    QMap<QByteArray, std::optional<QByteArray>> m_saved;
};

#pragma once

#include <QMap>
#include <QString>

namespace SupportDiagnostics {

// The developer's own service keys and switches: KEY=VALUE lines of "velmora.env" in a folder below the home
// folder (BuildInfo::developerEnvDir). Read afresh on every call; empty when the file is absent, unreadable
// or not UTF-8.
using DeveloperEnv = QMap<QString, QString>;
DeveloperEnv loadDeveloperEnv();
QString developerEnvFileURL();

} // namespace SupportDiagnostics

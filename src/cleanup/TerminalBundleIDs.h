#pragma once

#include <QSet>
#include <QString>

// The terminal applications (by bundle identifier) in which voice commands are active; writing styles count
// them as code applications too. Built once on first use.
const QSet<QString>& terminalBundleIDs();

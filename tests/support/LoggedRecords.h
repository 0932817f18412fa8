#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

// The diagnostics log's records with this event name written so far (the log is flushed first).
QList<QJsonObject> loggedRecords(const QString& event);

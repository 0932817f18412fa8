/*
 * Reads the diagnostics log back as JSON objects, one per line, and keeps those whose event
 * matches, in file order; a log that cannot be opened gives an empty list.
 */
#include "support/LoggedRecords.h"

#include "base/SupportDiagnostics.h"

#include <QFile>
#include <QJsonDocument>

QList<QJsonObject> loggedRecords(const QString& event) {
    SupportDiagnostics::flush();
    QFile file(SupportDiagnostics::logFileURL());
    QList<QJsonObject> records;
    if (!file.open(QIODevice::ReadOnly)) {
        return records;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        // A line that does not parse, such as the empty piece after the last newline, becomes an
        // empty object and matches no named event.
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        if (record.value(QStringLiteral("event")).toString() == event) {
            records.append(record);
        }
    }
    return records;
}

#pragma once

#include <QList>
#include <QString>

struct PersonalLearningRow;
struct PersonalLocalOperation;

// The sources of an owner's learning rows written directly, as another process of the product leaves them:
// sealed inbox files and the sealed learning projection. Each file is written aside and renamed into place
// (so a rewrite always changes its stamp), without the cost of syncing it to disk.
namespace PersonalSourceFiles {

QString inboxFolder(const QString& owner);
QString projectionPath(const QString& owner);

void writeInboxFile(const PersonalLocalOperation& operation, const QString& owner);
// Writes `count` operations, each setting a new "words" entity, with ids and clocks that sort after those of
// earlier calls.
void writeInboxFiles(int count, const QString& owner);
void writeProjection(const QList<PersonalLearningRow>& rows, const QString& owner);

} // namespace PersonalSourceFiles

#pragma once

#include <QByteArray>

struct PersonalLearningRow;
struct PersonalLegacyMigration;
struct PersonalLocalOperation;
struct PersonalOperation;
struct PersonalRecord;
struct PersonalSyncState;

// Writes the personal store's values as JSON straight into a buffer, byte for byte as Json::encodeOrThrow
// writes their toJson trees (keys in ascending UTF-8 byte order, "\/", UTF-8 as is), without building the
// trees: the repository of a large dictionary is saved on every change.
namespace PersonalJsonWriter {

void append(QByteArray& out, const PersonalLocalOperation& operation);
void append(QByteArray& out, const PersonalOperation& operation);
void append(QByteArray& out, const PersonalRecord& record);
void append(QByteArray& out, const PersonalLearningRow& row);
void append(QByteArray& out, const PersonalLegacyMigration& migration);
void append(QByteArray& out, const PersonalSyncState& state);

} // namespace PersonalJsonWriter

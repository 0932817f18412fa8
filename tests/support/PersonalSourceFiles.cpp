/*
 * Builds an owner's sealed files the short way, from operation or row to encoded bytes, to sealed
 * bytes, to a file renamed into place. Inbox operations get one file each, named by their id,
 * while the projection is a single file holding a JSON array of rows. The writers for the inbox
 * create its folder; writeProjection expects the owner's folder to exist already. A file that
 * cannot be written or renamed ends the call with an exception.
 */
#include "support/PersonalSourceFiles.h"

#include "base/Crypto.h"
#include "base/Json.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalModel.h"
#include "personal/PersonalStorage.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <atomic>
#include <stdexcept>

namespace PersonalSourceFiles {

namespace {
void writeAside(const QString& path, const QByteArray& data) {
    const QString temporary = path + QStringLiteral(".writing");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size()) {
        throw std::runtime_error("cannot write a source file");
    }
    // Pushes out QFile's buffer before the file takes its final name.
    file.close();
    // QFile::rename refuses to replace an existing file, so the old one has to go first.
    QFile::remove(path);
    if (!QFile::rename(temporary, path)) {
        throw std::runtime_error("cannot rename a source file");
    }
}
} // namespace

QString inboxFolder(const QString& owner) {
    return PersonalStorage::folder(owner) + QStringLiteral("/inbox");
}

QString projectionPath(const QString& owner) {
    // The file name is the hash of a fixed label, so only the folder part depends on the owner.
    return PersonalStorage::folder(owner) + u'/' +
           Crypto::sha256Hex(QByteArrayLiteral("learning-projection")) + QStringLiteral(".sealed");
}

void writeInboxFile(const PersonalLocalOperation& operation, const QString& owner) {
    QDir().mkpath(inboxFolder(owner));
    // The last argument joins owner and operation id: owner "a" with id "x" gives "a|x".
    const QByteArray sealed = PersonalCrypto::seal(operation.encoded(), PersonalCrypto::key(owner),
                                                   (owner % u'|' % operation.id).toUtf8());
    writeAside(inboxFolder(owner) + u'/' + operation.id + QStringLiteral(".sealed"), sealed);
}

void writeInboxFiles(int count, const QString& owner) {
    // Shared by all calls and owners in the process, and atomic, so that no two operations get the
    // same number even from several threads.
    static std::atomic<qint64> next{1'000'000};
    const QByteArray key = PersonalCrypto::key(owner);
    QDir().mkpath(inboxFolder(owner));
    for (int i = 0; i < count; ++i) {
        const qint64 n = next++;
        PersonalLocalOperation operation;
        // Zero padding to 12 digits makes text order agree with number order: 1000000 becomes
        // "bulk-000001000000", which sorts before "bulk-000001000001".
        operation.id = QStringLiteral("bulk-%1").arg(n, 12, 10, QLatin1Char('0'));
        operation.category = PersonalCategory::Words;
        operation.entity = PersonalStorage::entityID(PersonalCategory::Words, operation.id);
        operation.kind = QStringLiteral("set");
        operation.clock = n;
        operation.deviceId = QStringLiteral("device-a");
        operation.fields = {{QStringLiteral("text"), PersonalValue::string(operation.id)},
                            {QStringLiteral("count"), PersonalValue::number(1)}};
        const QByteArray sealed =
            PersonalCrypto::seal(operation.encoded(), key, (owner % u'|' % operation.id).toUtf8());
        writeAside(inboxFolder(owner) + u'/' + operation.id + QStringLiteral(".sealed"), sealed);
    }
}

void writeProjection(const QList<PersonalLearningRow>& rows, const QString& owner) {
    Json::Value array = Json::Value::array();
    for (const PersonalLearningRow& row : rows) {
        array.push_back(row.toJson());
    }
    const QByteArray sealed = PersonalCrypto::seal(Json::encodeOrThrow(array), PersonalCrypto::key(owner),
                                                   (owner + QStringLiteral("|learning-projection")).toUtf8());
    writeAside(projectionPath(owner), sealed);
}

} // namespace PersonalSourceFiles

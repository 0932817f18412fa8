/*
 * Reads expected bytes from the source tree and builds local operations whose entity comes from
 * the same PersonalStorage::entityID the store offers.
 */
#include "PersonalTestSupport.h"

#include "personal/PersonalStorage.h"

#include <QFile>

namespace PersonalTest {

QByteArray golden(const char* name) {
    QFile file(QStringLiteral(VELMORA_SOURCE_DIR "/tests/personal/golden/") + QString::fromUtf8(name));
    // A file that cannot be opened gives the same empty bytes as an empty one.
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QByteArray bytes = file.readAll();
    // Every trailing line feed goes, so "ab\n\n" gives "ab".
    while (bytes.endsWith('\n')) {
        bytes.chop(1);
    }
    return bytes;
}

PersonalLocalOperation operation(const QString& id, qint64 clock, const QString& key,
                                 const PersonalValues& fields, const QString& kind, qint64 generation,
                                 PersonalCategory category, const QString& deviceId) {
    PersonalLocalOperation op;
    op.id = id;
    op.category = category;
    op.entity = PersonalStorage::entityID(category, key);
    op.kind = kind;
    op.generation = generation;
    op.clock = clock;
    op.deviceId = deviceId;
    op.fields = fields;
    return op;
}

} // namespace PersonalTest

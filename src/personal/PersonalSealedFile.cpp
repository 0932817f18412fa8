/*
 * Stores values as encrypted files, one per owner and name. Saving encodes the value to JSON,
 * seals it with the owner's key and replaces the file; loading reads, opens and leaves decoding to
 * the caller's type. A process-wide table, guarded by one mutex, remembers the digest and file
 * stamp of each save, so unchanged values are not written again. That works because the set
 * encoding gives equal sets equal bytes. Each entry point that reads or writes a file's content by
 * name first applies the app extension rules.
 */
#include "personal/PersonalSealedFile.h"

#include "base/AtomicFile.h"
#include "base/Crypto.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalJson.h"
#include "personal/PersonalJsonWriter.h"
#include "personal/PersonalReadProjectionCache.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalSyncState.h"

#include <QHash>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace {
// Shared state of the host application: an extension asking for either gets an exception, not a
// silent skip.
const QStringList repositoryNames = {QStringLiteral("repository"), QStringLiteral("learning-projection")};
const QStringList legacyTypingNames = {
    QStringLiteral("learnedWords"), QStringLiteral("englishTypingHabits.v1"),
    QStringLiteral("pinyinAssociations.v1"), QStringLiteral("legacy-typing-claim")};

// False when an app extension must leave the file alone; throws when it must not touch it at all.
bool extensionMayUse(const QString& name) {
    if (PersonalStorage::isHostApp()) {
        return true;
    }
    if (repositoryNames.contains(name)) {
        throw PersonalCrypto::Failure::storage(
            QStringLiteral("the repository belongs to the host application"));
    }
    return !legacyTypingNames.contains(name);
}

QByteArray encodeJson(const Json::Value& json) {
    return Json::encodeOrThrow(json);
}

// What this process last saved to each sealed file: the digest of the plaintext and the file's stamp right
// after. While the file keeps that stamp, saving the same plaintext again changes nothing and is skipped.
// A leaf lock: nothing else is locked while it is held.
struct Saved {
    // A digest is enough to recognise the same plaintext and avoids keeping the plaintext itself
    // in memory.
    QByteArray digest;
    PersonalReadProjectionCache::Stamp stamp;
};

std::mutex& savedMutex() {
    static auto* mutex = new std::mutex; // never destroyed: queues may still save while the process ends
    return *mutex;
}

// Keyed by full path, so the same name under two owners has two entries. Use it only while holding
// savedMutex.
QHash<QString, Saved>& savedFiles() {
    static auto* saved = new QHash<QString, Saved>;
    return *saved;
}

// Turns a failed stamp into none, which equals no remembered stamp; a missing file therefore
// counts as changed and is written.
std::optional<PersonalReadProjectionCache::Stamp> stampOf(const QString& path) {
    try {
        return PersonalStorage::fileStamp(path, true);
    } catch (const std::exception&) {
        return std::nullopt; // not a plain file of ours: saved anew
    }
}
} // namespace

namespace PersonalSealedFile {

QString fileName(const QString& name) {
    return Crypto::sha256Hex(name.toUtf8()) + QStringLiteral(".sealed");
}

// Binds a sealed file to its owner and name: the bytes of one file copied over another do not open
// there, even under the same key. Changing this format makes existing files unopenable.
QByteArray associatedData(const QString& owner, const QString& name) {
    return (owner % u'|' % name).toUtf8();
}

// Takes an encoder rather than bytes, so a name the extension must leave alone costs no encoding.
void saveEncoded(const QString& name, const std::optional<QString>& owner,
                 const std::function<QByteArray()>& encode) {
    if (!extensionMayUse(name)) {
        return;
    }
    const QString resolved = owner.value_or(PersonalStorage::activeOwner());
    // Encoding, hashing and fetching the key come before the lock, which keeps the caller's code
    // from running while it is held.
    const QByteArray json = encode();
    const QByteArray digest = Crypto::sha256(json);
    const QString path = PersonalStorage::folder(resolved) + u'/' + fileName(name);
    const QByteArray key = PersonalCrypto::key(resolved);
    // Held across the write and its stamp, so that two saves of one file cannot pair one's digest with the
    // other's stamp.
    std::lock_guard lock(savedMutex());
    const auto last = savedFiles().constFind(path);
    // Both tests are needed: the digest shows that the value is the same, and the stamp that
    // nobody has replaced or removed the file since.
    if (last != savedFiles().constEnd() && last->digest == digest && stampOf(path) == last->stamp) {
        return;
    }
    // Forgotten before the write, so if store throws, no old entry remains and the next save
    // writes again.
    savedFiles().remove(path);
    store(json, key, name, resolved);
    // Without a stamp nothing is remembered, and the next save simply writes the file again.
    if (const std::optional<PersonalReadProjectionCache::Stamp> stamp = stampOf(path)) {
        savedFiles().insert(path, {digest, *stamp});
    }
}

// Compares attributes only and neither reads nor opens the file. The answer holds for the moment
// of the call, since another process may write right after.
bool stillAsSaved(const QString& name, const QString& owner) {
    const QString path = PersonalStorage::folder(owner) + u'/' + fileName(name);
    std::lock_guard lock(savedMutex());
    const auto last = savedFiles().constFind(path);
    return last != savedFiles().constEnd() && stampOf(path) == last->stamp;
}

std::optional<QByteArray> loadEncoded(const QString& name, const std::optional<QString>& owner) {
    if (!extensionMayUse(name)) {
        return std::nullopt;
    }
    const QString resolved = owner.value_or(PersonalStorage::activeOwner());
    // Read before the key is requested, so a missing file returns none without touching the key.
    const auto stored = readStored(name, resolved);
    if (!stored) {
        return std::nullopt;
    }
    return openStored(*stored, PersonalCrypto::key(resolved), name, resolved);
}

// Gives the sealed bytes; a caller can compare them with bytes it kept and skip opening when they
// are equal.
std::optional<QByteArray> readStored(const QString& name, const QString& owner) {
    if (!extensionMayUse(name)) {
        return std::nullopt;
    }
    return AtomicFile::read(PersonalStorage::folder(owner) + u'/' + fileName(name));
}

QByteArray openStored(const QByteArray& stored, const QByteArray& key, const QString& name,
                      const QString& owner) {
    return PersonalCrypto::open(stored, key, associatedData(owner, name));
}

// Does not update the table of saves, so after a direct call stillAsSaved does not vouch for the
// new file. An extension that must leave the name alone gets an empty array and nothing is
// written.
QByteArray store(const QByteArray& json, const QByteArray& key, const QString& name, const QString& owner) {
    if (!extensionMayUse(name)) {
        return {};
    }
    const QByteArray sealed = PersonalCrypto::seal(json, key, associatedData(owner, name));
    AtomicFile::writeOrThrow(PersonalStorage::folder(owner) + u'/' + fileName(name), sealed);
    return sealed;
}

} // namespace PersonalSealedFile

QByteArray PersonalSealedCoding<QSet<QString>>::encode(const QSet<QString>& value) {
    // A QSet has no fixed iteration order; without sorting, the same set could encode differently
    // and defeat the digest comparison in saveEncoded.
    QStringList sorted(value.cbegin(), value.cend());
    sorted.sort();
    Json::Value json = Json::Value::array();
    for (const QString& text : std::as_const(sorted)) {
        json.push_back(Json::fromString(text));
    }
    return encodeJson(json);
}

QSet<QString> PersonalSealedCoding<QSet<QString>>::decode(const QByteArray& json) {
    QSet<QString> set;
    PersonalJson::forEachElement(PersonalJson::parseOrThrow(json), [&](const Json::Value& element) {
        // One element of another type fails the whole decode rather than being dropped. Repeated
        // texts merge into one.
        if (!element.is_string()) {
            throw Json::DecodeError("set element is not text");
        }
        set.insert(Json::toQString(element));
    });
    return set;
}

// QMap iterates in key order, so no sorting is needed here.
QByteArray PersonalSealedCoding<QMap<QString, qint64>>::encode(const QMap<QString, qint64>& value) {
    return encodeJson(PersonalJson::integersJson(value));
}

QMap<QString, qint64> PersonalSealedCoding<QMap<QString, qint64>>::decode(const QByteArray& json) {
    return PersonalJson::integersFromJson(PersonalJson::parseOrThrow(json));
}

QByteArray PersonalSealedCoding<bool>::encode(bool value) {
    return encodeJson(Json::Value(value));
}

bool PersonalSealedCoding<bool>::decode(const QByteArray& json) {
    const Json::Value value = PersonalJson::parseOrThrow(json);
    // Checked explicitly, so 0, 1 or null is refused instead of being read as a truth value.
    if (!value.is_boolean()) {
        throw Json::DecodeError("value is not a boolean");
    }
    return value.get<bool>();
}

// JSON has no binary type, so the bytes travel as base64 text inside a JSON string.
QByteArray PersonalSealedCoding<QByteArray>::encode(const QByteArray& value) {
    return encodeJson(Json::fromData(value));
}

QByteArray PersonalSealedCoding<QByteArray>::decode(const QByteArray& json) {
    const auto data = Json::toData(PersonalJson::parseOrThrow(json));
    if (!data) {
        throw Json::DecodeError("value is not base64 data");
    }
    return *data;
}

// Appends each row's text straight to the output instead of building a JSON tree of the whole list
// first.
QByteArray PersonalSealedCoding<QList<PersonalLearningRow>>::encode(const QList<PersonalLearningRow>& value) {
    QByteArray out;
    // Two bytes for the brackets and an estimate of 200 per row, so 3 rows reserve 602. Longer
    // rows only cost a reallocation.
    out.reserve(2 + value.size() * 200);
    out += '[';
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        PersonalJsonWriter::append(out, value[i]);
    }
    out += ']';
    return out;
}

// Parses the whole array at once and returns all rows or throws; PersonalStorage::streamRows reads
// the same form row by row.
QList<PersonalLearningRow> PersonalSealedCoding<QList<PersonalLearningRow>>::decode(const QByteArray& json) {
    QList<PersonalLearningRow> rows;
    PersonalJson::forEachElement(PersonalJson::parseOrThrow(json), [&](const Json::Value& element) {
        rows.append(PersonalLearningRow::fromJson(element));
    });
    return rows;
}

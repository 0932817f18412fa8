#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

struct PersonalLearningRow;
struct PersonalSyncState;

// How a value type is stored in a sealed file: its JSON bytes. A type with `QByteArray encoded() const` and
// `static T decode(const QByteArray&)` (throwing Json::DecodeError) needs nothing more; the top-level forms
// below are built in.
template <typename T>
struct PersonalSealedCoding {
    static QByteArray encode(const T& value) { return value.encoded(); }
    static T decode(const QByteArray& json) { return T::decode(json); }
};

template <>
struct PersonalSealedCoding<QSet<QString>> { // an array of strings
    static QByteArray encode(const QSet<QString>& value);
    static QSet<QString> decode(const QByteArray& json);
};
template <>
struct PersonalSealedCoding<QMap<QString, qint64>> { // an object of integers
    static QByteArray encode(const QMap<QString, qint64>& value);
    static QMap<QString, qint64> decode(const QByteArray& json);
};
template <>
struct PersonalSealedCoding<bool> { // the bare literal
    static QByteArray encode(bool value);
    static bool decode(const QByteArray& json);
};
template <>
struct PersonalSealedCoding<QByteArray> { // one base64 string
    static QByteArray encode(const QByteArray& value);
    static QByteArray decode(const QByteArray& json);
};
template <>
struct PersonalSealedCoding<QList<PersonalLearningRow>> { // an array of row objects
    static QByteArray encode(const QList<PersonalLearningRow>& value);
    static QList<PersonalLearningRow> decode(const QByteArray& json);
};

// Whole values of personal state, each stored as one sealed file of its owner: the JSON of the value sealed
// under the owner's personal key with the associated data owner + "|" + name, in the owner's folder under a
// name that does not reveal the value's name. Without an owner the active owner is meant. Every failure is
// passed on (the key's, AES-GCM's CipherError for a file that does not open, Json::DecodeError, PosixError);
// a failed save leaves the previous file, a failed load returns no partial value.
//
// In an app extension "repository" and "learning-projection" are refused with
// PersonalCrypto::Failure::storage, and the legacy typing files ("learnedWords", "englishTypingHabits.v1",
// "pinyinAssociations.v1", "legacy-typing-claim") are neither written nor read.
namespace PersonalSealedFile {

// The file's name: lower-case hex SHA-256 of the UTF-8 name, then ".sealed".
QString fileName(const QString& name);
QByteArray associatedData(const QString& owner, const QString& name);

void saveEncoded(const QString& name, const std::optional<QString>& owner,
                 const std::function<QByteArray()>& encode);
// The opened JSON, or none when there is no such file (no key is read or created then).
std::optional<QByteArray> loadEncoded(const QString& name, const std::optional<QString>& owner);

// The same steps apart, for a caller that keeps a decoded value beside the bytes it came from: the file's
// bytes as stored (none when there is no such file), opening them with the owner's key, and sealing JSON
// with that key into the file, which gives the bytes stored.
std::optional<QByteArray> readStored(const QString& name, const QString& owner);
QByteArray openStored(const QByteArray& stored, const QByteArray& key, const QString& name,
                      const QString& owner);
QByteArray store(const QByteArray& json, const QByteArray& key, const QString& name, const QString& owner);

// Whether the file still holds what this process last saved to it (by save or saveEncoded): its stamp is
// the one taken right after that save. False for a file this process has not saved, or one removed or
// written since.
bool stillAsSaved(const QString& name, const QString& owner);

template <typename T>
void save(const T& value, const QString& name, const std::optional<QString>& owner = std::nullopt) {
    saveEncoded(name, owner, [&] { return PersonalSealedCoding<T>::encode(value); });
}

template <typename T>
std::optional<T> load(const QString& name, const std::optional<QString>& owner = std::nullopt) {
    const auto json = loadEncoded(name, owner);
    if (!json) {
        return std::nullopt;
    }
    return PersonalSealedCoding<T>::decode(*json);
}

} // namespace PersonalSealedFile

/*
 * Keeps typed settings in memory and mirrors the stored ones to a JSON file. Loading decodes the
 * whole file into variants; a change is checked for being encodable, put in the map, written out
 * with all the others and then announced. The typed getters go through value(), which prefers
 * stored values to registered ones, and then check the type. One recursive mutex guards the state,
 * and the functions ending in Locked expect it to be held. Flags set while loading decide whether
 * later writes may touch the file, and an open batch postpones them.
 */
#include "platform/Defaults.h"

#include "base/AtomicFile.h"
#include "base/Json.h"
#include "base/Paths.h"
#include "base/PosixError.h"
#include "base/SupportDiagnostics.h"

#include <nlohmann/json.hpp>

#include <QFile>
#include <QFileInfo>

#include <utility>

// File format: one JSON object of key to value. Booleans, numbers, texts and lists are plain JSON; an integer
// is a JSON integer and a double always has a fraction or exponent. Data is {"$data": base64} and a
// dictionary
// {"$dictionary": {...}}, so both read back with their type.
namespace {
// A user's dictionary may itself have a key "$data": it is written inside its own "$dictionary"
// wrapper, and decodeMap takes the keys in there as plain keys, so the two cannot be confused.
constexpr char dataTag[] = "$data";
constexpr char dictionaryTag[] = "$dictionary";

// Each list or dictionary level takes one or two JSON levels (a dictionary is wrapped in its tag object), so
// this many always fit the depth that JSON files may have.
constexpr int maxNesting = Json::maxDepth / 2;

// Declared ahead because encodeMap and encodeValue call each other.
std::optional<Json::Value> encodeValue(const QVariant& value, int depth = 0);

// One value that cannot be encoded fails the whole map, so no key is dropped silently from what is
// written.
std::optional<Json::Value> encodeMap(const QVariantMap& map, int depth) {
    if (depth >= maxNesting) {
        return std::nullopt;
    }
    Json::Value object = Json::Value::object();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        auto encoded = encodeValue(it.value(), depth + 1);
        if (!encoded) {
            return std::nullopt;
        }
        object[it.key().toStdString()] = std::move(*encoded);
    }
    return object;
}

std::optional<Json::Value> encodeValue(const QVariant& value, int depth) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return Json::Value(value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        // Each of these types fits in 64 signed bits; the largest 32-bit UInt, 4294967295, does
        // too.
        return Json::Value(value.toLongLong());
    case QMetaType::ULongLong: {
        const qulonglong u = value.toULongLong();
        // Anything above 9223372036854775807 is refused, because the cast below would turn it into
        // a negative number.
        if (u > qulonglong(std::numeric_limits<qint64>::max())) {
            return std::nullopt;
        }
        return Json::Value(qint64(u));
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // JSON has no form for infinity or NaN.
        if (!std::isfinite(d)) {
            return std::nullopt;
        }
        return Json::Value(d);
    }
    case QMetaType::QString:
        return Json::fromString(value.toString());
    case QMetaType::QStringList: {
        Json::Value list = Json::Value::array();
        for (const QString& s : value.toStringList()) {
            list.push_back(Json::fromString(s));
        }
        return list;
    }
    case QMetaType::QByteArray:
        // The inner braces hold a key and its value, which the JSON library turns into an object
        // with one member, not into an array.
        return Json::Value{{dataTag, Json::fromData(value.toByteArray())}};
    case QMetaType::QVariantMap: {
        // The depth is passed on unchanged, since encodeMap does its own check and adds one for
        // its members.
        auto map = encodeMap(value.toMap(), depth);
        if (!map) {
            return std::nullopt;
        }
        return Json::Value{{dictionaryTag, std::move(*map)}};
    }
    case QMetaType::QVariantList: {
        if (depth >= maxNesting) {
            return std::nullopt;
        }
        Json::Value list = Json::Value::array();
        for (const QVariant& item : value.toList()) {
            auto encoded = encodeValue(item, depth + 1);
            if (!encoded) {
                return std::nullopt;
            }
            list.push_back(std::move(*encoded));
        }
        return list;
    }
    default:
        return std::nullopt;
    }
}

std::optional<QVariant> decodeValue(const Json::Value& v);

// All or nothing: one entry that cannot be decoded, such as a null, gives none for the whole
// object, and loadLocked then treats the file as damaged.
std::optional<QVariantMap> decodeMap(const Json::Value& object) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    QVariantMap map;
    for (auto it = object.begin(); it != object.end(); ++it) {
        auto decoded = decodeValue(it.value());
        if (!decoded) {
            return std::nullopt;
        }
        map.insert(QString::fromStdString(it.key()), *decoded);
    }
    return map;
}

std::optional<QVariant> decodeValue(const Json::Value& v) {
    if (v.is_boolean()) {
        return QVariant(v.get<bool>());
    }
    // Numbers are told apart by how they are written: 1 is an integer and 1.0 a double, so a
    // double keeps its type across a restart.
    if (v.is_number_integer()) {
        const auto n = Json::toInt64(v);
        return n ? std::optional(QVariant(*n)) : std::nullopt;
    }
    if (v.is_number_float()) {
        return QVariant(v.get<double>());
    }
    if (v.is_string()) {
        return QVariant(Json::toQString(v));
    }
    if (v.is_array()) {
        // An array of nothing but texts becomes a text list, and so does an empty one, for which
        // all_of is true. ["a", "b"] gives a QStringList, ["a", 1] a QVariantList.
        const bool allText =
            std::all_of(v.begin(), v.end(), [](const Json::Value& e) { return e.is_string(); });
        if (allText) {
            QStringList list;
            for (const auto& e : v) {
                list.append(Json::toQString(e));
            }
            return QVariant(list);
        }
        QVariantList list;
        for (const auto& e : v) {
            auto decoded = decodeValue(e);
            if (!decoded) {
                return std::nullopt;
            }
            list.append(*decoded);
        }
        return QVariant(list);
    }
    // encodeValue writes objects only as a wrapper with a single tag, so an object of another
    // shape falls through to none.
    if (v.is_object() && v.size() == 1) {
        if (v.contains(dataTag)) {
            auto data = Json::toData(v[dataTag]);
            return data ? std::optional(QVariant(*data)) : std::nullopt;
        }
        if (v.contains(dictionaryTag)) {
            auto map = decodeMap(v[dictionaryTag]);
            return map ? std::optional(QVariant(*map)) : std::nullopt;
        }
    }
    return std::nullopt;
}
} // namespace

// Created on first use and never deleted, so the reference stays valid for code that runs while
// the process exits.
Defaults& Defaults::standard() {
    static Defaults* suite = new Defaults(standardSuiteName);
    return *suite;
}

Defaults& Defaults::shared() {
    static Defaults* suite = new Defaults(sharedSuiteName);
    return *suite;
}

void Defaults::reloadAll() {
    standard().reload();
    shared().reload();
}

Defaults::Defaults(QString suite)
    : m_suite(std::move(suite)) {
    std::lock_guard lock(m_mutex);
    loadLocked();
}

QString Defaults::filePath() const {
    return Paths::config() + u'/' + m_suite + QStringLiteral(".json");
}

void Defaults::reload() {
    std::lock_guard lock(m_mutex);
    // Registered defaults live only in memory, so they have to be registered again after a reload.
    m_registered.clear();
    loadLocked();
}

// The map and flags are cleared first, so every early return leaves the suite running on
// registered defaults. A file that does not exist is the normal first run and sets no flag.
void Defaults::loadLocked() {
    m_stored.clear();
    m_keepFile = false;
    m_loadFailed = false;
    m_reset = false;
    const QString path = filePath();
    if (!QFileInfo::exists(path)) {
        return;
    }
    SupportDiagnostics::Fields fields;
    try {
        std::optional<QByteArray> bytes;
        // The inner try keeps a failed read away from the outer handler, after which the file
        // would be set aside as damaged.
        try {
            bytes = AtomicFile::read(path);
        } catch (const PosixError& error) {
            // Not reading a file says nothing about its content (no permission, an I/O error, too many open
            // files): it stays as it is, and this run goes on defaults without writing over it.
            m_keepFile = true;
            m_loadFailed = true;
            SupportDiagnostics::Fields unread = SupportDiagnostics::errorFields(error);
            unread.insert(QStringLiteral("message"),
                          QStringLiteral("defaults suite %1 could not be read; defaults apply").arg(m_suite));
            SupportDiagnostics::log(QStringLiteral("diagnostic"), unread);
            return;
        }
        if (!bytes) {
            return; // removed since the check
        }
        // Parsing bounds the nesting depth, so decoding the value cannot overflow the stack.
        if (const auto values = decodeMap(Json::parseOrThrow(*bytes))) {
            m_stored = *values;
            return;
        }
        // Reached when the text is valid JSON but its top level is no object, or a value in it has
        // a form that encodeValue does not write.
        fields.insert(QStringLiteral("reason"), QStringLiteral("not a dictionary of settings"));
    } catch (const Error& error) {
        fields = SupportDiagnostics::errorFields(error);
        fields.insert(QStringLiteral("reason"), error.description());
    }
    // A damaged file is set aside, not overwritten, so nothing in it is lost for good.
    const bool moved = AtomicFile::setAside(path).has_value();
    m_loadFailed = true;
    m_keepFile = !moved; // a damaged file that could not be moved is still never overwritten
    // Exactly one of the two flags is set: once moved, the path is free and the next change writes
    // a new file; if not moved, the file is kept and persistLocked refuses to write.
    m_reset = moved;
    fields.insert(QStringLiteral("message"),
                  QStringLiteral("defaults suite %1 was damaged and set aside").arg(m_suite));
    fields.insert(QStringLiteral("ok"), moved);
    SupportDiagnostics::log(QStringLiteral("diagnostic"), fields);
}

bool Defaults::persistLocked() {
    // True here means postponed, not written. The flag makes the end of the outermost batch call
    // this again, and only then is m_keepFile looked at.
    if (m_batchDepth > 0) {
        m_batchDirty = true;
        return true;
    }
    if (m_keepFile) {
        // The file on disk holds settings this run could not read or move aside; writing would replace them.
        SupportDiagnostics::log(
            QStringLiteral("diagnostic"),
            {{QStringLiteral("message"),
              QStringLiteral("defaults suite %1 kept as it is; the change holds for this run")
                  .arg(m_suite)}});
        return false;
    }
    // The file is always written whole, from all stored values; registered ones are not part of
    // it.
    const auto json = encodeMap(m_stored, 0);
    const auto bytes = json ? Json::encode(*json) : std::nullopt;
    // The order counts: the folder has to exist before the file can be written, and nothing is
    // touched on disk when encoding gave no bytes.
    if (bytes && Paths::ensurePrivateFolder(Paths::config()) && AtomicFile::write(filePath(), *bytes)) {
        return true;
    }
    // The value stays in effect for this run; the log says why it will be gone after a restart.
    SupportDiagnostics::log(
        QStringLiteral("diagnostic"),
        {{QStringLiteral("message"), QStringLiteral("defaults suite %1 could not be written").arg(m_suite)}});
    return false;
}

// All integer widths count as one type. Registered defaults are kept as they were given, so a
// plain int among them is still answered by integerValue.
Defaults::Type Defaults::typeOf(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return Type::Bool;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return Type::Integer;
    case QMetaType::Double:
    case QMetaType::Float:
        return Type::Double;
    case QMetaType::QString:
        return Type::Text;
    case QMetaType::QStringList:
        return Type::TextList;
    case QMetaType::QByteArray:
        return Type::Data;
    case QMetaType::QVariantMap:
        return Type::Dictionary;
    case QMetaType::QVariantList:
        return Type::List;
    default:
        return Type::None;
    }
}

// A stored value hides the registered one even when its type differs. A typed getter then answers
// none and does not fall back to the registered default.
QVariant Defaults::value(const QString& key) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_stored.constFind(key);
    if (it != m_stored.cend()) {
        return *it;
    }
    return m_registered.value(key);
}

bool Defaults::hasStoredValue(const QString& key) const {
    std::lock_guard lock(m_mutex);
    return m_stored.contains(key);
}

Defaults::Type Defaults::type(const QString& key) const {
    return typeOf(value(key));
}

std::optional<bool> Defaults::boolValue(const QString& key) const {
    const QVariant v = value(key);
    // The type is checked first because QVariant converts freely: toBool() would also make true of
    // the number 1.
    return typeOf(v) == Type::Bool ? std::optional(v.toBool()) : std::nullopt;
}

std::optional<qint64> Defaults::integerValue(const QString& key) const {
    const QVariant v = value(key);
    return typeOf(v) == Type::Integer ? std::optional(v.toLongLong()) : std::nullopt;
}

std::optional<double> Defaults::doubleValue(const QString& key) const {
    const QVariant v = value(key);
    const Type t = typeOf(v);
    // The widening goes one way: a stored 3 reads as 3.0 here, but a stored 3.0 is not answered by
    // integerValue.
    return t == Type::Double || t == Type::Integer ? std::optional(v.toDouble()) : std::nullopt;
}

std::optional<QString> Defaults::textValue(const QString& key) const {
    const QVariant v = value(key);
    return typeOf(v) == Type::Text ? std::optional(v.toString()) : std::nullopt;
}

std::optional<QStringList> Defaults::textListValue(const QString& key) const {
    const QVariant v = value(key);
    if (typeOf(v) == Type::TextList) {
        return v.toStringList();
    }
    // An empty list has no items to show which kind it is, so an empty QVariantList counts as an
    // empty text list as well. A list with items must be a text list.
    if (typeOf(v) == Type::List && v.toList().isEmpty()) {
        return QStringList();
    }
    return std::nullopt;
}

std::optional<QByteArray> Defaults::dataValue(const QString& key) const {
    const QVariant v = value(key);
    return typeOf(v) == Type::Data ? std::optional(v.toByteArray()) : std::nullopt;
}

std::optional<QVariantMap> Defaults::dictionaryValue(const QString& key) const {
    const QVariant v = value(key);
    return typeOf(v) == Type::Dictionary ? std::optional(v.toMap()) : std::nullopt;
}

bool Defaults::set(const QString& key, const QVariant& value) {
    // A trial run whose result is thrown away: it refuses unsupported types and also values such
    // as infinity or a list with one unsupported item, before anything is changed.
    if (!encodeValue(value)) {
        return false;
    }
    {
        std::lock_guard lock(m_mutex);
        QVariant stored = value;
        // Brings the value to the type it will have when read back from the file: an int 5 is held
        // as qint64 5 and a float as a double.
        if (typeOf(value) == Type::Integer) {
            stored = QVariant(value.toLongLong());
        } else if (value.typeId() == QMetaType::Float) {
            stored = QVariant(value.toDouble());
        }
        m_stored.insert(key, stored);
        // The outcome of the write is not passed on; the value is in effect for this run either
        // way.
        persistLocked();
    }
    // Emitted once this function's lock is released, so a slot that waits for another thread using
    // this suite does not block on it. It is sent even when the new value equals the old one.
    Q_EMIT changed(key);
    return true;
}

void Defaults::remove(const QString& key) {
    {
        std::lock_guard lock(m_mutex);
        // A key without a stored value causes no write and no signal. After a real removal the
        // registered default, if there is one, shows through again.
        if (!m_stored.remove(key)) {
            return;
        }
        persistLocked();
    }
    Q_EMIT changed(key);
}

void Defaults::registerDefaults(const QVariantMap& defaults) {
    std::lock_guard lock(m_mutex);
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
        // A later registration replaces an earlier one of the same key. No signal is sent, even if
        // the effective value changes.
        m_registered.insert(it.key(), it.value());
    }
}

Defaults::Batch::Batch(Defaults& defaults)
    : m_defaults(defaults) {
    std::lock_guard lock(m_defaults.m_mutex);
    // The count belongs to the suite, not to a thread, so batches open at the same time on several
    // threads hold back the file until the last one ends.
    ++m_defaults.m_batchDepth;
}

Defaults::Batch::~Batch() {
    std::lock_guard lock(m_defaults.m_mutex);
    // The count goes down first, so persistLocked sees 0 and really writes. With two nested
    // batches, 2 to 1 leaves the dirty flag alone, and 1 to 0 clears it and writes once; without a
    // change in between nothing is written.
    if (--m_defaults.m_batchDepth == 0 && std::exchange(m_defaults.m_batchDirty, false)) {
        m_defaults.persistLocked();
    }
}

bool Defaults::loadFailed() const {
    std::lock_guard lock(m_mutex);
    return m_loadFailed;
}

bool Defaults::wasReset() const {
    std::lock_guard lock(m_mutex);
    return m_reset;
}

QVariantMap Defaults::storedValues() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy, so the caller can go through it without the lock while other threads change
    // the suite.
    return m_stored;
}

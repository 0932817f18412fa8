// The settings profile's model: the keys that travel with their defaults, the value text form other
// platforms read byte for byte, the two catalog forms, and the preparation of value texts for writing.
#include "sync/AccountDataSyncValues.h"

#include "platform/Defaults.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

// Turns captured settings into value texts and value texts back into values ready to be written.
// On the way out, encodeProfileValues and buildLocalProfile pass values through putText and
// valueText into a map of texts. On the way in, prepareValues parses each text through
// prepareValue and decodes the typed lists before the settings store is touched. The two catalogs
// have one form in the suite and another in the profile, and convertCatalog changes between them
// in both directions. The functions keep no state beyond tables built once, so the results depend
// on the arguments and, for buildLocalProfile, on what the suite holds at that moment.
const QString groupPrefix = u"mac.group."_s;

// Integral numbers are written without a fraction, as the other platforms' writer does: 30.0 is "30".
std::optional<Json::Value> normalized(const Json::Value& value, int depth) {
    // The depth grows by one for each array or object entered. Beyond the limit the result is
    // none, and each caller up the recursion passes that on, so a value is converted whole or not
    // at all.
    if (depth > Json::maxDepth) {
        return std::nullopt;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // JSON has no form for infinity or NaN, so one such number anywhere makes the whole value
        // unwritable.
        if (!std::isfinite(number)) {
            return std::nullopt;
        }
        // Within ±2^63 every double that is integral converts exactly.
        if (number == std::trunc(number) && number >= -9223372036854775808.0 &&
            number < 9223372036854775808.0) {
            // The upper bound is exclusive because 2^63 itself does not fit an int64 and the cast
            // would be undefined. 30.0 becomes 30 and -0.0 becomes 0, while 1.5 and 1e300 fall
            // through and stay floating-point.
            return Json::Value(static_cast<std::int64_t>(number));
        }
        return value;
    }
    if (value.is_array()) {
        Json::Value out = Json::Value::array();
        for (const Json::Value& element : value) {
            auto converted = normalized(element, depth + 1);
            if (!converted) {
                return std::nullopt;
            }
            out.push_back(std::move(*converted));
        }
        return out;
    }
    if (value.is_object()) {
        Json::Value out = Json::Value::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto converted = normalized(it.value(), depth + 1);
            if (!converted) {
                return std::nullopt;
            }
            out[it.key()] = std::move(*converted);
        }
        return out;
    }
    // Binary and discarded values have no JSON text. Null, texts, Booleans and integers need no
    // change and are returned as they are.
    if (value.is_binary() || value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

// Lets valueText skip the rebuilding copy made by normalized when there is no floating-point
// number at any level. It stops at the first one found.
bool hasFloat(const Json::Value& value) {
    if (value.is_number_float()) {
        return true;
    }
    if (value.is_structured()) {
        for (const Json::Value& child : value) {
            if (hasFloat(child)) {
                return true;
            }
        }
    }
    return false;
}

Json::Value textList(std::initializer_list<const char*> texts) {
    Json::Value list = Json::Value::array();
    for (const char* text : texts) {
        list.push_back(text);
    }
    return list;
}

// Values the suite may hold besides JSON bytes, as JSON; none for what JSON cannot hold (data inside).
std::optional<Json::Value> variantJson(const QVariant& value, int depth) {
    // Same limit as for JSON values: nesting beyond it gives none for the whole item, since a
    // failing element fails the list or map around it.
    if (depth > Json::maxDepth) {
        return std::nullopt;
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
        return Json::Value(value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        // The three integer types are widened to one signed 64-bit form, so the same number gives
        // the same JSON whichever of them the suite returned.
        return Json::Value(static_cast<std::int64_t>(value.toLongLong()));
    case QMetaType::Double: {
        const double number = value.toDouble();
        // The number stays floating-point here. If it is integral, valueText later drops the
        // fraction, so a stored 18.0 still ends up as the text 18.
        return std::isfinite(number) ? std::optional(Json::Value(number)) : std::nullopt;
    }
    case QMetaType::QString:
        return Json::fromString(value.toString());
    case QMetaType::QStringList: {
        Json::Value list = Json::Value::array();
        for (const QString& text : value.toStringList()) {
            list.push_back(Json::fromString(text));
        }
        return list;
    }
    case QMetaType::QVariantList: {
        Json::Value list = Json::Value::array();
        for (const QVariant& element : value.toList()) {
            auto converted = variantJson(element, depth + 1);
            if (!converted) {
                // Dropping just the element would shift the others and record a list the suite
                // never held, so the whole list has no JSON form.
                return std::nullopt;
            }
            list.push_back(std::move(*converted));
        }
        return list;
    }
    case QMetaType::QVariantMap: {
        Json::Value object = Json::Value::object();
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            auto converted = variantJson(it.value(), depth + 1);
            if (!converted) {
                return std::nullopt;
            }
            object[it.key().toStdString()] = std::move(*converted);
        }
        return object;
    }
    default:
        // Types without a case above end here, byte arrays among them. groupItemJson handles
        // top-level bytes before calling this function, so a byte array met here is inside a list
        // or map.
        return std::nullopt;
    }
}

// The shared key that the suite item `item` feeds in the profile's form.
QString sharedKeyOf(const QString& item) {
    // Whatever is not the toolbar item is taken for the catalog, so callers must pass one of the
    // two item names. The catalog's names differ: the item "shortcuts.catalog.v2" feeds the key
    // "shortcuts.catalog".
    return item == AccountDataSync::toolbarItem ? AccountDataSync::toolbarKey : AccountDataSync::catalogKey;
}

// Sets the key's text or takes the key out, so a later call for the same key fully replaces an
// earlier one. Without the removal, a value that can no longer be written would leave its older
// text behind in the map.
void putText(AccountDataSync::Texts& texts, const QString& key, const std::optional<Json::Value>& value) {
    const auto text = value ? AccountDataSync::valueText(*value) : std::nullopt;
    if (text) {
        texts.insert(key, *text);
    } else {
        texts.remove(key);
    }
}

Json::Value appStylesJson(const QList<AppStyle>& styles) {
    QJsonArray array;
    for (const AppStyle& style : styles) {
        array.append(style.toJson());
    }
    // The styles produce Qt JSON while the profile uses Json::Value, so the list crosses over as
    // compact bytes. If those bytes did not parse, the result would be an empty list.
    return Json::parse(QJsonDocument(array).toJson(QJsonDocument::Compact)).value_or(Json::Value::array());
}

// All or nothing: a text that is not an array, or one element that is not a valid style, gives
// none. A partly decoded list would look like a complete one to the caller and lose the user's
// other entries. An empty array is a valid, empty list.
std::optional<QList<AppStyle>> decodeAppStyles(const QString& text) {
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isArray()) {
        return std::nullopt;
    }
    QList<AppStyle> styles;
    for (const QJsonValue& element : document.array()) {
        auto style = element.isObject() ? AppStyle::fromJson(element.toObject()) : std::nullopt;
        if (!style) {
            return std::nullopt;
        }
        styles.append(*style);
    }
    return styles;
}

template <typename T>
Json::Value listJson(const QList<T>& list) {
    Json::Value array = Json::Value::array();
    for (const T& element : list) {
        array.push_back(element.toJson());
    }
    return array;
}

} // namespace

// ---- The profile's stored form

QByteArray AccountDataSync::Profile::encoded() const {
    const auto object = [](const Texts& texts) {
        Json::Value out = Json::Value::object();
        for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
            // Each value text is stored as a JSON string and not as nested JSON, so the setting
            // true is written as the string "true". That keeps the exact characters of the text
            // through a save and a load.
            out[it.key().toStdString()] = Json::fromString(it.value());
        }
        return out;
    };
    return Json::encodeOrThrow(Json::Value{{"values", object(values)}, {"confirmed", object(confirmed)}});
}

AccountDataSync::Profile AccountDataSync::Profile::decode(const QByteArray& json) {
    const Json::Value root = Json::parseOrThrow(json);
    if (!root.is_object()) {
        throw Json::DecodeError("settings profile is not an object", Json::DecodeError::Kind::TypeMismatch);
    }
    // Reads one of the two members. A single entry that is not a string fails the whole decode,
    // because skipping it would make the key look as if it had never been known for the owner.
    const auto texts = [&](const char* name) {
        const Json::Value& object = Json::require(root, name);
        if (!object.is_object()) {
            throw Json::DecodeError(std::string(name) + " is not an object",
                                    Json::DecodeError::Kind::TypeMismatch);
        }
        Texts out;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!it.value().is_string()) {
                throw Json::DecodeError(std::string(name) + " holds a value that is not a text",
                                        Json::DecodeError::Kind::TypeMismatch);
            }
            out.insert(QString::fromStdString(it.key()), Json::toQString(it.value()));
        }
        return out;
    };
    // The order follows the declaration of Profile, values first and confirmed second. Both are
    // the same type, so the compiler would not notice a swap.
    return Profile{texts("values"), texts("confirmed")};
}

// ---- Keys

const AccountDataSync::Texts& AccountDataSync::defaultProfile() {
    // Built on first use and shared from then on; the language makes that first initialisation
    // thread-safe, which matters because capture and apply steps also run on the queue.
    static const Texts texts = [] {
        const std::pair<const char*, Json::Value> table[] = {
            {"language", "system"},
            {"speakLanguages", Json::Value::array()},
            {"translateTargets", textList({"English"})},
            {"sounds", true},
            {"traditionalChinese", false},
            {"britishEnglish", false},
            {"strength", "standard"},
            {"learnFromEdits", true},
            {"haptics", true},
            {"translate", false},
            {"keyboardHeight", 290},
            {"candidateSize", 18},
            {"keyBubbles", true},
            {"hapticStrength", 1},
            {"autoCorrect", true},
            {"autoCapitalize", true},
            {"spaceChineseEnglish", false},
            {"spaceChineseNumbers", false},
            {"typingKeyboards", textList({"en"})},
            {"recentSymbols", Json::Value::array()},
            {"appearance", "system"},
            {"saveHistory", true},
            {"syncHistory", false},
            {"aiHistory", false},
            {"historyDays", 0},
            {"shareFlagged", false},
            {"mac.commands", false},
            {"mac.keepRecordings", false},
            {"mac.showInDock", false},
            {"mac.micUID", ""},
            {"mac.categoryStyles", Json::Value::object()},
            {"mac.customApps", Json::Value::array()},
            {"mac.voiceCommands", Json::Value::array()},
            {"mac.translateShortcuts", Json::Value::array()},
            {"mac.dictateShortcuts", Json::Value::array()},
        };
        Texts out;
        for (const auto& [key, value] : table) {
            // The table holds JSON values, but the result holds value texts: language becomes
            // "system" with its quotes, and translateTargets becomes ["English"]. The dereference
            // has no check, so each entry added to the table must be a value that valueText can
            // write.
            out.insert(QString::fromUtf8(key), *valueText(value));
        }
        return out;
    }();
    return texts;
}

// Each of these keys is also in defaultProfile, so privacy settings are ordinary synchronised keys
// as well.
const QSet<QString>& AccountDataSync::privacyKeys() {
    static const QSet<QString> keys{u"saveHistory"_s, u"syncHistory"_s, u"aiHistory"_s, u"shareFlagged"_s,
                                    u"historyDays"_s};
    return keys;
}

// Accepts three groups of keys: the two shared catalogs, the keys with a default, and the given
// platform's copies of the two suite items. With "mac", "mac.group.terminal.toolbar" is accepted,
// while the same item under another platform's prefix is not.
bool AccountDataSync::isSyncedKey(const QString& key, const QString& platform) {
    if (key == toolbarKey || key == catalogKey || defaultProfile().contains(key)) {
        return true;
    }
    const QString prefix = platform + u".group."_s;
    if (!key.startsWith(prefix)) {
        return false;
    }
    const QStringView rest = QStringView(key).mid(prefix.size());
    return rest == toolbarItem || rest == catalogItem;
}

Json::Value AccountDataSync::convertCatalog(const Json::Value& value, const QString& key, bool toProfile) {
    if (!value.is_object()) {
        return value;
    }
    Json::Value out = value;
    if (key == toolbarKey) {
        const char* from = toProfile ? "side" : "sideKey";
        const char* to = toProfile ? "sideKey" : "side";
        // When both names are present, the value under the source name wins and replaces the
        // other. A value already in the target form lacks the source name and passes through
        // unchanged, so converting twice does no harm.
        if (out.contains(from)) {
            out[to] = out[from];
        }
        out.erase(from);
        return out;
    }
    if (key != catalogKey) {
        return out;
    }
    const auto hidden = out.find("legacyGroupHidden");
    const auto shortcuts = out.find("shortcuts");
    if (hidden == out.end() || !hidden->is_object() || shortcuts == out.end() || !shortcuts->is_array()) {
        return out;
    }
    // The shape is checked completely before anything is converted. A catalog with an unexpected
    // shape is handed back as it came, never half converted.
    for (const Json::Value& group : *hidden) {
        if (!group.is_array() ||
            !std::all_of(group.begin(), group.end(), [](const Json::Value& t) { return t.is_string(); })) {
            return out;
        }
    }
    if (!std::all_of(shortcuts->begin(), shortcuts->end(),
                     [](const Json::Value& s) { return s.is_object(); })) {
        return out;
    }
    // The suite lists hidden shortcuts by their detail and the profile by their id. With a
    // shortcut of group "Edit", id "c1" and detail "Copy", {"Edit": ["Copy"]} becomes {"Edit":
    // ["c1"]} on the way to the profile, and the reverse on the way back.
    const char* match = toProfile ? "detail" : "id";
    const char* other = toProfile ? "id" : "detail";
    Json::Value converted = Json::Value::object();
    for (auto group = hidden->begin(); group != hidden->end(); ++group) {
        Json::Value texts = Json::Value::array();
        for (const Json::Value& text : group.value()) {
            // Starts from the text itself, so an entry that matches no shortcut is kept. The list
            // keeps its length and order whatever is matched.
            Json::Value entry = text;
            for (const Json::Value& shortcut : *shortcuts) {
                const auto groupName = shortcut.find("group");
                const auto matched = shortcut.find(match);
                // The group must match too, because the same detail may occur in several groups
                // and would otherwise pick up another group's id.
                if (groupName != shortcut.end() && groupName->is_string() && *groupName == group.key() &&
                    matched != shortcut.end() && *matched == text) {
                    const auto replacement = shortcut.find(other);
                    if (replacement != shortcut.end() && replacement->is_string()) {
                        entry = *replacement;
                    }
                    break; // the first match decides
                }
            }
            texts.push_back(std::move(entry));
        }
        converted[group.key()] = std::move(texts);
    }
    // Assigned after the loops because hidden and shortcuts are iterators into out; replacing the
    // member earlier would destroy the object still being read.
    out["legacyGroupHidden"] = std::move(converted);
    return out;
}

// ---- The value text form

std::optional<QString> AccountDataSync::valueText(const Json::Value& value) {
    std::optional<QByteArray> bytes;
    // A value with a floating-point number at any level is rebuilt with its integral numbers as
    // integers: {"a": 30.0, "b": 1.5} is written with 30 and 1.5. Texts are compared as plain
    // strings when changes are recorded, so one value must not have two spellings.
    if (hasFloat(value)) {
        const auto integral = normalized(value, 0);
        bytes = integral ? Json::encode(*integral) : std::nullopt;
    } else if (value.is_binary() || value.is_discarded()) {
        return std::nullopt;
    } else {
        bytes = Json::encode(value);
    }
    if (!bytes) {
        return std::nullopt;
    }
    return QString::fromUtf8(*bytes);
}

std::optional<Json::Value> AccountDataSync::decodeValue(const QString& text) {
    return Json::parse(text.toUtf8());
}

std::optional<Json::Value> SettingsValues::groupItemJson(const QVariant& item) {
    // Bytes are read as JSON text. A plain string item is not parsed, even if it looks like JSON:
    // it becomes a JSON string.
    if (item.typeId() == QMetaType::QByteArray) {
        return Json::parse(item.toByteArray());
    }
    return variantJson(item, 0);
}

// ---- Capture texts

AccountDataSync::Texts AccountDataSync::encodeProfileValues(const Captured& captured) {
    Texts texts;
    for (auto it = captured.values.cbegin(); it != captured.values.cend(); ++it) {
        putText(texts, it.key(), it.value());
    }
    // The typed lists come from their own members of the capture and are put after the general
    // values, so they would win over an entry of the same key there.
    putText(texts, u"mac.customApps"_s, appStylesJson(captured.customApps));
    putText(texts, u"mac.voiceCommands"_s, listJson(captured.voiceCommands));
    putText(texts, u"mac.translateShortcuts"_s, listJson(captured.translateShortcuts));
    putText(texts, u"mac.dictateShortcuts"_s, listJson(captured.dictateShortcuts));
    for (auto it = captured.group.cbegin(); it != captured.group.cend(); ++it) {
        // Relies on each key of the captured group starting with the prefix, as the map's
        // declaration promises; the rest is the suite's item name.
        const QString item = it.key().mid(groupPrefix.size());
        const std::optional<Json::Value> value = SettingsValues::groupItemJson(it.value());
        // Each item yields two texts: this platform's copy exactly as the suite holds it, and the
        // shared key in the profile's form. If the item has no JSON form, both keys are taken out.
        putText(texts, it.key(), value);
        const QString shared = sharedKeyOf(item);
        putText(texts, shared, value ? std::optional(convertCatalog(*value, shared, true)) : std::nullopt);
    }
    return texts;
}

// Starts from the captured texts and then reads the two items again, so a suite change made after
// the capture is included.
AccountDataSync::Texts AccountDataSync::buildLocalProfile(const Captured& captured, const Defaults& group) {
    Texts texts = encodeProfileValues(captured);
    for (const QString& item : {toolbarItem, catalogItem}) {
        const QVariant value = group.value(item);
        // An item now missing from the suite leaves the captured texts in place; absence is not
        // treated as a removal here.
        if (!value.isValid()) {
            continue;
        }
        const std::optional<Json::Value> json = SettingsValues::groupItemJson(value);
        putText(texts, groupPrefix + item, json);
        const bool bytes = value.typeId() == QMetaType::QByteArray;
        // The shared text is renewed from JSON bytes and removed when the item cannot be read at
        // all. An item held as a plain suite value renews just the platform's copy, and the shared
        // text stays as the capture made it.
        if (bytes || !json) {
            const QString shared = sharedKeyOf(item);
            putText(texts, shared, json ? std::optional(convertCatalog(*json, shared, true)) : std::nullopt);
        }
    }
    return texts;
}

// ---- Preparing values for writing

std::optional<AccountDataSync::PreparedValue> AccountDataSync::prepareValue(const QString& key,
                                                                            const QString& text) {
    std::optional<Json::Value> value = decodeValue(text);
    // A text that is not JSON gives no prepared value, so nothing is written for its key.
    if (!value) {
        return std::nullopt;
    }
    PreparedValue prepared;
    prepared.key = key;
    prepared.raw = text;
    if (key == toolbarKey || key == catalogKey) {
        // The shared keys arrive in the profile's form and are turned back into the suite's form
        // here, so the writer can store the bytes without knowing about the two forms.
        prepared.groupData = Json::encode(convertCatalog(*value, key, false));
    } else if (key.startsWith(groupPrefix) && value->is_structured()) {
        // The platform's own copy is already in the suite's form and needs no conversion. Plain
        // values get no bytes, which tells writeToDefaults to store them as a text, number or
        // Boolean, or to remove the item for null.
        prepared.groupData = Json::encode(*value);
    }
    // A list that does not decode leaves its member empty, but the value is still returned.
    if (key == u"mac.customApps"_s) {
        prepared.appStyles = decodeAppStyles(text);
    } else if (key == u"mac.voiceCommands"_s) {
        prepared.commandRules = CommandRule::decodeList(text.toUtf8());
    } else if (key == u"mac.translateShortcuts"_s || key == u"mac.dictateShortcuts"_s) {
        prepared.shortcuts = Shortcut::decodeList(text.toUtf8());
    }
    // Moved last because the steps above still read the parsed value.
    prepared.value = std::move(*value);
    return prepared;
}

QList<AccountDataSync::PreparedValue> AccountDataSync::prepareValues(const Texts& texts) {
    // The platform's suite copies first, so a shared catalog in the same list is written over them.
    QList<PreparedValue> prepared;
    // Both "mac.group.shortcuts.catalog.v2" and "shortcuts.catalog" end in the same suite item, so
    // the order of this list decides which one remains after writing.
    for (const bool groupPass : {true, false}) {
        for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
            if (it.key().contains(u".group."_s) != groupPass) {
                continue;
            }
            if (auto value = prepareValue(it.key(), it.value())) {
                prepared.append(std::move(*value));
            }
        }
    }
    return prepared;
}

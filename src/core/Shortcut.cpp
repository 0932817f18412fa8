/*
 * Converts key chords to and from their JSON form, names their keys, and looks chords up in the
 * two actions' lists. Lookups compare whole key sets, so the order of pressing plays no part and a
 * chord with one key more or less does not match. Flag decoding and naming both walk keyTable, so
 * a key added there is picked up by both, and its row position sets where its name appears.
 */
#include "core/Shortcut.h"

#include "base/Json.h"
#include "core/InterfaceLanguage.h"

#include <nlohmann/json.hpp>

#include <algorithm>

nlohmann::json Shortcut::toJson() const {
    // A QSet has no stable order; sorting makes equal shortcuts encode to the same text, so 63 and
    // 56 are written as [56,63].
    QList<quint16> sorted(keys.cbegin(), keys.cend());
    std::sort(sorted.begin(), sorted.end());
    Json::Value codes = Json::Value::array();
    for (quint16 code : sorted) {
        codes.push_back(code);
    }
    // The inner braces start with a string, so nlohmann/json builds an object from the pair, not
    // an array.
    return Json::Value{{"keys", std::move(codes)}};
}

Shortcut Shortcut::fromJson(const nlohmann::json& object) {
    const Json::Value& codes = Json::require(object, "keys");
    if (!codes.is_array()) {
        throw Json::DecodeError("member is not a list: keys");
    }
    Shortcut shortcut;
    for (const Json::Value& code : codes) {
        const auto n = Json::toInt64(code);
        // The range is checked before narrowing to 16 bits: 65599 would otherwise wrap to 63 and
        // turn into Fn.
        if (!n || *n < 0 || *n > 0xffff) {
            throw Json::DecodeError("key code out of range");
        }
        shortcut.keys.insert(quint16(*n));
    }
    return shortcut;
}

std::optional<QByteArray> Shortcut::encodeList(const QList<Shortcut>& shortcuts) {
    Json::Value list = Json::Value::array();
    for (const Shortcut& shortcut : shortcuts) {
        list.push_back(shortcut.toJson());
    }
    return Json::encode(list);
}

std::optional<QList<Shortcut>> Shortcut::decodeList(const QByteArray& data) {
    QList<Shortcut> shortcuts;
    if (!Json::forEachArrayElement(data,
                                   [&](const Json::Value& object) { shortcuts.append(fromJson(object)); })) {
        // Elements decoded before the failure are dropped, so the caller gets the complete list or
        // nothing.
        return std::nullopt;
    }
    return shortcuts;
}

size_t qHash(const Shortcut& shortcut, size_t seed) {
    return qHash(shortcut.keys, seed); // order-independent
}

QString shortcutActionName(ShortcutAction action) {
    switch (action) {
    case ShortcutAction::dictate:
        return QStringLiteral("dictate");
    case ShortcutAction::translate:
        return QStringLiteral("translate");
    }
    // Reached only by a value outside the enumerators, which gives a null string.
    return {};
}

// A PC keyboard's names: the Command keys are the Super keys there, the Option keys the Alt keys.
const std::array<Shortcut::KeyRow, 9> Shortcut::keyTable = {{
    {63, 0x800000, "Right Ctrl", "右 Ctrl"},
    {59, 0x1, "Left Ctrl", "左 Ctrl"},
    {62, 0x2000, "Right Ctrl", "右 Ctrl"},
    {58, 0x20, "Left Alt", "左 Alt"},
    {61, 0x40, "Right Alt", "右 Alt"},
    {55, 0x8, "Left Super", "左 Super"},
    {54, 0x10, "Right Super", "右 Super"},
    {56, 0x2, "Left Shift", "左 Shift"},
    {60, 0x4, "Right Shift", "右 Shift"},
}};

QSet<quint16> Shortcut::keysFromFlags(quint64 flags) {
    QSet<quint16> keys;
    // Each row is tested on its own bit, so 0x800002 gives codes 63 and 56.
    for (const KeyRow& row : keyTable) {
        if (flags & row.flag) {
            keys.insert(row.code);
        }
    }
    return keys;
}

QStringList Shortcut::keyNames(const QSet<quint16>& keys) {
    QStringList names;
    // Walks the table, not the set, because the set's order is arbitrary and the names would
    // change places between runs.
    for (const KeyRow& row : keyTable) {
        if (keys.contains(row.code)) {
            names.append(InterfaceLanguage::localized(QString::fromUtf8(row.name),
                                                      QString::fromUtf8(row.chineseName)));
        }
    }
    return names;
}

QStringList Shortcut::keyNames(const Shortcut& shortcut) {
    return keyNames(shortcut.keys);
}

bool Shortcut::anyUsesFn(const QList<Shortcut>& dictate, const QList<Shortcut>& translate) {
    const auto usesFn = [](const Shortcut& shortcut) {
        return shortcut.keys.contains(fnKeyCode);
    };
    return std::any_of(dictate.cbegin(), dictate.cend(), usesFn) ||
           std::any_of(translate.cbegin(), translate.cend(), usesFn);
}

std::optional<ShortcutAction> Shortcut::actionForChord(const QSet<quint16>& chord,
                                                       const QList<Shortcut>& translate,
                                                       const QList<Shortcut>& dictate) {
    const auto matches = [&](const Shortcut& shortcut) {
        return shortcut.keys == chord;
    };
    // Equality is on the whole set: a chord of 63 and 56 does not start a shortcut of 63 alone.
    if (std::any_of(translate.cbegin(), translate.cend(), matches)) {
        return ShortcutAction::translate;
    }
    if (std::any_of(dictate.cbegin(), dictate.cend(), matches)) {
        return ShortcutAction::dictate;
    }
    return std::nullopt;
}

std::optional<ShortcutDuplicate> Shortcut::findDuplicate(const QSet<quint16>& keys,
                                                         const QList<Shortcut>& thisList,
                                                         std::optional<qsizetype> editingIndex,
                                                         const QList<Shortcut>& otherList) {
    for (const Shortcut& shortcut : otherList) {
        if (shortcut.keys == keys) {
            return ShortcutDuplicate::otherList;
        }
    }
    for (qsizetype i = 0; i < thisList.size(); ++i) {
        // An empty editingIndex is unequal to every position, so when a new shortcut is added, all
        // entries of this list are compared.
        if (i != editingIndex && thisList[i].keys == keys) {
            return ShortcutDuplicate::thisList;
        }
    }
    return std::nullopt;
}

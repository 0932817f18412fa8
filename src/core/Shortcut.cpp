#include "core/Shortcut.h"

#include "base/Json.h"

#include <nlohmann/json.hpp>

#include <algorithm>

nlohmann::json Shortcut::toJson() const {
    QList<quint16> sorted(keys.cbegin(), keys.cend());
    std::sort(sorted.begin(), sorted.end());
    Json::Value codes = Json::Value::array();
    for (quint16 code : sorted) {
        codes.push_back(code);
    }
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
    return {};
}

#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <optional>

// A global shortcut: a chord of keys, as a set of macOS virtual key codes (63 is Fn, 56 left Shift, ...).
// Two shortcuts are equal when their sets are. Kept in the settings as JSON objects {"keys": [codes]}.
struct Shortcut {
    QSet<quint16> keys;

    // {"keys": [...]} with the codes in ascending order. Decoding needs "keys" as an array of integers in
    // 0...65535 (repeats collapse) and throws Json::DecodeError otherwise.
    nlohmann::json toJson() const;
    static Shortcut fromJson(const nlohmann::json& object);
    // A whole list as a JSON array; empty when it cannot be encoded.
    static std::optional<QByteArray> encodeList(const QList<Shortcut>& shortcuts);
    // Empty when the bytes are not a JSON array of valid shortcuts.
    static std::optional<QList<Shortcut>> decodeList(const QByteArray& data);
};

inline bool operator==(const Shortcut& a, const Shortcut& b) {
    return a.keys == b.keys;
}
size_t qHash(const Shortcut& shortcut, size_t seed = 0);

// What a shortcut starts. Its text ("dictate", "translate") is what logs show.
enum class ShortcutAction { dictate, translate };
QString shortcutActionName(ShortcutAction action);

#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <array>
#include <optional>

// What a shortcut starts. Its text ("dictate", "translate") is what logs show.
enum class ShortcutAction { dictate, translate };
QString shortcutActionName(ShortcutAction action);

// Where a recorded chord is already used: in the list being edited, or in the other action's list.
enum class ShortcutDuplicate { thisList, otherList };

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

    // The modifier keys a shortcut is made of, in display order: key code, its bit in the modifier flags of a
    // key event (the left/right device bits, and the Function bit for Fn) and the names shown for it in
    // English and in Chinese. On Linux the right Ctrl key is the Fn key (code 63), so that is what its name
    // says.
    struct KeyRow {
        quint16 code;
        quint64 flag;
        const char* name;        // UTF-8
        const char* chineseName; // UTF-8
    };
    static const std::array<KeyRow, 9> keyTable;

    static constexpr quint16 fnKeyCode = 63;
    static constexpr quint16 globeKeyCode = 179;
    static constexpr quint16 leftShiftKeyCode = 56;
    static constexpr quint16 rightShiftKeyCode = 60;
    static constexpr quint64 fnFlag = 0x800000;

    // The table keys whose flag bits are set in `flags`; only table codes can appear.
    static QSet<quint16> keysFromFlags(quint64 flags);
    // The display names of the shortcut's table keys in table order, in the interface language; other codes
    // are left out.
    static QStringList keyNames(const Shortcut& shortcut);
    static QStringList keyNames(const QSet<quint16>& keys);
    // Whether any shortcut of either list holds Fn.
    static bool anyUsesFn(const QList<Shortcut>& dictate, const QList<Shortcut>& translate);
    // The action a released chord starts: the translate list is searched first, so a chord in both lists
    // translates. Nothing when no shortcut equals the chord.
    static std::optional<ShortcutAction> actionForChord(const QSet<quint16>& chord,
                                                        const QList<Shortcut>& translate,
                                                        const QList<Shortcut>& dictate);
    // The other list is searched first; the entry at `editingIndex` of this list (the one being replaced)
    // does not count. Nothing when the chord is free.
    static std::optional<ShortcutDuplicate> findDuplicate(const QSet<quint16>& keys,
                                                          const QList<Shortcut>& thisList,
                                                          std::optional<qsizetype> editingIndex,
                                                          const QList<Shortcut>& otherList);
};

inline bool operator==(const Shortcut& a, const Shortcut& b) {
    return a.keys == b.keys;
}
size_t qHash(const Shortcut& shortcut, size_t seed = 0);

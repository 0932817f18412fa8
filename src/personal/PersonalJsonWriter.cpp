/*
 * Appends the personal store's records to a byte array as compact JSON, without building a tree.
 * The overloads of append nest like the data: the state writes its operations and records, which
 * go down to fields, values and finally text and integers. Member names are literals placed in
 * ascending order by hand, and appendObject brings the keys of maps into UTF-8 byte order, which
 * gives objects one fixed member order. An empty optional is left out instead of being written as
 * null.
 */
#include "personal/PersonalJsonWriter.h"

#include "base/Json.h"
#include "personal/PersonalRecord.h"
#include "personal/PersonalSyncState.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

namespace PersonalJsonWriter {

namespace {
constexpr char hexDigits[] = "0123456789abcdef";

// The slash is escaped too, so a/b is written as a\/b. The switch in appendText must cover what is
// picked here, as its default branch assumes a control character.
bool needsEscape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\' || c == '/';
}

void appendUtf8String(QByteArray& out, const QByteArray& utf8) {
    out += '"';
    Json::appendEscapedUtf8(out, utf8.constBegin(), utf8.constEnd());
    out += '"';
}

// A text as the tree encoder writes its toStdString bytes. ASCII is written through a pointer into room made
// beforehand (an escape takes at most six bytes); from the first other code unit on (never inside a surrogate
// pair) the rest goes through toUtf8, as the whole text would.
void appendText(QByteArray& out, QStringView text) {
    const char16_t* const units = text.utf16();
    const qsizetype size = text.size();
    const qsizetype start = out.size();
    // Both quotes are counted in: for a/b the room is 2 + 18 bytes, of which 6 get used. The array
    // is cut back to w afterwards.
    out.resize(start + 2 + 6 * size);
    char* const begin = out.data() + start;
    char* w = begin;
    *w++ = '"';
    qsizetype i = 0;
    for (; i < size && units[i] < 0x80; ++i) {
        const auto c = static_cast<unsigned char>(units[i]);
        if (!needsEscape(c)) {
            *w++ = char(c);
            continue;
        }
        *w++ = '\\';
        switch (c) {
        case '"':
        case '\\':
        case '/':
            *w++ = char(c);
            break;
        case '\b':
            *w++ = 'b';
            break;
        case '\f':
            *w++ = 'f';
            break;
        case '\n':
            *w++ = 'n';
            break;
        case '\r':
            *w++ = 'r';
            break;
        case '\t':
            *w++ = 't';
            break;
        default:
            *w++ = 'u';
            *w++ = '0';
            *w++ = '0';
            *w++ = hexDigits[c >> 4];
            *w++ = hexDigits[c & 0xF];
        }
    }
    if (i == size) {
        *w++ = '"';
        out.resize(start + (w - begin));
        return;
    }
    // The unused room has to go first, since what follows is appended at the end of the array. w
    // must not be used after that, as appending may move the buffer.
    out.resize(start + (w - begin));
    const QByteArray rest = text.sliced(i).toUtf8();
    Json::appendEscapedUtf8(out, rest.constBegin(), rest.constEnd());
    out += '"';
}

void appendInteger(QByteArray& out, qint64 number) {
    // The longest qint64, the minimum, takes 20 characters with its sign. to_chars writes no
    // terminating zero, so the length comes from result.ptr.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, result.ptr - digits);
}

void appendBool(QByteArray& out, bool flag) {
    out += flag ? "true" : "false";
}

void appendCategory(QByteArray& out, PersonalCategory category) {
    out += '"';
    out += PersonalCategories::rawValue(category).toLatin1(); // the raw values are plain ASCII names
    out += '"';
}

void appendValue(QByteArray& out, const PersonalValue& value) {
    // The kind tells which of the three optionals may be dereferenced.
    switch (value.kind()) {
    case PersonalValue::Kind::String:
        appendText(out, *value.stringValue());
        return;
    case PersonalValue::Kind::Number:
        appendInteger(out, *value.numberValue());
        return;
    case PersonalValue::Kind::Bool:
        appendBool(out, *value.boolValue());
        return;
    }
}

// True when iterating keys in QString order writes them in the tree's UTF-8 byte order, one member each:
// the two orders part only at surrogates, and only unpaired surrogates can turn two keys into the same bytes.
template <typename Map>
bool inByteOrder(const Map& map) {
    // U+1F600 starts with the unit D83D and so sorts before U+FFFD as a QString, but its UTF-8
    // starts with F0 and sorts after EF. A false answer costs only a sort, so one surrogate
    // anywhere is enough for it.
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        for (const QChar c : it.key()) {
            if (c.isSurrogate()) {
                return false;
            }
        }
    }
    return true;
}

// An object of a map's members, keys in ascending UTF-8 byte order. Keys whose UTF-8 bytes coincide make one
// member, the value met last, as assigning them into the tree one after the other does.
template <typename Map, typename Write>
void appendObject(QByteArray& out, const Map& map, bool ordered, Write write) {
    out += '{';
    bool first = true;
    // The comma is written before a member, not after it, so a duplicate that is skipped below
    // leaves no stray comma.
    const auto member = [&](const auto& keyWriter, const auto& value) {
        if (!first) {
            out += ',';
        }
        first = false;
        keyWriter();
        out += ':';
        write(out, value);
    };
    if (ordered) {
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            member([&] { appendText(out, it.key()); }, it.value());
        }
    } else {
        using Iterator = typename Map::const_iterator;
        // Pairs the encoded key with an iterator, so values are not copied; the map must stay
        // unchanged while these are in use.
        std::vector<std::pair<QByteArray, Iterator>> members;
        members.reserve(size_t(map.size()));
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            members.emplace_back(it.key().toUtf8(), it);
        }
        // The sort must be stable: equal keys then keep their order of iteration, and the last of
        // a run is the value met last.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < members.size(); ++i) {
            // With the encoded keys a, a, b the first a is passed over and the second is written.
            if (i + 1 < members.size() && members[i + 1].first == members[i].first) {
                continue;
            }
            member([&] { appendUtf8String(out, members[i].first); }, members[i].second.value());
        }
    }
    out += '}';
}

// For maps that iterate in QString order, such as QMap. A hash must not come through here:
// inByteOrder looks for surrogates only and would answer true for plain keys in any order.
template <typename Map, typename Write>
void appendObject(QByteArray& out, const Map& map, Write write) {
    appendObject(out, map, inByteOrder(map), write);
}

void appendValues(QByteArray& out, const PersonalValues& values) {
    appendObject(out, values, appendValue);
}

void appendIntegers(QByteArray& out, const QMap<QString, qint64>& integers) {
    appendObject(out, integers, appendInteger);
}

// The element type chooses the overload of append, so a new kind of list needs one for its
// elements.
template <typename T>
void appendList(QByteArray& out, const QList<T>& list) {
    out += '[';
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        append(out, list[i]);
    }
    out += ']';
}

void appendField(QByteArray& out, const PersonalField& field) {
    out += "{\"clock\":";
    appendInteger(out, field.clock);
    out += ",\"id\":";
    appendText(out, field.id);
    out += ",\"value\":";
    appendValue(out, field.value);
    out += '}';
}

// The members both operation forms share, up to "deviceId", and "entity".
template <typename Operation>
void appendOperationHead(QByteArray& out, const Operation& op) {
    out += "{\"category\":";
    appendCategory(out, op.category);
    out += ",\"clock\":";
    appendInteger(out, op.clock);
    out += ",\"deviceId\":";
    appendText(out, op.deviceId);
    out += ",\"entity\":";
    appendText(out, op.entity);
}

// Kept apart from the head because a local operation has fields between entity and generation,
// where ascending order puts it. Neither part closes the object; the caller does.
template <typename Operation>
void appendOperationTail(QByteArray& out, const Operation& op) {
    out += ",\"generation\":";
    appendInteger(out, op.generation);
    out += ",\"id\":";
    appendText(out, op.id);
    out += ",\"kind\":";
    appendText(out, op.kind);
}
} // namespace

void append(QByteArray& out, const PersonalLocalOperation& operation) {
    appendOperationHead(out, operation);
    out += ",\"fields\":";
    appendValues(out, operation.fields);
    appendOperationTail(out, operation);
    out += '}';
}

void append(QByteArray& out, const PersonalOperation& operation) {
    appendOperationHead(out, operation);
    appendOperationTail(out, operation);
    out += ",\"payload\":";
    appendText(out, operation.payload);
    // Left out when empty: PersonalJsonReader accepts a missing seq but gives up on null.
    if (operation.seq) {
        out += ",\"seq\":";
        appendInteger(out, *operation.seq);
    }
    out += '}';
}

void append(QByteArray& out, const PersonalRecord& record) {
    out += "{\"category\":";
    appendCategory(out, record.category);
    out += ",\"components\":";
    appendIntegers(out, record.components);
    out += ",\"conflicts\":";
    // The elements go through appendField, which is no overload of append, so appendList does not
    // fit here.
    appendObject(out, record.conflicts, [](QByteArray& into, const QList<PersonalField>& list) {
        into += '[';
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (i > 0) {
                into += ',';
            }
            appendField(into, list[i]);
        }
        into += ']';
    });
    out += ",\"deleted\":";
    appendBool(out, record.deleted);
    out += ",\"entity\":";
    appendText(out, record.entity);
    out += ",\"fields\":";
    appendObject(out, record.fields, appendField);
    out += ",\"generation\":";
    appendInteger(out, record.generation);
    if (record.resetClock) {
        out += ",\"resetClock\":";
        appendInteger(out, *record.resetClock);
    }
    out += '}';
}

// Unlike a record, a row writes plain values in fields, without clock and id, and has neither
// conflicts nor resetClock.
void append(QByteArray& out, const PersonalLearningRow& row) {
    out += "{\"category\":";
    appendCategory(out, row.category);
    out += ",\"components\":";
    appendIntegers(out, row.components);
    out += ",\"deleted\":";
    appendBool(out, row.deleted);
    out += ",\"entity\":";
    appendText(out, row.entity);
    out += ",\"fields\":";
    appendValues(out, row.fields);
    out += ",\"generation\":";
    appendInteger(out, row.generation);
    out += '}';
}

void append(QByteArray& out, const PersonalLegacyMigration& migration) {
    out += "{\"complete\":";
    appendBool(out, migration.complete);
    if (migration.cursor) {
        out += ",\"cursor\":";
        appendText(out, *migration.cursor);
    }
    out += ",\"hasMore\":";
    appendBool(out, migration.hasMore);
    out += ",\"operations\":";
    appendList(out, migration.operations);
    out += ",\"snapshotId\":";
    appendText(out, migration.snapshotId);
    out += '}';
}

void append(QByteArray& out, const PersonalSyncState& state) {
    // A set has no order; sorting keeps the stored bytes stable from one save to the next.
    QStringList applied(state.applied.cbegin(), state.applied.cend());
    applied.sort();
    out += "{\"applied\":[";
    for (qsizetype i = 0; i < applied.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        appendText(out, applied[i]);
    }
    out += ']';
    if (state.cursor) {
        out += ",\"cursor\":";
        appendText(out, *state.cursor);
    }
    out += ",\"dirty\":";
    appendList(out, state.dirty);
    // An empty map held by the optional is still written, as {}, so it stays distinct from an
    // absent one.
    if (state.lastSuccess) {
        out += ",\"lastSuccess\":";
        appendIntegers(out, *state.lastSuccess);
    }
    if (state.legacyMigration) {
        out += ",\"legacyMigration\":";
        append(out, *state.legacyMigration);
    }
    out += ",\"pending\":";
    appendList(out, state.pending);
    out += ",\"policy\":";
    appendObject(out, state.policy, appendBool);
    out += ",\"quarantine\":";
    appendList(out, state.quarantine);
    // Passing false forces the sort. PersonalJsonReader depends on it, since it gives up on a key
    // that is not greater than the one before. The lambda picks one overload of append, whose bare
    // name could not be passed.
    out += ",\"records\":";
    // A hash is never in key order.
    appendObject(out, state.records, false,
                 [](QByteArray& into, const PersonalRecord& record) { append(into, record); });
    out += ",\"revision\":";
    appendInteger(out, state.revision);
    out += '}';
}

} // namespace PersonalJsonWriter

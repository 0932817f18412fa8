/*
 * Turns history entries and per-day statistics into JSON bytes and back, and merges two saves of
 * one round. Decoding an entry first tries a single pass over the bytes that fills the entry
 * directly; where that gives no result, the same bytes are parsed into a JSON tree, which yields
 * the entry or throws. Both paths share the id and failure-stage helpers, so they agree on which
 * texts are valid. Statistics have no quick path and go straight to the tree. A new entry member
 * has to be added to the encoder and to both decoders together.
 */
#include "history/HistoryEntry.h"

#include "base/Json.h"
#include "history/HistoryFlatJson.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

namespace HistoryFailureStages {

// These texts are stored in encoded entries, so changing one makes entries already written with
// the old text undecodable.
QString rawValue(HistoryFailureStage stage) {
    switch (stage) {
    case HistoryFailureStage::recognition:
        return QStringLiteral("recognition");
    case HistoryFailureStage::cleanup:
        return QStringLiteral("cleanup");
    case HistoryFailureStage::silence:
        return QStringLiteral("silence");
    case HistoryFailureStage::interrupted:
        return QStringLiteral("interrupted");
    }
    // Reached only for a value outside the enumerators, such as one made by a cast; the null
    // string returned here matches no stage in fromRawValue.
    return {};
}

// Inverts rawValue by comparing with each stage's text, so the spelling is kept in one place. The
// match is case-sensitive: "Silence" gives an empty optional. A new stage must join this list too,
// or entries that carry it will not decode.
std::optional<HistoryFailureStage> fromRawValue(const QString& raw) {
    for (HistoryFailureStage stage : {HistoryFailureStage::recognition, HistoryFailureStage::cleanup,
                                      HistoryFailureStage::silence, HistoryFailureStage::interrupted}) {
        if (rawValue(stage) == raw) {
            return stage;
        }
    }
    return std::nullopt;
}

// An empty optional equals no stage, so an entry without a failure is not retryable, and neither
// is one that failed in cleanup.
bool isRetryable(std::optional<HistoryFailureStage> stage) {
    return stage == HistoryFailureStage::recognition || stage == HistoryFailureStage::silence ||
           stage == HistoryFailureStage::interrupted;
}

} // namespace HistoryFailureStages

namespace HistoryIds {

QString lower(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toLower();
}

QString upper(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QUuid> parse(const QString& text) {
    // QUuid::fromString also takes the 38-character form in braces; the length check turns that
    // away.
    if (text.size() != 36) {
        return std::nullopt;
    }
    const QUuid id = QUuid::fromString(text);
    // fromString reports bad text by returning the null id, so a null result alone cannot tell
    // failure from the all-zero UUID. Comparing with that UUID's text can: it is accepted, and
    // other text that gives a null id is refused.
    if (id.isNull() && text != QStringLiteral("00000000-0000-0000-0000-000000000000")) {
        return std::nullopt;
    }
    return id;
}

} // namespace HistoryIds

QString HistoryEntry::lowerId() const {
    return HistoryIds::lower(id);
}

QString HistoryEntry::upperId() const {
    return HistoryIds::upper(id);
}

namespace {

// Reads the form the encoder writes, one flat object of scalar members, without building a JSON tree (which
// was most of the cost of opening a history). It accepts only what the tree decoder accepts with the same
// result and gives up on everything else: nesting, a repeated member, a wrong or missing member, an escape
// or number it does not take, bytes that are no JSON. The caller then decodes through the tree, so outside
// bytes fail exactly as they always have.
class FlatEntryReader : private FlatJsonCursor {
public:
    explicit FlatEntryReader(const QByteArray& json)
        : FlatJsonCursor(json.constBegin(), json.constEnd()) {}

    std::optional<HistoryEntry> read() {
        HistoryEntry entry;
        unsigned seen = 0;
        // Runs once per key and has to consume that key's value; returning false stops readObject.
        // `seen` notes that a known key occurred, whatever its value, so a second "raw" ends the
        // read. Unknown keys have index -1 and are not tracked.
        const bool read = readObject([&](std::string_view key) {
            const int member = memberIndex(key);
            if (member >= 0) {
                if (seen & (1u << member)) {
                    return false;
                }
                seen |= 1u << member;
            }
            return readMember(member, entry);
        });
        if (!read) {
            return std::nullopt;
        }
        constexpr unsigned required =
            (1u << id) | (1u << date) | (1u << raw) | (1u << clean) | (1u << audioMs) | (1u << flagged);
        // Bytes left after the object end the quick read, and so does a required member without a
        // usable value. With "id": null, for example, the bit is set in `seen` but not in
        // m_required, so the mask test fails.
        if (m_p != m_end || (m_required & required) != required) {
            return std::nullopt;
        }
        return entry;
    }

private:
    // Each value is both an index into the names in memberIndex and a bit position in the masks,
    // so the two lists must keep the same order. audioMs, for example, is 4 and has the mask 0x10.
    enum Member {
        id,
        date,
        raw,
        clean,
        audioMs,
        flagged,
        translated,
        original,
        shared,
        synthetic,
        cancelled,
        app,
        failure
    };
    enum class Kind { string, number, boolean, null };

    static int memberIndex(std::string_view key) {
        static constexpr std::string_view names[] = {
            "id",       "date",   "raw",       "clean",     "audioMs", "flagged", "translated",
            "original", "shared", "synthetic", "cancelled", "app",     "failure"};
        for (int i = 0; i < int(std::size(names)); ++i) {
            if (names[i] == key) {
                return i;
            }
        }
        return -1;
    }

    // The view may point into m_buffer, which the next string with escapes overwrites, so the text
    // is copied into the QString at once.
    bool readString(QString& text) {
        std::string_view utf8;
        if (!readUtf8(utf8, m_buffer)) {
            return false;
        }
        text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
        return true;
    }

    // Any scalar value; a member the entry does not know is checked and dropped, as the tree drops it.
    bool readMember(int member, HistoryEntry& entry) {
        if (m_p == m_end) {
            return false;
        }
        // The first byte settles the value's type, and each branch admits only the members that
        // hold that type: "raw": true reaches the default case and is declined. An object or array
        // matches no branch and falls through to the final false.
        const char c = *m_p;
        if (c == 'n') {
            // null: absent for an optional member, a failure for a required one (left out of m_required)
            return readLiteral("null");
        }
        if (c == 't' || c == 'f') {
            const bool value = c == 't';
            if (!readLiteral(value ? "true" : "false")) {
                return false;
            }
            switch (member) {
            case flagged:
                entry.flagged = value;
                break;
            case translated:
                entry.translated = value;
                break;
            case shared:
                entry.shared = value;
                break;
            case synthetic:
                entry.synthetic = value;
                break;
            case cancelled:
                entry.cancelled = value;
                break;
            // An unknown member returns before the mask is updated, because shifting by -1 is
            // undefined.
            case -1:
                return true;
            default:
                return false;
            }
            m_required |= 1u << member;
            return true;
        }
        if (c == '"') {
            QString text;
            if (!readString(text)) {
                return false;
            }
            switch (member) {
            case id: {
                const std::optional<QUuid> parsed = HistoryIds::parse(text);
                if (!parsed) {
                    return false;
                }
                entry.id = *parsed;
                break;
            }
            case raw:
                entry.raw = std::move(text);
                break;
            case clean:
                entry.clean = std::move(text);
                break;
            case original:
                entry.original = std::move(text);
                break;
            case app:
                entry.app = std::move(text);
                break;
            case failure:
                entry.failure = HistoryFailureStages::fromRawValue(text);
                if (!entry.failure) {
                    return false;
                }
                break;
            case -1:
                return true;
            default:
                return false;
            }
            m_required |= 1u << member;
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::string_view token;
            bool integral = false;
            if (!readNumber(token, integral)) {
                return false;
            }
            double number = 0;
            // Checked before the member is looked at, so a number beyond a double's range ends the
            // quick read even under an unknown key.
            if (!finiteNumber(token, number)) {
                return false;
            }
            if (member == date) {
                // The same bound as in decodeTree, and the two must change together. 1.0e14
                // seconds is 1.0e17 ms, well below the qint64 limit of about 9.2e18.
                if (std::fabs(number) > 1.0e14) {
                    return false;
                }
                entry.date = Json::msFromReferenceSeconds(number);
            } else if (member == audioMs) {
                // Parsed from the token again instead of converted from `number`, because a double
                // cannot hold every integer above 2^53: 9007199254740993 would become
                // 9007199254740992. 1e3 is declined as not integral, and 9223372036854775808
                // because it overflows.
                qint64 value = 0;
                const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
                if (!integral || error != std::errc() || end != token.data() + token.size()) {
                    return false;
                }
                entry.audioMs = value;
            } else if (member != -1) {
                return false;
            } else {
                return true;
            }
            m_required |= 1u << member;
            return true;
        }
        return false;
    }

    std::string m_buffer;
    unsigned m_required = 0; // members present with a usable value
};

} // namespace

QByteArray HistoryEntry::encoded() const {
    Json::Value object = Json::Value::object();
    object["id"] = Json::fromString(upperId());
    object["date"] = Json::referenceSecondsFromMs(date);
    object["raw"] = Json::fromString(raw);
    object["clean"] = Json::fromString(clean);
    object["audioMs"] = audioMs;
    object["flagged"] = flagged;
    // Tests whether a value is present, not whether it is true: an optional holding false is still
    // written, and so differs from an absent one after decoding.
    if (translated) {
        object["translated"] = *translated;
    }
    if (original) {
        object["original"] = Json::fromString(*original);
    }
    if (shared) {
        object["shared"] = *shared;
    }
    if (synthetic) {
        object["synthetic"] = *synthetic;
    }
    if (cancelled) {
        object["cancelled"] = *cancelled;
    }
    if (app) {
        object["app"] = Json::fromString(*app);
    }
    if (failure) {
        object["failure"] = Json::fromString(HistoryFailureStages::rawValue(*failure));
    }
    return Json::encodeOrThrow(object);
}

std::optional<HistoryEntry> HistoryEntry::decodeFlat(const QByteArray& json) {
    // A DecodeError raised during the quick read counts as giving up, so decode still goes on to
    // the tree.
    try {
        return FlatEntryReader(json).read();
    } catch (const Json::DecodeError&) {
        return std::nullopt;
    }
}

HistoryEntry HistoryEntry::decode(const QByteArray& json) {
    if (std::optional<HistoryEntry> entry = decodeFlat(json)) {
        return std::move(*entry);
    }
    return decodeTree(json);
}

HistoryEntry HistoryEntry::decodeTree(const QByteArray& json) {
    const std::optional<Json::Value> parsed = Json::parse(json);
    if (!parsed || !parsed->is_object()) {
        throw Json::DecodeError("a history entry is not a JSON object");
    }
    const Json::Value& object = *parsed;
    HistoryEntry entry;
    const std::optional<QUuid> id = HistoryIds::parse(Json::requireString(object, "id"));
    if (!id) {
        throw Json::DecodeError("a history entry's id is not a UUID");
    }
    entry.id = *id;
    // The finite test is needed beside the range test, since a NaN compares false with any bound
    // and would pass it.
    const std::optional<double> seconds = Json::toDouble(Json::require(object, "date"));
    // Far beyond any real date, and within what milliseconds in 64 bits can hold.
    if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) > 1.0e14) {
        throw Json::DecodeError("a history entry's date is not a number");
    }
    entry.date = Json::msFromReferenceSeconds(*seconds);
    entry.raw = Json::requireString(object, "raw");
    entry.clean = Json::requireString(object, "clean");
    entry.audioMs = Json::requireInt64(object, "audioMs");
    entry.flagged = Json::requireBool(object, "flagged");
    entry.translated = Json::optionalBool(object, "translated");
    entry.original = Json::optionalString(object, "original");
    entry.shared = Json::optionalBool(object, "shared");
    entry.synthetic = Json::optionalBool(object, "synthetic");
    entry.cancelled = Json::optionalBool(object, "cancelled");
    entry.app = Json::optionalString(object, "app");
    // An absent stage leaves the failure empty, but an unknown text throws, so an entry is not
    // loaded as if it had not failed.
    if (const std::optional<QString> raw = Json::optionalString(object, "failure")) {
        entry.failure = HistoryFailureStages::fromRawValue(*raw);
        if (!entry.failure) {
            throw Json::DecodeError("unknown history failure stage");
        }
    }
    return entry;
}

// Starts from the existing entry, so its id, date and flags such as `flagged` and `shared` stay as
// they were. The conditions below test `existing`, not `result`, so an earlier step does not
// affect a later one.
HistoryEntry HistoryEntry::merging(const HistoryEntry& existing, const HistoryEntry& incoming) {
    HistoryEntry result = existing;
    // Only a cancelled entry with no audio time and no clean text loses its cancelled mark and
    // takes the incoming failure, even an empty one. In other cases the existing failure stays.
    if (existing.cancelled == true && existing.audioMs == 0 && existing.clean.isEmpty()) {
        result.cancelled.reset();
        result.failure = incoming.failure;
    }
    if (existing.raw.isEmpty()) {
        result.raw = incoming.raw;
    }
    if (existing.clean.isEmpty() && !incoming.clean.isEmpty()) {
        result.clean = incoming.clean;
    }
    // Tests for absence, so an app that is present but empty is kept.
    if (!existing.app) {
        result.app = incoming.app;
    }
    // The longer duration wins: 0 and 4200 give 4200, while 5000 and 3000 stay at 5000.
    result.audioMs = std::max(existing.audioMs, incoming.audioMs);
    return result;
}

HistoryStatisticState HistoryStatisticState::fresh() {
    // Each call draws a new random UUID, so the state has to be saved for its component to stay
    // the same.
    HistoryStatisticState state;
    state.component = HistoryIds::lower(QUuid::createUuid());
    return state;
}

QByteArray HistoryStatisticState::encoded() const {
    // Created as an object up front because a default JSON value is null. With no days this writes
    // "days": {}, which decode accepts, where it would refuse null.
    Json::Value dayObject = Json::Value::object();
    for (auto it = days.cbegin(); it != days.cend(); ++it) {
        Json::Value day = Json::Value::object();
        day["words"] = it->words;
        day["audioMs"] = it->audioMs;
        day["count"] = it->count;
        dayObject[it.key().toStdString()] = std::move(day);
    }
    Json::Value object = Json::Value::object();
    object["component"] = Json::fromString(component);
    object["days"] = std::move(dayObject);
    object["claimedLegacy"] = claimedLegacy;
    return Json::encodeOrThrow(object);
}

HistoryStatisticState HistoryStatisticState::decode(const QByteArray& json) {
    const std::optional<Json::Value> parsed = Json::parse(json);
    if (!parsed || !parsed->is_object()) {
        throw Json::DecodeError("the statistics file is not a JSON object");
    }
    HistoryStatisticState state;
    state.component = Json::requireString(*parsed, "component");
    const Json::Value& days = Json::require(*parsed, "days");
    if (!days.is_object()) {
        throw Json::DecodeError("statistics days are not an object");
    }
    // Day keys are taken as they stand, with no check of their form. One day with a missing or
    // mistyped number throws and discards the whole state, so no partial statistics are returned.
    for (auto it = days.begin(); it != days.end(); ++it) {
        HistoryDay day;
        day.words = Json::requireInt64(it.value(), "words");
        day.audioMs = Json::requireInt64(it.value(), "audioMs");
        day.count = Json::requireInt64(it.value(), "count");
        state.days.insert(QString::fromStdString(it.key()), day);
    }
    state.claimedLegacy = Json::requireBool(*parsed, "claimedLegacy");
    return state;
}

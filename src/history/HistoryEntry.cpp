#include "history/HistoryEntry.h"

#include "base/Json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

namespace HistoryFailureStages {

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
    return {};
}

std::optional<HistoryFailureStage> fromRawValue(const QString& raw) {
    for (HistoryFailureStage stage : {HistoryFailureStage::recognition, HistoryFailureStage::cleanup,
                                      HistoryFailureStage::silence, HistoryFailureStage::interrupted}) {
        if (rawValue(stage) == raw) {
            return stage;
        }
    }
    return std::nullopt;
}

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
    if (text.size() != 36) {
        return std::nullopt;
    }
    const QUuid id = QUuid::fromString(text);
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
class FlatEntryReader {
public:
    explicit FlatEntryReader(const QByteArray& json)
        : m_p(json.constBegin())
        , m_end(json.constEnd()) {}

    std::optional<HistoryEntry> read() {
        skipSpace();
        if (!take('{')) {
            return std::nullopt;
        }
        HistoryEntry entry;
        unsigned seen = 0;
        skipSpace();
        if (!take('}')) {
            do {
                skipSpace();
                std::string_view key;
                if (!readKey(key)) {
                    return std::nullopt;
                }
                skipSpace();
                if (!take(':')) {
                    return std::nullopt;
                }
                skipSpace();
                const int member = memberIndex(key);
                if (member >= 0) {
                    if (seen & (1u << member)) {
                        return std::nullopt;
                    }
                    seen |= 1u << member;
                }
                if (!readMember(member, entry)) {
                    return std::nullopt;
                }
                skipSpace();
            } while (take(','));
            if (!take('}')) {
                return std::nullopt;
            }
        }
        skipSpace();
        constexpr unsigned required =
            (1u << id) | (1u << date) | (1u << raw) | (1u << clean) | (1u << audioMs) | (1u << flagged);
        if (m_p != m_end || (m_required & required) != required) {
            return std::nullopt;
        }
        return entry;
    }

private:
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

    void skipSpace() {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r')) {
            ++m_p;
        }
    }
    bool take(char c) {
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }

    // A key without escapes, as every key the encoder writes.
    bool readKey(std::string_view& key) {
        if (!take('"')) {
            return false;
        }
        const char* start = m_p;
        while (m_p < m_end && *m_p != '"') {
            if (static_cast<unsigned char>(*m_p) < 0x20 || *m_p == '\\' ||
                static_cast<unsigned char>(*m_p) >= 0x80) {
                return false;
            }
            ++m_p;
        }
        if (m_p == m_end) {
            return false;
        }
        key = std::string_view(start, size_t(m_p - start));
        ++m_p;
        return true;
    }

    // The number of bytes of the well-formed UTF-8 sequence at `p` (RFC 3629, as the parser checks), or 0.
    static int utf8Length(const unsigned char* p, const unsigned char* end) {
        const auto within = [&](int i, unsigned char low, unsigned char high) {
            return p + i < end && p[i] >= low && p[i] <= high;
        };
        const unsigned char c = p[0];
        if (c >= 0xC2 && c <= 0xDF) {
            return within(1, 0x80, 0xBF) ? 2 : 0;
        }
        if (c >= 0xE0 && c <= 0xEF) {
            const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = c == 0xED ? 0x9F : 0xBF;
            return within(1, low, high) && within(2, 0x80, 0xBF) ? 3 : 0;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
            return within(1, low, high) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF) ? 4 : 0;
        }
        return 0;
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }

    bool readHex4(unsigned& value) {
        if (m_end - m_p < 4) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(m_p[i]);
            if (digit < 0) {
                return false;
            }
            value = value * 16 + unsigned(digit);
        }
        m_p += 4;
        return true;
    }

    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }

    // A string value, checked as the parser checks it, as UTF-8 text.
    bool readString(QString& text) {
        if (!take('"')) {
            return false;
        }
        const char* start = m_p;
        std::string unescaped;
        bool escaped = false;
        for (;;) {
            if (m_p == m_end) {
                return false;
            }
            const auto c = static_cast<unsigned char>(*m_p);
            if (c == '"') {
                break;
            }
            if (c < 0x20) {
                return false;
            }
            if (c >= 0x80) {
                const int length = utf8Length(reinterpret_cast<const unsigned char*>(m_p),
                                              reinterpret_cast<const unsigned char*>(m_end));
                if (length == 0) {
                    return false;
                }
                m_p += length;
                continue;
            }
            if (c != '\\') {
                ++m_p;
                continue;
            }
            if (!escaped) {
                escaped = true;
                unescaped.assign(start, size_t(m_p - start));
            } else {
                unescaped.append(start, size_t(m_p - start));
            }
            ++m_p;
            if (m_p == m_end) {
                return false;
            }
            const char kind = *m_p++;
            switch (kind) {
            case '"':
            case '\\':
            case '/':
                unescaped += kind;
                break;
            case 'b':
                unescaped += '\b';
                break;
            case 'f':
                unescaped += '\f';
                break;
            case 'n':
                unescaped += '\n';
                break;
            case 'r':
                unescaped += '\r';
                break;
            case 't':
                unescaped += '\t';
                break;
            case 'u': {
                unsigned code = 0;
                if (!readHex4(code)) {
                    return false;
                }
                if (code >= 0xDC00 && code <= 0xDFFF) {
                    return false;
                }
                if (code >= 0xD800 && code <= 0xDBFF) {
                    unsigned low = 0;
                    if (!take('\\') || !take('u') || !readHex4(low) || low < 0xDC00 || low > 0xDFFF) {
                        return false;
                    }
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(unescaped, code);
                break;
            }
            default:
                return false;
            }
            start = m_p;
        }
        if (escaped) {
            unescaped.append(start, size_t(m_p - start));
            text = QString::fromUtf8(unescaped.data(), qsizetype(unescaped.size()));
        } else {
            text = QString::fromUtf8(start, m_p - start);
        }
        ++m_p;
        return true;
    }

    // A number token of JSON's grammar; `integral` when it has neither fraction nor exponent.
    bool readNumber(std::string_view& token, bool& integral) {
        const char* start = m_p;
        take('-');
        const auto digits = [&] {
            const char* first = m_p;
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9') {
                ++m_p;
            }
            return m_p - first;
        };
        if (m_p < m_end && *m_p == '0') {
            ++m_p;
        } else if (digits() == 0) {
            return false;
        }
        integral = true;
        if (take('.')) {
            integral = false;
            if (digits() == 0) {
                return false;
            }
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            integral = false;
            ++m_p;
            if (!take('+')) {
                take('-');
            }
            if (digits() == 0) {
                return false;
            }
        }
        token = std::string_view(start, size_t(m_p - start));
        return true;
    }

    bool readLiteral(const char* word) {
        const size_t length = std::strlen(word);
        if (size_t(m_end - m_p) < length || std::memcmp(m_p, word, length) != 0) {
            return false;
        }
        m_p += length;
        return true;
    }

    // Any scalar value; a member the entry does not know is checked and dropped, as the tree drops it.
    bool readMember(int member, HistoryEntry& entry) {
        if (m_p == m_end) {
            return false;
        }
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
            // Correctly rounded, as the parser's strtod and its integers converted to double are. The
            // parser refuses a number beyond a double's range, wherever it stands; one too small for it
            // is left to the tree too.
            double number = 0;
            const auto [numberEnd, numberError] =
                std::from_chars(token.data(), token.data() + token.size(), number);
            if (numberError != std::errc() || numberEnd != token.data() + token.size() ||
                !std::isfinite(number)) {
                return false;
            }
            if (member == date) {
                if (std::fabs(number) > 1.0e14) {
                    return false;
                }
                entry.date = Json::msFromReferenceSeconds(number);
            } else if (member == audioMs) {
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

    const char* m_p;
    const char* m_end;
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
    if (const std::optional<QString> raw = Json::optionalString(object, "failure")) {
        entry.failure = HistoryFailureStages::fromRawValue(*raw);
        if (!entry.failure) {
            throw Json::DecodeError("unknown history failure stage");
        }
    }
    return entry;
}

HistoryEntry HistoryEntry::merging(const HistoryEntry& existing, const HistoryEntry& incoming) {
    HistoryEntry result = existing;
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
    if (!existing.app) {
        result.app = incoming.app;
    }
    result.audioMs = std::max(existing.audioMs, incoming.audioMs);
    return result;
}

HistoryStatisticState HistoryStatisticState::fresh() {
    HistoryStatisticState state;
    state.component = HistoryIds::lower(QUuid::createUuid());
    return state;
}

QByteArray HistoryStatisticState::encoded() const {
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

/*
 * Parses the stored repository state in one forward pass, filling the structs directly. The
 * functions below mirror the shape of the document: state reads its members through record, map
 * and array, whose callbacks read nested values from the same cursor. A callback must therefore
 * consume exactly one value before it returns, or the next comma or bracket is misread. The first
 * departure from the expected form throws, which unwinds the nesting to state and becomes an empty
 * result there.
 */
#include "personal/PersonalJsonReader.h"

#include "personal/PersonalSyncState.h"

#include <cstring>
#include <initializer_list>
#include <limits>
#include <string_view>

namespace PersonalJsonReader {

namespace {
// Thrown on the first thing outside the written form; the tree decoder takes over.
struct NotWrittenForm {};

// Ends the read from any depth, so callers need no error checks. Being noreturn, it can also close
// functions such as boolean and hexValue in place of a return.
[[noreturn]] void giveUp() {
    throw NotWrittenForm{};
}

bool isContinuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return c >= low && c <= high;
}

// A cursor over the text: m_p is the next unread byte, m_end is one past the last. The text is not
// copied, so it must outlive the reader. Tokens are read with the space before them, not the space
// after.
class Reader {
public:
    explicit Reader(QByteArrayView json)
        : m_p(json.data())
        , m_end(json.data() + json.size()) {}

    void skipSpace() {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')) {
            ++m_p;
        }
    }

    void expect(char c) {
        skipSpace();
        if (m_p >= m_end || *m_p != c) {
            giveUp();
        }
        ++m_p;
    }

    bool take(char c) {
        skipSpace();
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }

    void expectEnd() {
        skipSpace();
        if (m_p != m_end) {
            giveUp();
        }
    }

    // The UTF-8 bytes of a string, valid as the tree's lexer demands; in the input when it holds no escape,
    // else in a scratch buffer that the next string reuses.
    std::string_view stringBytes() {
        expect('"');
        const char* const begin = m_p;
        bool escaped = false;
        while (true) {
            if (m_p >= m_end) {
                giveUp();
            }
            const auto c = static_cast<unsigned char>(*m_p);
            if (c == '"') {
                break;
            }
            // Both bytes of an escape are stepped over, so an escaped quote does not end the
            // string; unescape checks which escape it is. A backslash as the last byte moves the
            // cursor past the end, hence the >= at the top of the loop.
            if (c == '\\') {
                escaped = true;
                m_p += 2;
                continue;
            }
            if (c < 0x20) {
                giveUp();
            }
            if (c < 0x80) {
                ++m_p;
            } else {
                skipUtf8Sequence();
            }
        }
        const char* const stop = m_p++;
        if (!escaped) {
            return {begin, size_t(stop - begin)};
        }
        return unescape(begin, stop);
    }

    // Copies the text out as UTF-16, so the result stays valid when the scratch buffer is reused.
    QString string() {
        const std::string_view bytes = stringBytes();
        return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    }

    // An integer as the tree keeps it in 64 bits; a fraction, an exponent or a value out of range gives up.
    qint64 integer() {
        skipSpace();
        const bool negative = m_p < m_end && *m_p == '-';
        if (negative) {
            ++m_p;
        }
        // At least one digit must follow the optional minus. A null that value passes on is
        // refused here.
        if (m_p >= m_end || *m_p < '0' || *m_p > '9') {
            giveUp();
        }
        const bool leadingZero = *m_p == '0';
        quint64 magnitude = 0;
        const char* const digits = m_p;
        while (m_p < m_end && *m_p >= '0' && *m_p <= '9') {
            // Tested before multiplying, so the next step cannot wrap: the bound is
            // 1844674407370955160, and ten times that plus 9 is 18446744073709551609, which still
            // fits in 64 unsigned bits.
            if (magnitude > (std::numeric_limits<quint64>::max() - 9) / 10) {
                giveUp();
            }
            magnitude = magnitude * 10 + quint64(*m_p - '0');
            ++m_p;
        }
        // A single 0 passes, 007 does not. 1.0 and 1e3 are refused too, although their values are
        // whole.
        if ((leadingZero && m_p - digits > 1) ||
            (m_p < m_end && (*m_p == '.' || *m_p == 'e' || *m_p == 'E'))) {
            giveUp();
        }
        constexpr quint64 max = quint64(std::numeric_limits<qint64>::max());
        // The negative side reaches one further: 9223372036854775808 is accepted only after a
        // minus. The minimum is returned directly because that magnitude has no positive qint64 to
        // negate.
        if (negative) {
            if (magnitude > max + 1) {
                giveUp();
            }
            return magnitude == max + 1 ? std::numeric_limits<qint64>::min() : -qint64(magnitude);
        }
        if (magnitude > max) {
            giveUp();
        }
        return qint64(magnitude);
    }

    bool boolean() {
        skipSpace();
        if (literal("true")) {
            return true;
        }
        if (literal("false")) {
            return false;
        }
        giveUp();
    }

    // The first byte decides the kind. Whatever starts with neither a quote nor t or f goes to
    // integer, which gives up on objects and arrays.
    PersonalValue value() {
        skipSpace();
        if (m_p >= m_end) {
            giveUp();
        }
        if (*m_p == '"') {
            return PersonalValue::string(string());
        }
        if (*m_p == 't' || *m_p == 'f') {
            return PersonalValue::boolean(boolean());
        }
        return PersonalValue::number(integer());
    }

    PersonalCategory category() {
        const auto category = PersonalCategories::fromRaw(string());
        if (!category) {
            giveUp();
        }
        return *category;
    }

    // An object whose members `member` reads by key; `member` gives up on a key it does not know.
    template <typename Member>
    void object(Member&& member) {
        expect('{');
        if (take('}')) {
            return;
        }
        do {
            // The key may lie in the scratch buffer, so member must be done with it before reading
            // another string.
            const std::string_view key = stringBytes();
            expect(':');
            member(key);
        } while (take(','));
        // After a comma the loop runs again and demands a quote, so a trailing comma as in
        // {"a":1,} gives up there.
        expect('}');
    }

    // An object of a fixed set of members, each present at most once; the required ones must all be there.
    // `read` is called with the index of the key in `keys`.
    template <typename Read>
    void record(std::initializer_list<std::string_view> keys, unsigned required, Read&& read) {
        // One bit per key, by its position in the list; the width of unsigned limits how many keys
        // a record can have.
        unsigned seen = 0;
        object([&](std::string_view key) {
            unsigned index = 0;
            for (const std::string_view known : keys) {
                if (known == key) {
                    break;
                }
                ++index;
            }
            // index equals the size of the list when no key matched, and the shift is then not
            // evaluated. A bit already set means the member is repeated.
            if (index == keys.size() || (seen & (1u << index))) {
                giveUp();
            }
            seen |= 1u << index;
            read(index);
        });
        // Members outside the mask may be absent, and the struct then keeps its initial value for
        // them. An empty object passes only with a mask of 0.
        if ((seen & required) != required) {
            giveUp();
        }
    }

    // An object used as a map: keys strictly ascending in byte order, so none repeats and the tree's order
    // of insertion is met. `read` gets the key as text.
    template <typename Read>
    void map(Read&& read) {
        QByteArray previous;
        bool first = true;
        object([&](std::string_view key) {
            // Bytes compare as unsigned: after a, b passes, while a again or B (0x42 against 0x61)
            // gives up. The first key is exempt because previous is still empty, and an empty key,
            // being equal to it, would be refused.
            if (!first && !(std::string_view(previous.constData(), size_t(previous.size())) < key)) {
                giveUp();
            }
            first = false;
            // Both copies are taken before read runs, because reading a string with escapes
            // overwrites the buffer that key may point into.
            previous = QByteArray(key.data(), qsizetype(key.size()));
            const QString name = QString::fromUtf8(key.data(), qsizetype(key.size()));
            read(name);
        });
    }

    template <typename Read>
    void array(Read&& read) {
        expect('[');
        if (take(']')) {
            return;
        }
        do {
            read();
        } while (take(','));
        expect(']');
    }

private:
    // The length is compared first, so that memcmp does not run past the end of a text cut off at
    // tru. A mismatch consumes nothing, which lets boolean try the second word.
    bool literal(std::string_view word) {
        if (size_t(m_end - m_p) >= word.size() && std::memcmp(m_p, word.data(), word.size()) == 0) {
            m_p += word.size();
            return true;
        }
        return false;
    }

    // One well-formed UTF-8 sequence of two to four bytes, as the tree's lexer accepts.
    void skipUtf8Sequence() {
        // Past the end this yields 0, which is no continuation byte, so a sequence cut off by the
        // end of the input fails like a malformed one.
        const auto at = [&](qsizetype offset) {
            return m_p + offset < m_end ? static_cast<unsigned char>(m_p[offset]) : 0;
        };
        const unsigned char lead = at(0);
        qsizetype length = 0;
        // C0 and C1 are no valid leads, as they could only spell ASCII in two bytes. C3 A9 passes
        // with length 2.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = isContinuation(at(1)) ? 2 : 0;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            // After E0 the second byte starts at A0, as less would fit in two bytes; after ED it
            // ends at 9F, as more would be a surrogate. E2 82 AC passes with length 3.
            const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
            length = isContinuation(at(1), low, high) && isContinuation(at(2)) ? 3 : 0;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            // After F0 the second byte starts at 90, as less would fit in three bytes; after F4 it
            // ends at 8F, which keeps the code point within U+10FFFF.
            const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
            length =
                isContinuation(at(1), low, high) && isContinuation(at(2)) && isContinuation(at(3)) ? 4 : 0;
        }
        if (length == 0) {
            giveUp();
        }
        m_p += length;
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
        giveUp();
    }

    // The bytes between the quotes with their escapes resolved; an escaped surrogate gives up.
    std::string_view unescape(const char* begin, const char* stop) {
        m_scratch.clear();
        for (const char* p = begin; p < stop; ++p) {
            if (*p != '\\') {
                m_scratch += *p;
                continue;
            }
            // stringBytes skipped each backslash together with the byte after it, so that byte
            // lies before stop.
            ++p;
            switch (*p) {
            case '"':
            case '\\':
            case '/':
                m_scratch += *p;
                break;
            case 'b':
                m_scratch += '\b';
                break;
            case 'f':
                m_scratch += '\f';
                break;
            case 'n':
                m_scratch += '\n';
                break;
            case 'r':
                m_scratch += '\r';
                break;
            case 't':
                m_scratch += '\t';
                break;
            case 'u': {
                // p stands on the u, so its four digits end before stop only when the distance is
                // at least 5.
                if (stop - p < 5) {
                    giveUp();
                }
                char32_t code = 0;
                for (int i = 1; i <= 4; ++i) {
                    code = code * 16 + char32_t(hexValue(p[i]));
                }
                p += 4;
                // Code points above U+FFFF need two such escapes. Those are left to the tree
                // decoder, so three bytes are enough for what remains.
                if (code >= 0xD800 && code <= 0xDFFF) {
                    giveUp();
                }
                // Encodes the code as UTF-8: 00e9 becomes C3 A9, and 20ac becomes E2 82 AC.
                if (code < 0x80) {
                    m_scratch += char(code);
                } else if (code < 0x800) {
                    m_scratch += char(0xC0 | (code >> 6));
                    m_scratch += char(0x80 | (code & 0x3F));
                } else {
                    m_scratch += char(0xE0 | (code >> 12));
                    m_scratch += char(0x80 | ((code >> 6) & 0x3F));
                    m_scratch += char(0x80 | (code & 0x3F));
                }
                break;
            }
            default:
                giveUp();
            }
        }
        return m_scratch;
    }

    const char* m_p;
    const char* const m_end;
    std::string m_scratch;
};

// The cases of the switch and the bits of the mask follow the key list, so the three must change
// together. The same holds for the readers below.
PersonalField field(Reader& in) {
    PersonalField field;
    in.record({"clock", "id", "value"}, 0b111, [&](unsigned index) {
        switch (index) {
        case 0:
            field.clock = in.integer();
            break;
        case 1:
            field.id = in.string();
            break;
        default:
            field.value = in.value();
        }
    });
    return field;
}

PersonalValues values(Reader& in) {
    PersonalValues values;
    in.map([&](const QString& name) { values.insert(name, in.value()); });
    return values;
}

QMap<QString, qint64> integers(Reader& in) {
    QMap<QString, qint64> integers;
    in.map([&](const QString& name) { integers.insert(name, in.integer()); });
    return integers;
}

// The members both operation forms share: indexes 0 to 6 of `keys`, the rest go to `more`.
template <typename Operation, typename More>
void operation(Reader& in, Operation& op, std::initializer_list<std::string_view> keys, unsigned required,
               More&& more) {
    // Indexes 0 to 6 mean the same in both forms only because both callers list these keys first
    // and in this order. A key inserted among them would shift the rest into the wrong members.
    in.record(keys, required, [&](unsigned index) {
        switch (index) {
        case 0:
            op.category = in.category();
            break;
        case 1:
            op.clock = in.integer();
            break;
        case 2:
            op.deviceId = in.string();
            break;
        case 3:
            op.entity = in.string();
            break;
        case 4:
            op.generation = in.integer();
            break;
        case 5:
            op.id = in.string();
            break;
        case 6:
            op.kind = in.string();
            break;
        default:
            more(index);
        }
    });
}

// Bits 0 to 7 of the mask are required; bit 8, seq, may be missing.
PersonalOperation syncedOperation(Reader& in) {
    PersonalOperation op;
    operation(in, op,
              {"category", "clock", "deviceId", "entity", "generation", "id", "kind", "payload", "seq"},
              0b011111111, [&](unsigned index) {
                  if (index == 7) {
                      op.payload = in.string();
                  } else {
                      op.seq = in.integer();
                  }
              });
    return op;
}

// fields stands last in the list, out of alphabetical order, to keep the shared indexes. This does
// not restrict where it may appear in the text.
PersonalLocalOperation localOperation(Reader& in) {
    PersonalLocalOperation op;
    operation(in, op, {"category", "clock", "deviceId", "entity", "generation", "id", "kind", "fields"},
              0b11111111, [&](unsigned) { op.fields = values(in); });
    return op;
}

QList<PersonalOperation> operations(Reader& in) {
    QList<PersonalOperation> list;
    in.array([&] { list.append(syncedOperation(in)); });
    return list;
}

PersonalRecord record(Reader& in) {
    PersonalRecord record;
    in.record(
        {"category", "components", "conflicts", "deleted", "entity", "fields", "generation", "resetClock"},
        0b01111111, [&](unsigned index) {
            switch (index) {
            case 0:
                record.category = in.category();
                break;
            case 1:
                record.components = integers(in);
                break;
            case 2:
                in.map([&](const QString& name) {
                    // The lookup creates the entry, so a name with an empty array is kept with an
                    // empty list. The inner reads do not touch conflicts, so the reference holds.
                    QList<PersonalField>& entries = record.conflicts[name];
                    in.array([&] { entries.append(field(in)); });
                });
                break;
            case 3:
                record.deleted = in.boolean();
                break;
            case 4:
                record.entity = in.string();
                break;
            case 5:
                in.map([&](const QString& name) { record.fields.insert(name, field(in)); });
                break;
            case 6:
                record.generation = in.integer();
                break;
            default:
                record.resetClock = in.integer();
            }
        });
    return record;
}

PersonalLegacyMigration migration(Reader& in) {
    PersonalLegacyMigration migration;
    in.record({"complete", "cursor", "hasMore", "operations", "snapshotId"}, 0b11101, [&](unsigned index) {
        switch (index) {
        case 0:
            migration.complete = in.boolean();
            break;
        case 1:
            migration.cursor = in.string();
            break;
        case 2:
            migration.hasMore = in.boolean();
            break;
        case 3:
            migration.operations = operations(in);
            break;
        default:
            migration.snapshotId = in.string();
        }
    });
    return migration;
}
} // namespace

std::optional<PersonalSyncState> state(QByteArrayView json) {
    PersonalSyncState state;
    try {
        Reader in(json);
        // The zero bits 1, 3 and 4 of the mask make cursor, lastSuccess and legacyMigration
        // optional.
        in.record({"applied", "cursor", "dirty", "lastSuccess", "legacyMigration", "pending", "policy",
                   "quarantine", "records", "revision"},
                  0b1111100101, [&](unsigned index) {
                      switch (index) {
                      case 0:
                          in.array([&] { state.markApplied(in.string()); });
                          break;
                      case 1:
                          state.cursor = in.string();
                          break;
                      case 2:
                          in.array([&] { state.dirty.append(localOperation(in)); });
                          break;
                      case 3:
                          state.lastSuccess = integers(in);
                          break;
                      case 4:
                          state.legacyMigration = migration(in);
                          break;
                      case 5:
                          state.pending = operations(in);
                          break;
                      case 6:
                          in.map([&](const QString& name) { state.policy.insert(name, in.boolean()); });
                          break;
                      case 7:
                          state.quarantine = operations(in);
                          break;
                      case 8:
                          in.map([&](const QString& key) { state.records.insert(key, record(in)); });
                          break;
                      default:
                          state.revision = in.integer();
                      }
                  });
        in.expectEnd();
    } catch (const NotWrittenForm&) {
        // The partly filled state is dropped here. Other exceptions, such as one from a failed
        // allocation, pass through to the caller.
        return std::nullopt;
    }
    return state;
}

} // namespace PersonalJsonReader

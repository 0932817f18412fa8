#pragma once

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

// The pieces of a strict reader of flat JSON objects, for the records whose tree cost more than their
// decryption. Every read takes only what nlohmann's parser takes, with the same value, and answers false on
// anything else; the readers built on it then leave the document to the tree, which decides.
class FlatJsonCursor {
protected:
    FlatJsonCursor(const char* begin, const char* end)
        : m_p(begin)
        , m_end(end) {}

    bool atEnd() const { return m_p == m_end; }
    char peek() const { return *m_p; }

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

    // One whole object: `member` gets each key and reads that member's value (answering whether it could);
    // white space after the object is skipped, and the caller decides whether anything may follow.
    template <class Member>
    bool readObject(Member&& member) {
        skipSpace();
        if (!take('{')) {
            return false;
        }
        skipSpace();
        if (!take('}')) {
            do {
                skipSpace();
                std::string_view key;
                if (!readKey(key)) {
                    return false;
                }
                skipSpace();
                if (!take(':')) {
                    return false;
                }
                skipSpace();
                if (!member(key)) {
                    return false;
                }
                skipSpace();
            } while (take(','));
            if (!take('}')) {
                return false;
            }
        }
        skipSpace();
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

    // A string value, checked as the parser checks it, as UTF-8: a view of the input, or of `unescaped`
    // when the string has escapes.
    bool readUtf8(std::string_view& text, std::string& unescaped) {
        if (!take('"')) {
            return false;
        }
        const char* start = m_p;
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
            text = unescaped;
        } else {
            text = std::string_view(start, size_t(m_p - start));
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

    // A number token's value, correctly rounded as the parser's strtod and its integers converted to double
    // are. False for a number beyond a double's range, which the parser refuses, and for one too small for
    // it, which is left to the tree.
    static bool finiteNumber(std::string_view token, double& number) {
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), number);
        return error == std::errc() && end == token.data() + token.size() && std::isfinite(number);
    }

    const char* m_p;
    const char* m_end;
};

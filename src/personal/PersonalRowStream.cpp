/*
 * Walks a JSON array of objects by hand and gives each decoded row to the sink before looking at
 * the next. The scanner only finds where an element ends, and the JSON parser then judges that
 * slice, so just one row's JSON tree exists at a time. Errors in the array around the rows surface
 * only when the walk reaches them, by which time earlier rows have been delivered.
 */
#include "personal/PersonalStorage.h"

#include "personal/PersonalCrypto.h"
#include "personal/PersonalModel.h"

#include <nlohmann/json.hpp>

namespace PersonalStorage {

namespace {
[[noreturn]] void malformed() {
    throw PersonalCrypto::Failure::storage(QStringLiteral("learning projection is not an array of rows"));
}

bool isSpace(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// The end (one past the closing brace) of the object starting at `begin`, counting braces and brackets
// outside strings only.
qsizetype elementEnd(QByteArrayView text, qsizetype begin) {
    // Braces and brackets share one depth, so a mismatched pair such as {] passes here and is
    // refused by the parser. In {"a":"}"} the brace at offset 6 is inside a string, and the end is
    // offset 9.
    qsizetype depth = 0;
    bool inString = false;
    for (qsizetype i = begin; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) {
                return i + 1;
            }
        }
    }
    // The text ran out inside the element, for example because the file was cut short.
    malformed();
}
} // namespace

void streamRows(QByteArrayView text, const RowSink& sink) {
    qsizetype i = 0;
    const auto skipSpace = [&] {
        while (i < text.size() && isSpace(text[i])) {
            ++i;
        }
    };
    skipSpace();
    if (i >= text.size() || text[i] != '[') {
        malformed();
    }
    ++i;
    skipSpace();
    if (i >= text.size()) {
        malformed();
    }
    if (text[i] != ']') {
        while (true) {
            // Also checked after each comma, which refuses a trailing comma as in [{},] and
            // elements that are not objects.
            if (i >= text.size() || text[i] != '{') {
                malformed();
            }
            const qsizetype end = elementEnd(text, i);
            {
                // The byte array below borrows this memory without copying, so the text must stay
                // alive and unchanged during the parse.
                const QByteArrayView element = text.sliced(i, end - i);
                // Parsed in place; the depth bound of the whole program applies to each row.
                const auto json = Json::parse(QByteArray::fromRawData(element.data(), element.size()));
                if (!json) {
                    throw Json::DecodeError("learning row is not valid JSON");
                }
                sink(PersonalLearningRow::fromJson(*json));
            }
            i = end;
            skipSpace();
            if (i >= text.size()) {
                malformed();
            }
            if (text[i] == ']') {
                break;
            }
            if (text[i] != ',') {
                malformed();
            }
            ++i;
            skipSpace();
        }
    }
    ++i;
    skipSpace();
    // Anything but white space after the closing bracket is refused, though all rows have reached
    // the sink by then.
    if (i != text.size()) {
        malformed();
    }
}

void decodeRowArray(QByteArrayView bytes, const RowSink& sink) {
    streamRows(bytes, sink);
}

} // namespace PersonalStorage

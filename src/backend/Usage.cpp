#include "backend/Usage.h"

#include <unicode/uchar.h>

#include <QList>

namespace Backend {

namespace {

bool isWordScalar(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2FA1F) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0x1100 && c <= 0x11FF);
}

bool hasLetterOrNumber(char32_t c) {
    return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(UChar32(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

} // namespace

qint64 countWords(const QString& text) {
    qint64 words = 0;
    bool inPiece = false;
    bool pieceCounts = false;
    auto endPiece = [&] {
        if (inPiece && pieceCounts) {
            ++words;
        }
        inPiece = false;
        pieceCounts = false;
    };
    for (const char32_t c : text.toUcs4()) {
        // An ideograph, kana or hangul scalar is a word and separates the text around it like a space.
        if (isWordScalar(c)) {
            ++words;
            endPiece();
        } else if (u_hasBinaryProperty(UChar32(c), UCHAR_WHITE_SPACE)) {
            endPiece();
        } else {
            inPiece = true;
            pieceCounts = pieceCounts || hasLetterOrNumber(c);
        }
    }
    endPiece();
    return words;
}

} // namespace Backend

/*
 * Walks text one scalar at a time and holds back spaces that follow a CJK character until the next
 * scalar decides about them. collapseCJKSpaces() and joinCJKText() are one-shot uses of Joiner,
 * whose state carries over between append() calls, so a transcript may arrive in pieces.
 */
#include "speech/CJKText.h"

#include <QChar>

namespace CJKText {

bool isCJK(char32_t scalar) {
    return (scalar >= 0x3000 && scalar <= 0x303F) || (scalar >= 0x3040 && scalar <= 0x30FF) ||
           (scalar >= 0x3400 && scalar <= 0x4DBF) || (scalar >= 0x4E00 && scalar <= 0x9FFF) ||
           (scalar >= 0xAC00 && scalar <= 0xD7AF) || (scalar >= 0xFF00 && scalar <= 0xFFEF);
}

QString collapseCJKSpaces(const QString& text) {
    if (!text.contains(u' ')) {
        return text;
    }
    Joiner joiner;
    joiner.append(text);
    return joiner.finalText();
}

Joined joinCJKText(const QString& finalText, const QString& interimText) {
    Joiner joiner;
    joiner.append(finalText);
    return Joined{joiner.finalText(), joiner.interimText(interimText)};
}

void Joiner::walk(State& state, QString& out, QStringView text) {
    for (qsizetype at = 0; at < text.size();) {
        const qsizetype from = at;
        char32_t scalar = text[at++].unicode();
        // Half a pair at the end of a piece is copied as it stands. The halves and the scalars
        // above U+FFFF all lie outside the CJK ranges, so the decision is the same.
        if (QChar::isHighSurrogate(scalar) && at < text.size() && text[at].isLowSurrogate()) {
            scalar = QChar::surrogateToUcs4(char16_t(scalar), text[at++].unicode());
        }
        if (scalar == U' ') {
            if (state.held > 0 || isCJK(state.last)) {
                ++state.held;
            } else {
                out.append(u' ');
                state.last = scalar;
            }
            continue;
        }
        if (state.held > 0) {
            if (!isCJK(scalar)) {
                // One space stays, and the rest of the run then follows a space.
                out.append(QString(state.held, u' '));
            }
            state.held = 0;
        }
        out.append(text.mid(from, at - from));
        state.last = scalar;
    }
}

void Joiner::append(QStringView finalText) {
    State state{m_held, m_last};
    walk(state, m_final, finalText);
    m_held = state.held;
    m_last = state.last;
}

QString Joiner::interimText(QStringView interim) const {
    // A copy of the state, so each interim text starts again from the end of the final text: after
    // "中 ", "文" gives "文" and "A" gives " A".
    State state{m_held, m_last};
    QString out;
    walk(state, out, interim);
    return out;
}

void Joiner::clear() {
    m_final.clear();
    m_held = 0;
    m_last = 0;
}

} // namespace CJKText

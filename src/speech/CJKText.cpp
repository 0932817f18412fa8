#include "speech/CJKText.h"

#include <QList>

namespace CJKText {

namespace {

bool isCJK(char32_t scalar) {
    return (scalar >= 0x3000 && scalar <= 0x303F) || (scalar >= 0x3040 && scalar <= 0x30FF) ||
           (scalar >= 0x3400 && scalar <= 0x4DBF) || (scalar >= 0x4E00 && scalar <= 0x9FFF) ||
           (scalar >= 0xAC00 && scalar <= 0xD7AF) || (scalar >= 0xFF00 && scalar <= 0xFFEF);
}

} // namespace

QString collapseCJKSpaces(const QString& text) {
    if (!text.contains(u' ')) {
        return text;
    }
    const QList<uint> scalars = text.toUcs4();
    QList<uint> out;
    out.reserve(scalars.size());
    for (qsizetype i = 0; i < scalars.size(); ++i) {
        const uint scalar = scalars[i];
        if (scalar != u' ' || out.isEmpty() || !isCJK(out.last())) {
            out.append(scalar);
            continue;
        }
        qsizetype next = i;
        while (next < scalars.size() && scalars[next] == u' ') {
            ++next;
        }
        if (next == scalars.size()) {
            break; // spaces after a final CJK character go
        }
        if (isCJK(scalars[next])) {
            i = next - 1; // the whole run goes
            continue;
        }
        out.append(scalar); // one space stays; the rest of the run now follows a space and stays too
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(out.constData()), out.size());
}

Joined joinCJKText(const QString& finalText, const QString& interimText) {
    const QString joinedFinal = collapseCJKSpaces(finalText);
    const QList<uint> whole = collapseCJKSpaces(finalText + interimText).toUcs4();
    const qsizetype skip = std::min<qsizetype>(joinedFinal.toUcs4().size(), whole.size());
    const QString interim =
        QString::fromUcs4(reinterpret_cast<const char32_t*>(whole.constData()) + skip, whole.size() - skip);
    return Joined{joinedFinal, interim};
}

} // namespace CJKText

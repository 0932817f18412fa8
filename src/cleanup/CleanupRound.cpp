#include "cleanup/CleanupRound.h"

#include "cleanup/CleanupText.h"

#include <algorithm>

QString CleanupRound::composeText(const QString& transcript) const {
    const QStringList characters = CleanupText::graphemes(transcript);
    const qsizetype count = characters.size();
    const qsizetype end = instructionFrom && *instructionFrom < count ? *instructionFrom : count;
    if (consumed < 0 || consumed >= end) {
        return prefix;
    }
    return prefix + characters.mid(consumed, end - consumed).join(QString());
}

QString CleanupRound::strippingInstructions(const QString& transcript) const {
    QStringList characters = CleanupText::graphemes(transcript);
    QList<Range> ranges = instructionRanges;
    if (instructionFrom && *instructionFrom < characters.size()) {
        ranges.append(Range{*instructionFrom, int(characters.size())});
    }
    // Highest start first keeps the positions of the ranges still to come valid.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const Range& a, const Range& b) { return a.start > b.start; });
    for (const Range& range : ranges) {
        if (range.start < 0 || range.start > range.end || range.end > characters.size()) {
            continue;
        }
        characters.remove(range.start, range.end - range.start);
    }
    return characters.join(QString());
}

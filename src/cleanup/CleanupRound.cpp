/*
 * Derives texts from the round's stored positions without changing the round. The QString
 * overloads build a grapheme index and forward to the index versions, so a caller that already has
 * an index saves the walk over the text.
 */
#include "cleanup/CleanupRound.h"

#include <algorithm>
#include <numeric>

QString CleanupRound::composeText(const QString& transcript) const {
    return composeText(CleanupText::GraphemeIndex(transcript));
}

QString CleanupRound::composeText(const CleanupText::GraphemeIndex& transcript) const {
    const qsizetype count = transcript.count();
    // With 10 characters, consumed 4 and instructionFrom 7, characters 4 to 6 follow the prefix.
    // An instruction start at or past the end is ignored.
    const qsizetype end = instructionFrom && *instructionFrom < count ? *instructionFrom : count;
    if (consumed < 0 || consumed >= end) {
        return prefix;
    }
    const QString text = transcript.mid(consumed, end);
    return prefix.isEmpty() ? text : prefix + text;
}

QString CleanupRound::strippingInstructions(const QString& transcript) const {
    return strippingInstructions(CleanupText::GraphemeIndex(transcript));
}

QString CleanupRound::strippingInstructions(const CleanupText::GraphemeIndex& transcript) const {
    const qsizetype count = transcript.count();
    QList<Range> ranges = instructionRanges;
    if (instructionFrom && *instructionFrom < count) {
        ranges.append(Range{*instructionFrom, int(count)});
    }
    if (ranges.isEmpty()) {
        return transcript.text();
    }
    // The characters left, by their place in the transcript.
    QList<qsizetype> characters(count);
    std::iota(characters.begin(), characters.end(), qsizetype(0));
    // Highest start first keeps the positions of the ranges still to come valid.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const Range& a, const Range& b) { return a.start > b.start; });
    for (const Range& range : std::as_const(ranges)) {
        // The bound is the shrunken list, not the transcript. With 10 characters and ranges 2-5
        // and 7-9, removing 7-9 first and then 2-5 leaves 0, 1, 5, 6 and 9.
        if (range.start < 0 || range.start > range.end || range.end > characters.size()) {
            continue;
        }
        characters.remove(range.start, range.end - range.start);
    }
    QString kept;
    // Neighbouring positions are copied as one run, so 0, 1, 5, 6, 9 takes three copies.
    for (qsizetype i = 0; i < characters.size();) {
        qsizetype j = i + 1;
        while (j < characters.size() && characters[j] == characters[j - 1] + 1) {
            ++j;
        }
        kept += transcript.mid(characters[i], characters[j - 1] + 1);
        i = j;
    }
    return kept;
}

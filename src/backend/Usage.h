#pragma once

#include <QString>

// Usage statistics for the account: recorded audio time, dictations, voice commands and dictated words. They
// are counted in memory as rounds finish and sent in batches; a batch keeps its id and counts until the
// backend has accepted it. Counts belong to the signed-in account, else to the holder of an invite token.
namespace Backend {

// Each CJK, kana or hangul scalar is a word of its own; the rest splits at white space, and a piece counts
// when it holds a letter or a number.
qint64 countWords(const QString& text);

} // namespace Backend

#pragma once

#include "cleanup/CleanupText.h"

#include <QString>

// The round's transcript as the recognizer updates it: the final text, which within a round only grows at
// its end, followed by the interim text, with its characters indexed as it grows, so that an update costs
// what it adds rather than what came before. Main thread.
class RoundTranscript {
public:
    void update(const QString& finalText, const QString& interimText);
    // The final text followed by the interim text.
    const QString& text() const { return m_characters.text(); }
    const CleanupText::GraphemeIndex& characters() const { return m_characters; }
    void clear();

private:
    CleanupText::GraphemeIndex m_characters;
    qsizetype m_finalSize = 0;
};

#include "round/RoundTranscript.h"

void RoundTranscript::update(const QString& finalText, const QString& interimText) {
    QString text;
    text.reserve(finalText.size() + interimText.size());
    text.append(finalText);
    text.append(interimText);
    // What the previous update had as final text is still there; the interim text after it may be another.
    m_characters.update(text, std::min(m_finalSize, finalText.size()));
    m_finalSize = finalText.size();
}

void RoundTranscript::clear() {
    m_characters = CleanupText::GraphemeIndex();
    m_finalSize = 0;
}

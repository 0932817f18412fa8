#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Small text helpers the clean-up rules share.
namespace CleanupText {

// The text split into user-perceived characters (extended grapheme clusters), in order.
QStringList graphemes(const QString& text);

// Where the user-perceived characters of a text start, kept as the text grows at its end: an update walks
// only from the last character the unchanged part still fixes, so a transcript that gains a few words costs
// the same at its thousandth word as at its first. The break iterator is the calling thread's own, made
// once.
class GraphemeIndex {
public:
    GraphemeIndex() = default;
    explicit GraphemeIndex(const QString& text) { update(text, 0); }

    // Takes `text`, of which the first `unchanged` UTF-16 units are those of the previous text.
    void update(const QString& text, qsizetype unchanged);
    const QString& text() const { return m_text; }
    qsizetype count() const { return m_starts.size(); }
    // The UTF-16 offset where a character starts; count() gives the text's length.
    qsizetype offset(qsizetype character) const {
        return character < m_starts.size() ? m_starts[character] : m_text.size();
    }
    // The characters from `from` up to `to` (exclusive), as one text.
    QString mid(qsizetype from, qsizetype to) const;

private:
    QString m_text;
    QList<qsizetype> m_starts;
};

} // namespace CleanupText

#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

namespace Text {
class Regex;
}

// One edit a user made to one dictated text.
struct ContextualCorrectionEvent {
    QString utteranceID;
    QString account;
    QString raw;       // as the recognizer produced it
    QString displayed; // as delivered
    QString edited;    // after the user's edit
    bool humanEdit = false;
    bool learningAllowed = false;
    QString mode;   // only "voice" is learned from
    QString source; // only "raw_asr" is learned from
    double timestamp = 0;

    bool operator==(const ContextualCorrectionEvent&) const = default;
};

// The context of a span: up to two characters either side, compacted.
struct ContextualCorrectionAnchor {
    QString left;
    QString right;

    bool operator==(const ContextualCorrectionAnchor&) const = default;
    bool operator<(const ContextualCorrectionAnchor& other) const; // by left, then right, in text order
};

// A wrong text learned to be corrected to a right one.
struct ContextualCorrectionMapping {
    QString wrong;
    QString right;
    QList<ContextualCorrectionAnchor> anchors; // distinct, sorted
    QStringList sampleIDs;                     // distinct utterance ids, in text order
    QString account;
    QString domain; // "software_or_project" or "unconfirmed"

    bool operator==(const ContextualCorrectionMapping&) const = default;
};

// The confirmed corrections of one load, keyed by wrong text, with the spellings that belong together.
struct ContextualCorrectionIndex {
    QString account;
    qint64 generation = 0;
    QMap<QString, ContextualCorrectionMapping> wrong;
    QMap<QString, QSet<QString>> forms;
    QList<qsizetype> lengths;     // distinct UTF-16 lengths of the keys of `wrong`, ascending
    QList<qsizetype> formLengths; // the same for `forms`
};

// Learning contextual corrections from saved correction events: pure functions, nothing kept between runs.
// Offsets are UTF-16 units. Safe to call from several threads at once.
namespace ContextualCorrections {

inline constexpr int maxEvents = 96;
inline constexpr int maxTextUnits = 600;
inline constexpr int maxSpanUnits = 8;
inline constexpr int maxMappings = 1000;

struct LearnResult {
    QString account;
    qint64 generation = 0;
    QList<ContextualCorrectionMapping> mappings; // by wrong, then right
};

LearnResult learn(const QList<ContextualCorrectionEvent>& events, const QString& owner, qint64 generation,
                  const QSet<QString>& blocked, const QSet<QString>& protectedTexts);
ContextualCorrectionIndex buildIndex(const QString& account, qint64 generation,
                                     const QList<ContextualCorrectionMapping>& mappings,
                                     const QSet<QString>& blocked);

// The text without white space, line breaks and punctuation (general categories Z and P, U+0009...U+000D,
// U+0085). `compacted` is the compaction of the NFC form.
QString compact(const QString& text);
QString compacted(const QString& text);
// A scalar outside U+3400...U+9FFF (an unpaired surrogate counts as one).
bool hasNonHanScalar(const QString& text);
bool isAllHan(const QString& text);
ContextualCorrectionAnchor anchor(const QString& text, qsizetype start, qsizetype end);
// Toneless pinyin syllables separated by spaces for Han text; empty when transliteration fails.
QString pinyinKey(const QString& text, QHash<QString, QString>& cache);
// Addresses, digits, credentials and well-known secret prefixes; matched case-insensitively. Compiled once.
const Text::Regex& sensitiveText();
// Whether the expression finds a match in the text (skipping it for text it cannot match).
bool isSensitive(const QString& text);

// Each unpaired surrogate replaced by U+FFFD.
QString repaired(const QString& text);

} // namespace ContextualCorrections

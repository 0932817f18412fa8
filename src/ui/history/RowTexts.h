#pragma once

#include "history/HistoryEntry.h"

#include <QList>
#include <QString>
#include <optional>

class QLocale;

// What the history rows, their menu and the detail pane show and offer for one entry. Pure; main thread.
namespace DesktopHistoryActions {

enum class Action { play, download, copyRaw, reclean };

// In the order above, each at most once.
QList<Action> available(const QString& raw, const QString& clean, bool cancelled, bool translated,
                        std::optional<HistoryFailureStage> failure, bool hasAudio);
bool retryOffered(const HistoryEntry& entry, bool hasAudio);
// The detail's collapsible original-text section.
bool sourceOffered(const HistoryEntry& entry, bool hasAudio);

} // namespace DesktopHistoryActions

namespace HistoryRowTexts {

constexpr int previewLength = 160; // user-perceived characters

QString failureLabel(HistoryFailureStage stage);
// "Cancelled", "Translated" or "Dictation".
QString kindText(const HistoryEntry& entry);
// The raw text when cancelled, else the clean text unless blank; untrimmed, may be blank.
QString bodyText(const HistoryEntry& entry);
// The first line of a card: at most 160 grapheme clusters of the body, line feeds as spaces; the failure
// when that is blank.
QString previewText(const HistoryEntry& entry);
// The card's second line after the clock time: the failure when the preview shows text, else the kind.
QString statusText(const HistoryEntry& entry);
// The first `count` grapheme clusters of `text`.
QString leadingGraphemes(const QString& text, int count);

// Minutes saved today against typing at 40 words a minute, never below 0.
qint64 savedMinutes(qint64 words, qint64 audioMs);
// "Today 12,345 words, saved about 15 min" in the interface language, the words in `numberLocale`.
QString todayLine(qint64 words, qint64 audioMs, const QLocale& numberLocale);

// How often and how far apart the detail looks again for an entry's recording after the first look.
struct RecheckSchedule {
    int rechecks = 0;
    qint64 spacingMs = 0;
    bool operator==(const RecheckSchedule&) const = default;
};
RecheckSchedule recheckSchedule(std::optional<HistoryFailureStage> failure, qint64 ageMs);

} // namespace HistoryRowTexts

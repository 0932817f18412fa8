#pragma once

#include "cleanup/CleanupText.h"

#include <QList>
#include <QString>
#include <optional>

// The clean-up state of one round's transcript. Positions count characters (grapheme clusters). The round
// controller starts every round from the fresh value, with which both operations give back the transcript.
struct CleanupRound {
    enum class Kind { segment, full };

    struct Request {
        int id = 0;
        Kind kind = Kind::full;
        int start = 0;
        int end = 0;
        QString source;
        QString context;
        QString instruction;
        bool operator==(const Request&) const = default;
    };

    struct Undo {
        int start = 0;
        QString raw;
        QString cleaned;
        int cleanedEndBefore = 0;
        bool operator==(const Undo&) const = default;
    };

    // Start inclusive, end exclusive.
    struct Range {
        int start = 0;
        int end = 0;
        bool operator==(const Range&) const = default;
    };

    QString prefix;
    int consumed = 0;
    int cleanedEnd = 0;
    std::optional<int> instructionFrom; // a spoken instruction running to the end of the transcript
    std::optional<Request> pending;
    std::optional<Undo> undo;
    QList<Range> instructionRanges; // spoken instructions inside the transcript
    int nextID = 1;

    bool operator==(const CleanupRound&) const = default;

    // `prefix`, then the transcript from `consumed` up to `instructionFrom` (or its end).
    QString composeText(const QString& transcript) const;
    QString composeText(const CleanupText::GraphemeIndex& transcript) const;
    // The transcript without its instruction ranges and without the instruction from `instructionFrom` on.
    // Ranges that do not fit the transcript are skipped.
    QString strippingInstructions(const QString& transcript) const;
    QString strippingInstructions(const CleanupText::GraphemeIndex& transcript) const;
};

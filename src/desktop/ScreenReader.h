#pragma once

#include "desktop/ScreenContext.h"

#include <QRectF>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

struct RunningApplication;
namespace KnownApplications {
class Table;
}

// Reads the text around the caret of an application through the accessibility service, within a time budget.
// Nothing is read from password managers, from this application, or when the focused field is a secure or
// protected field.
namespace ScreenReader {

// One readable element found in the window.
struct Item {
    int idx = 0; // order of discovery, from 0
    QString text;
    std::optional<QRectF> rect;
};

// Password managers.
const KnownApplications::Table& excludedBundleIDs();
bool isExcluded(const QString& bundleIdentifier);

// Runs on a background thread; touches no shared state. Absent when nothing may or can be read.
std::optional<ScreenContext> read(const std::optional<RunningApplication>& application, double budgetSeconds);

// Distance-ordered choice of item texts within `budget` characters, listed in discovery order, one a line.
QString selectWithin(const std::vector<Item>& itemsByDistance, qsizetype budget);
// Distance of an item from the focused field's frame (see selectWithin).
double distance(const Item& item, const std::optional<QRectF>& focusedFrame, qsizetype itemCount);

// The first or last `count` grapheme clusters of a text.
QString firstCharacters(const QString& text, qsizetype count);
QString lastCharacters(const QString& text, qsizetype count);

} // namespace ScreenReader

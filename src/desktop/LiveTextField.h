#pragma once

#include "platform/Accessibility.h"

#include <QString>
#include <optional>

// A writable text field of another application, as the live text writer reaches it. Positions and lengths are
// in UTF-16 units.
class LiveTextField {
public:
    virtual ~LiveTextField() = default;

    // The field still has keyboard focus in the frontmost application.
    virtual bool isFocused() = 0;
    // An enabled, unprotected plain text field.
    virtual bool isWritable() = 0;
    virtual std::optional<QString> value() = 0;
    virtual std::optional<TextRange> selectedRange() = 0;
    virtual std::optional<qint64> numberOfCharacters() = 0;
    virtual std::optional<QString> stringForRange(TextRange range) = 0;
    virtual bool setSelectedRange(TextRange range) = 0;
    // Replaces the current selection.
    virtual bool setSelectedText(const QString& text) = 0;
    virtual bool setValue(const QString& text) = 0;
};
